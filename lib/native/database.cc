#include "native/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/coding.h"
#include "common/lock.h"
#include "common/open_file.h"
#include "native/bucket.h"
#include "native/directory.h"
#include "native/extent.h"
#include "native/hash.h"
#include "native/recovery.h"

namespace kesh::native {

namespace {

// The unit shift of an existing file, read before it is mapped (the
// reservation depends on it); one the format cannot have takes the
// default's reservation, and the open's checks refuse the file.
uint32_t UnitShiftOfFile(int fd) {
  char field[4];
  if (::pread(fd, field, sizeof field, kOffUnitShift) != static_cast<ssize_t>(sizeof field))
    return kDefaultUnitShift;
  const uint32_t shift = DecodeU32(field);
  return shift >= kMinUnitShift && shift <= kMaxUnitShift ? shift : kDefaultUnitShift;
}

// A reader's open waits this long at most for a writer's close to finish
// cutting the file's tail (which holds the readers' byte for a moment).
constexpr int kTruncateWaitMs = 2000;

// The start of a file a reader is about to map: a kesh file of this
// version, long enough for its header block and shared area.
Status CheckFileStart(Storage &storage, DamageRecord *damage, uint32_t *block_size) {
  if (storage.size() < kHeaderEnd) return Status(KESH_ERR_NOT_KESH);
  char head[kOffUnitShift + 4];
  size_t got = 0;
  KESH_RETURN_IF_ERROR(storage.file().ReadAt(0, head, sizeof head, &got));
  if (got != sizeof head || DecodeU32(head + kOffMagic) != kMagic) return Status(KESH_ERR_NOT_KESH);
  if (DecodeU32(head + kOffVersion) != kFormatVersion) return Status(KESH_ERR_VERSION);
  *block_size = DecodeU32(head + kOffBlockSize);
  if (!IsValidBlockSize(*block_size) || storage.size() < *block_size + SharedAreaSpan(*block_size))
    return Damaged(damage, "header block or journal out of range", 0);
  return Status::Ok();
}

uint32_t ShiftOf(uint32_t unit_size) {
  uint32_t shift = 0;
  while ((uint32_t{1} << shift) < unit_size) ++shift;
  return shift;
}

}  // namespace

// ---------------------------------------------------------------- opening

Status Database::Open(const std::string &path, const OpenOptions &options,
                      std::unique_ptr<Database> *out, DamageRecord *damage) {
  std::unique_ptr<Database> db(new Database());
  Status st = db->OpenFile(path, options);
  if (!st.ok()) {
    if (damage != nullptr) *damage = db->damage_;
    return st;
  }
  *out = std::move(db);
  return Status::Ok();
}

Database::~Database() {
  if (batch_.open()) DropBatch();  // a close without commit drops the batch
  if (loaded_ && writable_ && !change_.failed()) {
    // A clean close ends the journal's epoch, so that the closed file holds
    // no record to apply and damage to the ring can cost nothing. In sync
    // mode the checkpoint first makes every in-place copy durable. (A close
    // has no answer to give; if a flush fails, the records stay valid.)
    const bool ended = journal_.epoch_empty() || change_.Checkpoint().ok();
    // Give back the preallocated tail: nothing past next block is live once
    // the epoch has ended (before, an overflow record may lie there). Only
    // when no reader maps the file: their lock on byte 1 is taken
    // exclusively for as long as the truncation lasts.
    const uint64_t used = header_.Bytes(header_.next_block);
    if (ended && storage_.size() > used &&
        LockByte(storage_.file().fd(), kReadersByte, LockKind::kExclusive).ok())
      (void)storage_.Truncate(used);
  }
  storage_.Close();  // drops the locks
}

void Database::AttachCounters() {
  if (!writable_) return;
  counters_.Attach(storage_.shared_base() + header_.Bytes(header_.shared), header_.block_size);
}

std::unique_ptr<ReadFile> Database::MakeReadFile(bool ours) const {
  auto f = std::make_unique<ReadFile>();
  FillReadFile(f.get(), ours);
  return f;
}

void Database::FillReadFile(ReadFile *f, bool ours) const {
  f->base = storage_.shared_base();
  f->reserve = storage_.reserved();
  f->fd = storage_.file().fd();
  f->area = header_.block_size;
  f->ours = ours;
  f->known_size.store(storage_.size(), std::memory_order_relaxed);
}

void Database::PublishFile(std::unique_ptr<ReadFile> file) {
  file->number = static_cast<uint32_t>(read_files_.size() + 1);
  reader_.Publish(file.get());
  read_files_.push_back(std::move(file));
}

Status Database::OpenFile(const std::string &path, const OpenOptions &o) {
  writable_ = o.kind != OpenOptions::Kind::kRead;
  storage_.set_sync(writable_ && o.sync);
  if (o.portable_checksum) crc_ = Crc32cPortable();
  reader_.set_crc(crc_);
  if (o.unit_limit != 0) unit_limit_ = std::min<uint64_t>(o.unit_limit, kUnitLimit - 1);
  free_.set_unit_limit(unit_limit_);
  if (!writable_) return OpenReader(path);
  Geometry geometry;
  geometry.block_size = o.block_size == 0 ? kDefaultBlockSize : o.block_size;
  geometry.bucket_bytes = geometry.block_size;
  if (!IsValidBlockSize(geometry.block_size)) return Status(KESH_ERR_BLOCK_SIZE);
  if (!IsValidUnitSize(o.unit_size, geometry.block_size)) return Status(KESH_ERR_OPTION_VALUE);
  geometry.unit_shift = o.unit_size == 0 ? kDefaultUnitShift : ShiftOf(o.unit_size);

  File &file = storage_.file();
  OpenRequest request;
  request.writable = true;
  request.create = OpenRequest::Create::kIfMissing;
  request.mode = o.mode;
  bool created = false;
  KESH_RETURN_IF_ERROR(kesh::OpenFile(path, request, &file, &created));
  // One writer at a time: its lock is byte 0, held for the handle's life.
  KESH_RETURN_IF_ERROR(o.wait ? LockByteWaiting(file.fd(), kWriterByte, LockKind::kExclusive, o.wait_ms)
                              : LockByte(file.fd(), kWriterByte, LockKind::kExclusive));
  // The writer holds the whole file with flock(2) too, so that a program
  // that takes a shared flock on a file it is about to replace (keshtool's
  // load and compact) shuts writers out, and is refused while one lives.
  KESH_RETURN_IF_ERROR(LockFile(file.fd(), LockKind::kExclusive));
  location_.Find(path);  // for a reorganize's rename
  KESH_RETURN_IF_ERROR(storage_.ReadSize());

  if (storage_.size() != 0 &&
      (o.kind == OpenOptions::Kind::kNew || UnfinishedLayout(file.fd(), storage_.size()))) {
    // Cutting the file would cut it under the readers that map it.
    KESH_RETURN_IF_ERROR(LockByte(file.fd(), kReadersByte, LockKind::kExclusive));
    Status st = storage_.Truncate(0);
    UnlockByte(file.fd(), kReadersByte);
    KESH_RETURN_IF_ERROR(st);
  }
  if (storage_.size() == 0) {
    KESH_RETURN_IF_ERROR(storage_.Map(Storage::MapKind::kWriter, kUnitLimit << geometry.unit_shift));
    KESH_RETURN_IF_ERROR(LayOut(geometry, unit_limit_, &storage_, &header_, &structures_));
    journal_.Attach(storage_.base(), JournalPlaceOf(header_), header_.journal_epoch,
                    header_.epoch_base, crc_);
    AttachCounters();
    loaded_ = true;
    PublishFile(MakeReadFile(true));
    return Status::Ok();
  }
  KESH_RETURN_IF_ERROR(
      storage_.Map(Storage::MapKind::kWriter, kUnitLimit << UnitShiftOfFile(file.fd())));
  KESH_RETURN_IF_ERROR(Load());
  loaded_ = true;
  PublishFile(MakeReadFile(true));
  return Status::Ok();
}

// An existing file: the journal applied again, then every structure checked
// in turn, in the order that decides which damage is reported first.
// Readers may be reading the file meanwhile: the replay runs with the
// generation and every counter odd (BeginRecovery), so that none of them
// trusts a byte it writes, and they are settled however the open ends.
Status Database::Load() {
  if (storage_.size() >= kHeaderEnd && DecodeU32(storage_.base() + kOffMagic) == kMagic) {
    const uint32_t block_size = DecodeU32(storage_.base() + kOffBlockSize);
    if (IsValidBlockSize(block_size) && storage_.size() >= block_size + SharedAreaSpan(block_size))
      counters_.Attach(storage_.base() + block_size, block_size);
  }
  bool marked = false;
  Status st = RecoverHeader(storage_, crc_, &journal_, &header_, &damage_, &counters_, &marked);
  if (st.ok()) st = IndexStructures(storage_.base(), header_, &structures_, &damage_);
  if (st.ok()) st = free_.CheckBins(change_);
  // What a killed writer left in the shared area is settled, and the
  // generation raised; a refused open that replayed nothing leaves the
  // file as it was.
  if (st.ok() || marked) counters_.Settle();
  KESH_RETURN_IF_ERROR(st);
  // The next record starts a new epoch over the replayed ones.
  AttachCounters();
  return change_.Checkpoint();
}

// A read-only open: the file shared with its writer, if it has one.
// Readers hold byte 1 shared, which a writer's close asks for exclusively
// (for a moment) before it cuts the file's tail: an open that meets that
// moment waits for it, and never for a writer otherwise.
Status Database::OpenReader(const std::string &path) {
  File &file = storage_.file();
  OpenRequest request;
  request.writable = false;
  request.create = OpenRequest::Create::kNo;
  bool created = false;
  KESH_RETURN_IF_ERROR(kesh::OpenFile(path, request, &file, &created));
  KESH_RETURN_IF_ERROR(LockByteWaiting(file.fd(), kReadersByte, LockKind::kShared, kTruncateWaitMs));
  location_.Find(path);  // to follow a reorganize
  KESH_RETURN_IF_ERROR(storage_.ReadSize());
  uint32_t block_size = 0;
  KESH_RETURN_IF_ERROR(CheckFileStart(storage_, &damage_, &block_size));
  KESH_RETURN_IF_ERROR(
      storage_.Map(Storage::MapKind::kReader, kUnitLimit << UnitShiftOfFile(file.fd())));
  header_.block_size = block_size;  // where the shared area is
  PublishFile(MakeReadFile(false));
  // A writer killed in a change: its state is read through the overlay
  // from the start.
  reader_.PrepareOverlay(false);
  Status st = RefreshView();
  // The file may have grown since its size was read (a writer beside): the
  // header just read is checked against the size as it is now.
  if (st.ok()) st = storage_.ReadSize();
  reader_.file()->RefreshSize();
  if (st.ok()) st = CheckHeader(header_, mapped_limit(), &damage_);
  // With no writer, the journal is checked as a writer's open would check
  // it (damage refuses the open), and when its epoch holds sealed changes
  // the file is read through the overlay, as recovery will replay them:
  // after a power cut the disk may hold a change's journal record but not
  // all its bytes in place, nor a whole header, whatever the header says
  // was applied. A header or journal that does not check is read through
  // the overlay too when recovery mends it, and refuses the open otherwise.
  const uint64_t generation = reader_.file()->generation();
  if (!ByteHeldByOthers(file.fd(), kWriterByte) && base() == storage_.base()) {
    bool replay = !st.ok();
    DamageRecord seen = damage_;
    if (st.ok()) {
      journal_.Attach(const_cast<char *>(base()), JournalPlaceOf(header_), header_.journal_epoch,
                      header_.epoch_base, crc_);
      JournalScan scan;
      st = journal_.Scan(mapped_limit(), header_.applied_sequence, &scan, &seen);
      replay = !st.ok() || !scan.records.empty();
    }
    if (replay) {
      reader_.PrepareOverlay(true);
      if (base() != storage_.base()) {
        damage_ = DamageRecord();
        st = RefreshView();
        if (st.ok()) st = CheckHeader(header_, mapped_limit(), &damage_);
      } else if (!st.ok() && (ByteHeldByOthers(file.fd(), kWriterByte) ||
                              reader_.file()->generation() != generation)) {
        // A writer came meanwhile (it may have opened, changed the file
        // and closed while the ring was read): what was seen does not
        // stand, and the file is the writer's now.
        damage_ = DamageRecord();
        st = RefreshView();
        if (st.ok()) st = CheckHeader(header_, mapped_limit(), &damage_);
      } else if (!st.ok() && seen.seen) {
        damage_ = seen;
      }
    }
  }
  KESH_RETURN_IF_ERROR(st);
  journal_.Attach(const_cast<char *>(base()), JournalPlaceOf(header_), header_.journal_epoch,
                  header_.epoch_base, crc_);
  KESH_RETURN_IF_ERROR(CheckQuiescent());
  loaded_ = true;
  return Status::Ok();
}

// With no writer, and no change left half applied, the file holds still:
// open checks its directory and free space as a writer's open would. (With
// a writer beside, every read checks what it reads instead.)
Status Database::CheckQuiescent() {
  ReadFile *f = reader_.file();
  if (ByteHeldByOthers(f->fd, kWriterByte)) return Status::Ok();
  const uint64_t generation = f->generation();
  const bool overlay = base() != storage_.base();
  if (!overlay)
    for (uint32_t i = 0; i < kCounterWords; ++i)
      if (IsCounter(i) && (f->Counter(i) & 1)) return Status::Ok();
  DamageRecord seen;
  Status st = IndexStructures(base(), header_, &structures_, &seen);
  if (st.ok() && !overlay) st = free_.CheckBins(change_);
  if (st.ok() || st.code() != KESH_ERR_DAMAGED) return st;
  // Damage stands only if nobody began to write meanwhile.
  if (ByteHeldByOthers(f->fd, kWriterByte) || f->generation() != generation) {
    damage_ = DamageRecord();
    return Status::Ok();
  }
  if (seen.seen) damage_ = seen;
  return st;
}

const char *Database::base() const {
  const ReadFile *f = reader_.file();
  const char *overlay = f != nullptr ? f->overlay.load(std::memory_order_acquire) : nullptr;
  if (overlay != nullptr && f->overlay_generation.load(std::memory_order_acquire) == f->generation())
    return overlay;
  return storage_.base();
}

uint64_t Database::mapped_limit() const {
  if (base() != storage_.base()) return reader_.file()->overlay_size.load(std::memory_order_relaxed);
  return std::min(storage_.size(), storage_.reserved());
}

Status Database::RefreshView() {
  if (writable_) return Status::Ok();
  char block[kHeaderEnd];
  KESH_RETURN_IF_ERROR(reader_.CopyHeader(block));
  std::lock_guard<std::mutex> lock(mutex_);
  DecodeHeader(block, &header_);
  return Status::Ok();
}

Status Database::SelectBucket(uint32_t entry) {
  KESH_RETURN_IF_ERROR(RefreshView());
  std::lock_guard<std::mutex> lock(mutex_);
  return lookup_.Select(entry);
}

// Under mutex_ (Reader::Current). The name may still lead to this file (a
// reorganize about to rename, or one killed before it did): nothing to do.
Status Database::Reopen() {
  auto fresh = std::make_unique<Storage>();
  File &file = fresh->file();
  KESH_RETURN_IF_ERROR(location_.OpenNamed(&file));
  struct stat named, ours;
  if (::fstat(file.fd(), &named) != 0 || ::fstat(storage_.file().fd(), &ours) != 0)
    return Status::FromErrno(errno);
  if (named.st_dev == ours.st_dev && named.st_ino == ours.st_ino) return Status::Ok();
  KESH_RETURN_IF_ERROR(LockByteWaiting(file.fd(), kReadersByte, LockKind::kShared, kTruncateWaitMs));
  KESH_RETURN_IF_ERROR(fresh->ReadSize());
  uint32_t block_size = 0;
  KESH_RETURN_IF_ERROR(CheckFileStart(*fresh, &damage_, &block_size));
  KESH_RETURN_IF_ERROR(
      fresh->Map(Storage::MapKind::kReader, kUnitLimit << UnitShiftOfFile(file.fd())));
  read_files_.reserve(read_files_.size() + 1);
  retired_storage_.reserve(retired_storage_.size() + 1);
  storage_.SwapFile(fresh.get());  // fresh holds the old file now
  retired_storage_.push_back(std::move(fresh));
  header_.block_size = block_size;
  lookup_.Reset();
  PublishFile(MakeReadFile(false));
  return Status::Ok();
}

// ---------------------------------------------------------------- changing

Status Database::CheckWritable() const {
  if (!writable_) return Status(KESH_ERR_READ_ONLY);
  if (change_.failed()) return Status(KESH_ERR_FAILED);
  return Status::Ok();
}

Status Database::Store(const char *key, uint32_t key_size, const char *data, uint32_t data_size,
                       bool replace, bool *existed) {
  std::lock_guard<std::mutex> lock(mutex_);
  BatchViewUpdate view_update{this};
  KESH_RETURN_IF_ERROR(CheckWritable());
  reader_.FollowThisThread();
  YieldToCopy();
  *existed = false;
  if (key_size > kMaxKeySize) return Status(KESH_ERR_KEY_SIZE);
  if (data_size > kMaxDataSize) return Status(KESH_ERR_DATA_SIZE);
  const uint64_t bytes = uint64_t{key_size} + data_size;
  KESH_RETURN_IF_ERROR(CheckBatchRoom(bytes));
  const uint32_t hash = RowHash(key, key_size);
  for (;;) {
    Location loc;
    KESH_RETURN_IF_ERROR(lookup_.Locate(key, key_size, hash, true, &loc));
    if (loc.found) {
      *existed = true;
      if (!replace) return Status::Ok();
      return Counted(Replace(loc, key, key_size, data, data_size), bytes);
    }
    const uint32_t count = DecodeU32(storage_.base() + loc.bucket + kBOffCount);
    const uint32_t threshold = SplitThreshold(header_.bucket_elems);
    if (loc.slot >= header_.bucket_elems && count < threshold)
      return Damaged(&damage_, "bucket has no unused row but its count says it has",
                     loc.bucket + kBOffCount);
    if (count >= threshold) {
      bool split = false;
      KESH_RETURN_IF_ERROR(splitter_.MakeRoom(loc, hash, &split));
      if (split) continue;
      if (loc.slot >= header_.bucket_elems || count >= header_.bucket_elems)
        return Status(KESH_ERR_HASH_CLUSTER);
    }
    return Counted(Insert(loc, hash, key, key_size, data, data_size), bytes);
  }
}

Status Database::WriteRecord(const char *key, uint32_t key_size, const char *data,
                             uint32_t data_size, bool moved, uint32_t origin, uint32_t *unit) {
  const uint64_t bytes = RecordBytes(key_size, data_size, moved);
  const uint32_t units = static_cast<uint32_t>(header_.UnitsFor(bytes));
  FreeSpace::Allocation a;
  KESH_RETURN_IF_ERROR(free_.Allocate(&change_, units, &a));
  char head[kMaxRecordHead];
  const uint32_t head_size =
      EncodeRecordHead(head, units, a.prev_free, moved, origin, key_size, data_size);
  const Change::Piece pieces[3] = {{head, head_size}, {key, key_size}, {data, data_size}};
  change_.WriteExtent(header_.Bytes(a.unit), header_.Bytes(units), a.from_free, pieces, 3);
  *unit = a.unit;
  return Status::Ok();
}

Status Database::Insert(const Location &loc, uint32_t hash, const char *key, uint32_t key_size,
                        const char *data, uint32_t data_size) {
  change_.Begin();
  BucketHead *head = change_.EditBucketHead(loc.bucket);
  uint32_t unit = 0;
  Status st = WriteRecord(key, key_size, data, data_size, false, 0, &unit);
  if (st.ok()) {
    change_.PutRow(loc.bucket, loc.slot, Row{hash, unit});
    ++head->count;
    ++header_.record_count;
  }
  return change_.Finish(st);
}

Status Database::ForwardOf(uint32_t origin, uint32_t unit, uint32_t *units) {
  const uint64_t at = header_.Bytes(origin);
  if (origin < header_.data_start() || origin >= header_.next_block)
    return Damaged(&damage_, "moved record's origin outside the data area", header_.Bytes(unit) + kLinkOffset);
  const ExtentHead e = DecodeExtentWord(DecodeU32(storage_.base() + at));
  if (e.kind != ExtentKind::kForward || e.units == 0 || e.units > header_.next_block - origin ||
      DecodeU32(storage_.base() + at + kLinkOffset) != unit)
    return Damaged(&damage_, "moved record's origin is not its forward", header_.Bytes(unit) + kLinkOffset);
  *units = e.units;
  return Status::Ok();
}

// A record that fits its extent (and the journal) is written over in
// place, its extent's unused end freed; one that does not is written
// elsewhere as a moved record, and the key's origin becomes (or stays) a
// forward to it.
Status Database::Replace(const Location &loc, const char *key, uint32_t key_size, const char *data,
                         uint32_t data_size) {
  change_.Begin();
  const RecordRef &rec = loc.record;
  const uint64_t bytes = RecordBytes(key_size, data_size, rec.moved);
  const uint32_t units = static_cast<uint32_t>(header_.UnitsFor(bytes));
  if (units <= rec.units && bytes <= InlineRecordLimit(header_.Bytes(header_.journal_slot))) {
    char *p = change_.PutStaged(header_.Bytes(rec.unit), static_cast<uint32_t>(bytes));
    const uint32_t head_size =
        EncodeRecordHead(p, units, rec.prev_free, rec.moved, rec.origin, key_size, data_size);
    if (key_size) std::memcpy(p + head_size, key, key_size);
    if (data_size) std::memcpy(p + head_size + key_size, data, data_size);
    if (units < rec.units) change_.Free(rec.unit + units, rec.units - units, Change::Prev::kNotFree);
    return change_.Commit();
  }
  const uint32_t origin = rec.moved ? rec.origin : rec.unit;
  if (rec.moved) {
    uint32_t forward_units = 0;
    Status st = ForwardOf(origin, rec.unit, &forward_units);
    if (!st.ok()) return change_.Finish(st);
  }
  uint32_t unit = 0;
  Status st = WriteRecord(key, key_size, data, data_size, true, origin, &unit);
  if (!st.ok()) return change_.Finish(st);
  const Row old = ReadRow(storage_.base() + loc.bucket, loc.slot);
  change_.PutRow(loc.bucket, loc.slot, Row{old.hash, unit});
  if (rec.moved) {
    change_.PutU32(header_.Bytes(origin) + kLinkOffset, unit);
    change_.Free(rec.unit, rec.units);
  } else {
    // The moved record may have been cut from a free extent right before
    // this one: the word's bit as the change has left it.
    const bool prev_free = (change_.ReadU32(header_.Bytes(rec.unit)) & kPrevFreeBit) != 0;
    char *forward = change_.PutStaged(header_.Bytes(rec.unit), 8);
    EncodeU32(forward, ExtentWord(ExtentKind::kForward, 1, prev_free));
    EncodeU32(forward + kLinkOffset, unit);
    if (rec.units > 1) change_.Free(rec.unit + 1, rec.units - 1, Change::Prev::kNotFree);
  }
  return change_.Commit();
}

Status Database::Delete(const char *key, uint32_t key_size, bool *found) {
  std::lock_guard<std::mutex> lock(mutex_);
  BatchViewUpdate view_update{this};
  KESH_RETURN_IF_ERROR(CheckWritable());
  reader_.FollowThisThread();
  YieldToCopy();
  KESH_RETURN_IF_ERROR(CheckBatchRoom(key_size));
  Location loc;
  KESH_RETURN_IF_ERROR(lookup_.Locate(key, key_size, RowHash(key, key_size), true, &loc));
  *found = loc.found;
  if (!loc.found) return Status::Ok();
  return Counted(Remove(loc), key_size);
}

// Rows are moved by their stored hash values (ShiftRowsBack): one that
// cannot belong to this bucket is damage, found before anything changes.
Status Database::Remove(const Location &loc) {
  change_.Begin();
  const char *b = storage_.base() + loc.bucket;
  const RecordRef &rec = loc.record;
  uint32_t forward_units = 0;
  if (rec.moved) {
    Status st = ForwardOf(rec.origin, rec.unit, &forward_units);
    if (!st.ok()) return change_.Finish(st);
  }
  BucketHead *head = change_.EditBucketHead(loc.bucket);
  const DirRun run = RunOf(loc.entry, head->bits, header_.dir_bits);
  const uint32_t dir_bits = header_.dir_bits;
  auto belongs = [&](uint32_t hash) {
    const uint32_t entry = DirIndex(hash, dir_bits);
    return hash <= 0x7FFFFFFFu && entry >= run.first && entry < run.first + run.count;
  };
  auto put = [&](uint32_t slot, Row r) { change_.PutRow(loc.bucket, slot, r); };
  uint32_t bad = 0;
  if (!ShiftRowsBack(b, header_.bucket_elems, loc.slot, belongs, put, &bad)) {
    change_.Abort();
    return Damaged(&damage_, "row hash does not belong to its bucket", loc.bucket + RowOffset(bad));
  }
  if (head->count > 0) --head->count;
  if (header_.record_count > 0) --header_.record_count;
  change_.Free(rec.unit, rec.units);
  if (rec.moved) change_.Free(rec.origin, forward_units);
  return change_.Commit();
}

}  // namespace kesh::native
