#include "native/database.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/coding.h"
#include "common/lock.h"
#include "native/directory.h"
#include "native/hash.h"

namespace kesh::native {

namespace {

// Growth of the file: at least this much, and at least 1/16 of its size,
// so that preallocation costs few system calls and wastes little.
constexpr uint64_t kMinGrowth = 256 * 1024;
constexpr uint64_t kGrowthRound = 64 * 1024;

// Rows ahead of the current one whose records a walk prefetches.
constexpr uint32_t kWalkPrefetch = 8;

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
  if (loaded_ && writable_ && !failed_) {
    // A clean close ends the journal's epoch, so that the closed file holds
    // no record to apply and damage to the ring can cost nothing. In sync
    // mode the checkpoint first makes every in-place copy durable. (A close
    // has no answer to give; if a flush fails, the records stay valid.)
    if (!journal_.epoch_empty()) (void)Checkpoint();
    // Give back the preallocated tail; nothing past next_block is live.
    if (file_size_ > hdr_.next_block) (void)file_.Truncate(hdr_.next_block);
  }
  map_.Unmap();
  file_.Close();  // drops the lock
}

Status Database::OpenFile(const std::string &path, const OpenOptions &o) {
  path_ = path;
  mode_ = o.mode;
  writable_ = o.kind != OpenOptions::Kind::kRead;
  sync_ = writable_ && o.sync;
  uint32_t block_size = o.block_size == 0 ? kDefaultBlockSize : o.block_size;
  if (!IsValidBlockSize(block_size)) return Status(KESH_ERR_BLOCK_SIZE);

  int flags = writable_ ? (O_RDWR | O_CREAT) : O_RDONLY;
  KESH_RETURN_IF_ERROR(File::Open(path, flags, o.mode, &file_));
  struct stat st;
  if (::fstat(file_.fd(), &st) != 0) return Status::FromErrno(errno);
  if (!S_ISREG(st.st_mode)) return Status(KESH_ERR_NOT_KESH);
  KESH_RETURN_IF_ERROR(LockFile(file_.fd(), writable_ ? LockKind::kExclusive : LockKind::kShared));
  if (writable_) location_.Find(path);  // for a reorganize's rename
  KESH_RETURN_IF_ERROR(file_.Size(&file_size_));

  if (file_size_ != 0 && (o.kind == OpenOptions::Kind::kNew ||
                          (writable_ && UnfinishedLayout(file_.fd(), file_size_)))) {
    KESH_RETURN_IF_ERROR(file_.Truncate(0));
    file_size_ = 0;
  }
  if (file_size_ == 0) {
    if (!writable_) return Status(KESH_ERR_NOT_KESH);
    uint32_t bucket_size = block_size;
    KESH_RETURN_IF_ERROR(map_.Map(file_.fd(), kMaxFileSize, Mapping::Mode::kShared));
    base_ = map_.data();
    KESH_RETURN_IF_ERROR(InitNew(block_size, bucket_size, 0));
    loaded_ = true;
    return Status::Ok();
  }
  KESH_RETURN_IF_ERROR(map_.Map(file_.fd(), kMaxFileSize,
                                writable_ ? Mapping::Mode::kShared : Mapping::Mode::kPrivate));
  base_ = map_.data();
  KESH_RETURN_IF_ERROR(MapAndLoad());
  if (!writable_) KESH_RETURN_IF_ERROR(ProtectReadOnly());
  loaded_ = true;
  return Status::Ok();
}

// A read-only handle maps the file privately, and writable only so that
// the journal can be replayed into its own copy. After that nothing may
// write to the mapping: a stray write faults instead of going unseen.
Status Database::ProtectReadOnly() {
  if (::mprotect(map_.data(), map_.reserved(), PROT_READ) != 0) return Status::FromErrno(errno);
  return Status::Ok();
}

// Whether the file is a layout that InitNew began and a kill cut short:
// still all zeros (space allocated, nothing written yet), or a header that
// carries the layout's own mark instead of the magic. Such a file holds no
// record; an open that may write lays it out again.
bool Database::UnfinishedLayout(int fd, uint64_t size) {
  char head[kHeaderFixedSize];
  if (size < kHeaderFixedSize || ::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head))
    return false;
  uint32_t magic = DecodeU32(head + kOffMagic);
  if (magic == kLayoutMagic) return true;
  if (magic != 0 || size > kMaxUnfinishedSize) return false;
  std::vector<char> all(static_cast<size_t>(size));
  if (::pread(fd, all.data(), all.size(), 0) != static_cast<ssize_t>(all.size())) return false;
  return std::all_of(all.begin(), all.end(), [](char c) { return c == 0; });
}

// Lays out a new database: header block, journal, a directory of 2^dir_bits
// entries and as many empty buckets, each at depth dir_bits. The file is
// all zeros when this starts. The header goes first, carrying kLayoutMagic
// instead of the magic, and in sync mode is flushed alone; then the
// directory and buckets, flushed; the magic comes last. So whatever part
// of these writes a power cut lets reach the disk, the file is all zeros,
// or marked as a layout (which an open that may write lays out again:
// UnfinishedLayout), or whole. (Written in one go, a disk could hold a
// bucket without the header block: zeros with a few bytes inside, which
// nothing can tell from damage.)
Status Database::InitNew(uint32_t block_size, uint32_t bucket_size, uint32_t dir_bits) {
  if (dir_bits > 30) return Status(KESH_ERR_DB_FULL);
  Header h;
  h.block_size = block_size;
  h.bucket_size = bucket_size;
  h.bucket_elems = BucketElemsFor(bucket_size);
  h.journal = block_size;
  h.journal_slot = JournalSlotFor(block_size, bucket_size);
  h.dir_bits = dir_bits;
  const uint64_t dir_size = uint64_t{4} << dir_bits;
  h.dir = static_cast<uint32_t>(h.data_start());
  h.avail_size = (block_size - kHeaderFixedSize) / kAvailEntrySize;
  uint64_t buckets = uint64_t{1} << dir_bits;
  uint64_t first_bucket = (h.dir + dir_size + 7) & ~uint64_t{7};
  uint64_t end = first_bucket + buckets * bucket_size;
  if (end >= kMaxFileSize) return Status(KESH_ERR_DB_FULL);
  h.dir_size = static_cast<uint32_t>(dir_size);
  h.next_block = static_cast<uint32_t>(end);
  hdr_ = h;
  KESH_RETURN_IF_ERROR(GrowFile(end));
  std::memset(base_, 0, static_cast<size_t>(first_bucket));
  h.magic = kLayoutMagic;
  EncodeHeaderFixed(h, base_);
  if (sync_) KESH_RETURN_IF_ERROR(file_.SyncData());
  structures_.Reset(h.data_start(), end, bucket_size, block_size);
  for (uint64_t i = 0; i < buckets; ++i) {
    uint64_t addr = first_bucket + i * bucket_size;
    InitBucket(bucket_ptr(static_cast<uint32_t>(addr)), bucket_size, dir_bits);
    EncodeU32(base_ + h.dir + 4 * i, static_cast<uint32_t>(addr));
    (void)structures_.AddBucket(static_cast<uint32_t>(addr));
  }
  structures_.SetDirectory(h.dir, h.dir_size);
  avail_.clear();
  journal_.Attach(base_, h.journal, h.journal_slot, h.reserved);
  if (sync_) KESH_RETURN_IF_ERROR(file_.SyncData());
  EncodeU32(base_ + kOffMagic, kMagic);
  if (sync_) KESH_RETURN_IF_ERROR(file_.SyncData());
  return Status::Ok();
}

Status Database::MapAndLoad() {
  if (file_size_ < kHeaderFixedSize) return Status(KESH_ERR_NOT_KESH);
  if (DecodeU32(base_ + kOffMagic) != kMagic) return Status(KESH_ERR_NOT_KESH);
  if (DecodeU32(base_ + kOffVersion) != kFormatVersion) return Status(KESH_ERR_VERSION);
  uint64_t limit = std::min<uint64_t>(file_size_, kMaxFileSize);
  // The journal's place is checked before the journal is trusted.
  Header h;
  DecodeHeaderFixed(base_, &h);
  if (!IsValidBlockSize(h.block_size) || h.journal != h.block_size ||
      h.journal_slot < kJournalMinSlot || h.journal_slot > kJournalMaxSlot ||
      !RangeInside(h.journal, 2ull * h.journal_slot, limit))
    return Damaged(&damage_, "header block or journal out of range", 0);
  journal_.Attach(base_, h.journal, h.journal_slot, h.reserved);
  KESH_RETURN_IF_ERROR(journal_.Recover(limit, &damage_));
  DecodeHeaderFixed(base_, &hdr_);
  if (hdr_.magic != kMagic || hdr_.version != kFormatVersion)
    return Damaged(&damage_, "journal replay changed the magic", 0);
  KESH_RETURN_IF_ERROR(CheckHeader(hdr_, limit, &damage_));
  KESH_RETURN_IF_ERROR(DecodeAvailTable(base_ + kHeaderFixedSize, hdr_.avail_count,
                                        hdr_.data_start(), hdr_.next_block, kHeaderFixedSize,
                                        &damage_, &avail_));
  KESH_RETURN_IF_ERROR(CheckDirectory());
  KESH_RETURN_IF_ERROR(CheckAvailChain());
  KESH_RETURN_IF_ERROR(CheckHeaderAvail());
  // The next record starts a new epoch over the replayed ones.
  return writable_ ? Checkpoint() : Status::Ok();
}

// Every directory entry points at a whole bucket inside the used file, and
// every run of the directory names one bucket: the entries naming a bucket
// form one run, aligned to its length, a power of two; no bucket is named
// by two runs, and no two buckets overlap each other or the directory. (A
// run that named another bucket than its own would make a walk visit that
// bucket twice.) Whether a bucket's depth fits its run is checked when its
// head is first read (LoadBucket), so that open reads the directory only.
// Builds the structure index on the way.
Status Database::CheckDirectory() {
  const uint32_t n = hdr_.dir_entries();
  const uint64_t data_start = hdr_.data_start();
  structures_.Reset(data_start, hdr_.next_block, hdr_.bucket_size, hdr_.block_size);
  for (uint32_t i = 0; i < n;) {
    const uint32_t a = DirEntry(base_, hdr_.dir, i);
    if (a < data_start || !RangeInside(a, hdr_.bucket_size, hdr_.next_block))
      return Damaged(&damage_, "directory entry outside the used file", hdr_.dir + 4ull * i);
    uint32_t j = i + 1;
    while (j < n && DirEntry(base_, hdr_.dir, j) == a) ++j;
    const uint32_t length = j - i;
    if ((length & (length - 1)) != 0 || i % length != 0)
      return Damaged(&damage_, "directory run does not fit one bucket", hdr_.dir + 4ull * i);
    if (!structures_.AddBucket(a))
      return Damaged(&damage_,
                     structures_.HasBucket(a) ? "bucket named by two directory runs" : "buckets overlap",
                     hdr_.dir + 4ull * i);
    i = j;
  }
  if (structures_.Overlaps(hdr_.dir, hdr_.dir_size))
    return Damaged(&damage_, "directory overlaps a bucket", kOffDir);
  structures_.SetDirectory(hdr_.dir, hdr_.dir_size);
  return Status::Ok();
}

// The header's free extents lie over no live structure (those of the
// buckets' tables and of the overflow blocks are checked when taken).
Status Database::CheckHeaderAvail() {
  for (uint32_t i = 0; i < avail_.size(); ++i)
    KESH_RETURN_IF_ERROR(CheckFreeExtent(avail_[i], kHeaderFixedSize + 8ull * i));
  return Status::Ok();
}

// Ends the journal's epoch: in sync mode every in-place copy is made
// durable, then the next epoch is written into the header in place and
// made durable too; after that no record of the old epoch can be applied
// again, and the ring may be overwritten from its start (journal.h).
Status Database::Checkpoint() {
  if (sync_) KESH_RETURN_IF_ERROR(file_.SyncData());
  ++hdr_.reserved;
  EncodeU32(base_ + kOffReserved, hdr_.reserved);
  journal_.StartEpoch(hdr_.reserved);
  if (sync_) KESH_RETURN_IF_ERROR(file_.SyncData());
  return Status::Ok();
}

// The overflow avail blocks form a chain from the header; a chain longer
// than the file has blocks is a cycle. No block overlaps the directory, a
// bucket or another block; they join the structure index.
Status Database::CheckAvailChain() {
  uint64_t steps = 0, bound = hdr_.next_block / hdr_.block_size + 1;
  uint32_t at = hdr_.avail_next;
  uint32_t capacity = (hdr_.block_size - 16) / kAvailEntrySize;
  std::vector<uint32_t> blocks;
  while (at != 0) {
    if (++steps > bound) return Damaged(&damage_, "avail chain has a cycle", kOffAvailNext);
    if (at < hdr_.data_start() || !RangeInside(at, hdr_.block_size, hdr_.next_block))
      return Damaged(&damage_, "avail block outside the used file", at);
    if (structures_.Overlaps(at, hdr_.block_size))
      return Damaged(&damage_, "avail block overlaps another structure", at);
    const char *b = base_ + at;
    if (DecodeU32(b) != kAvailBlockTag || DecodeU32(b + 4) > capacity)
      return Damaged(&damage_, "avail block header unreadable", at);
    blocks.push_back(at);
    at = DecodeU32(b + 8);
  }
  if (!structures_.SetAvailBlocks(std::move(blocks)))
    return Damaged(&damage_, "avail blocks overlap", kOffAvailNext);
  return Status::Ok();
}

// ---------------------------------------------------------------- reading

// Makes the bucket of a directory entry current. Reading a bucket's rows
// needs no trust in its other fields (the probe is bounded by elems and
// every record is checked when decoded), so its head is checked only when
// a change is about to use it (need_head): that saves a cache miss per
// lookup.
Status Database::LoadBucket(uint32_t entry, uint32_t *addr, bool need_head) {
  uint32_t a = DirEntry(base_, hdr_.dir, entry);
  // The current bucket again (a walk's next step, a change after a lookup
  // of the same key): its cache row is known, and no lookup is needed.
  if (a == cur_bucket_ && cache_.Holds(cur_cache_row_, a) &&
      (!need_head || cache_.checked(cur_cache_row_))) {
    cur_entry_ = static_cast<int>(entry);
    *addr = a;
    return Status::Ok();
  }
  bool hit;
  int row = cache_.Find(a, &hit);
  if (!hit) {
    if (a < hdr_.data_start() || !RangeInside(a, hdr_.bucket_size, hdr_.next_block))
      return Damaged(&damage_, "directory entry outside the used file", hdr_.dir + 4ull * entry);
    if (row == cur_cache_row_) cur_entry_ = cur_cache_row_ = -1;  // its row is taken
    cache_.Fill(row, a);
  }
  if (need_head && !cache_.checked(row)) {
    KESH_RETURN_IF_ERROR(CheckBucket(bucket_ptr(a), a, hdr_, &damage_));
    // Every use of the depth (a walk's next entry, a split's run, a
    // delete's row check) relies on this.
    if (!DepthFitsRun(base_, hdr_.dir, hdr_.dir_bits, entry, DecodeU32(bucket_ptr(a) + kBOffBits), a))
      return Damaged(&damage_, "bucket depth does not fit its directory run", a + kBOffBits);
    cache_.SetChecked(row);
  }
  cur_entry_ = static_cast<int>(entry);
  cur_bucket_ = a;
  cur_cache_row_ = row;
  *addr = a;
  return Status::Ok();
}

Status Database::Locate(const char *key, uint32_t key_size, uint32_t hash, Location *loc,
                        bool for_change) {
  loc->entry = DirIndex(hash, hdr_.dir_bits);
  const uint32_t elems = hdr_.bucket_elems;
  // Ask for the key's home row before the bucket's head is read (a change
  // checks the head first): the two cache misses then overlap.
  const uint32_t guess = DirEntry(base_, hdr_.dir, loc->entry);
  if (RangeInside(guess, hdr_.bucket_size, hdr_.next_block))
    __builtin_prefetch(base_ + guess + kBOffRows + kRowSize * (hash % elems));
  KESH_RETURN_IF_ERROR(LoadBucket(loc->entry, &loc->bucket, for_change));
  const char *b = bucket_ptr(loc->bucket);
  uint32_t i = hash % elems;
  for (uint32_t probes = 0; probes < elems; ++probes) {
    Row r = ReadRow(b, i);
    if (r.empty()) {
      loc->slot = i;
      loc->found = false;
      return Status::Ok();
    }
    if (r.hash == hash) {
      RecordRef rec;
      KESH_RETURN_IF_ERROR(DecodeRecord(base_, r.address, hdr_.data_start(), hdr_.next_block, &damage_, &rec));
      if (rec.key_size == key_size && std::memcmp(rec.key, key, key_size) == 0) {
        loc->slot = i;
        loc->found = true;
        loc->record = rec;
        cache_.SetDataHash(cur_cache_row_, hash);
        return Status::Ok();
      }
    }
    i = (i + 1 == elems) ? 0 : i + 1;
  }
  // Every row is used: the key is absent and there is no room.
  loc->slot = elems;
  loc->found = false;
  return Status::Ok();
}

Status Database::Fetch(const char *key, uint32_t key_size, RecordRef *out, bool *found) {
  Location loc;
  KESH_RETURN_IF_ERROR(Locate(key, key_size, RowHash(key, key_size), &loc, false));
  *found = loc.found;
  if (loc.found) *out = loc.record;
  return Status::Ok();
}

// Finds the first used row at or after (entry's bucket, row), moving on to
// the following buckets in directory order.
Status Database::ScanFrom(uint32_t entry, uint32_t row, RecordRef *out, bool *found) {
  const uint32_t entries = hdr_.dir_entries();
  while (entry < entries) {
    uint32_t a = 0;
    KESH_RETURN_IF_ERROR(LoadBucket(entry, &a, true));
    const char *b = bucket_ptr(a);
    for (; row < hdr_.bucket_elems; ++row) {
      Row r = ReadRow(b, row);
      if (r.empty()) continue;
      KESH_RETURN_IF_ERROR(DecodeRecord(base_, r.address, hdr_.data_start(), hdr_.next_block, &damage_, out));
      // A key that does not hash to its row is damage: handing it out would
      // let it reappear after a delete of the key, or under another key's
      // content after a reorganize.
      if (RowHash(out->key, out->key_size) != r.hash)
        return Damaged(&damage_, "record key does not match its row's hash",
                       a + kBOffRows + kRowSize * row);
      // A walk reads the records of a bucket in row order, at scattered
      // addresses: asking for those of the next few rows now lets their
      // cache misses overlap instead of costing one full miss per call.
      // Rows up to walk_ahead_ were asked for by earlier steps.
      if (!walk_valid_ || walk_entry_ != entry || walk_ahead_ < row) walk_ahead_ = row;
      const uint32_t ahead_end = std::min(row + kWalkPrefetch, hdr_.bucket_elems - 1);
      for (uint32_t k = walk_ahead_ + 1; k <= ahead_end; ++k) {
        Row ahead = ReadRow(b, k);
        if (!ahead.empty() && ahead.address < hdr_.next_block) __builtin_prefetch(base_ + ahead.address);
      }
      walk_ahead_ = std::max(walk_ahead_, ahead_end);
      walk_valid_ = true;
      walk_changes_ = changes_;
      walk_entry_ = entry;
      walk_row_ = row;
      walk_key_at_ = static_cast<uint32_t>(out->key - base_);
      walk_key_size_ = out->key_size;
      *found = true;
      return Status::Ok();
    }
    DirRun run = RunOf(entry, DecodeU32(b + kBOffBits), hdr_.dir_bits);
    entry = run.first + run.count;
    row = 0;
  }
  walk_valid_ = false;
  *found = false;
  return Status::Ok();
}

Status Database::First(RecordRef *out, bool *found) { return ScanFrom(0, 0, out, found); }

Status Database::Next(const char *key, uint32_t key_size, RecordRef *out, bool *found) {
  // The key returned last: go on from where the walk stopped.
  // (With no change since, the key's bytes are still where it was read.)
  if (walk_valid_ && walk_changes_ == changes_ && key_size == walk_key_size_ &&
      std::memcmp(key, base_ + walk_key_at_, key_size) == 0)
    return ScanFrom(walk_entry_, walk_row_ + 1, out, found);
  Location loc;
  KESH_RETURN_IF_ERROR(Locate(key, key_size, RowHash(key, key_size), &loc, false));
  if (!loc.found) {
    *found = false;
    return Status::Ok();
  }
  return ScanFrom(loc.entry, loc.slot + 1, out, found);
}

Status Database::SelectBucket(uint32_t entry) {
  uint32_t a = 0;
  Status st = entry < hdr_.dir_entries() ? LoadBucket(entry, &a, true) : Status(KESH_ERR_BAD_ARG);
  if (!st.ok()) {
    // The bucket asked for is not current, and the one before no longer
    // is: the view shows none rather than an old one as the new.
    cur_entry_ = -1;
    cur_cache_row_ = -1;
  }
  return st;
}

Status Database::SetCacheSize(int rows) {
  if (rows < 1 || rows > BucketCache::kMaxSize) return Status(KESH_ERR_OPTION_VALUE);
  cache_.Resize(rows);
  cur_entry_ = -1;
  cur_cache_row_ = -1;
  return Status::Ok();
}

// ---------------------------------------------------------------- changing

Status Database::CheckWritable() const {
  if (!writable_) return Status(KESH_ERR_READ_ONLY);
  if (failed_) return Status(KESH_ERR_FAILED);
  return Status::Ok();
}

void Database::BeginChange() {
  journal_.Begin();
  avail_dirty_.clear();
  avail_all_dirty_ = false;
}

void Database::MarkAvailDirty(uint32_t slot) {
  avail_dirty_.push_back(slot);
  header_miss_size_ = UINT32_MAX;
}

void Database::MarkAvailAllDirty() {
  avail_all_dirty_ = true;
  header_miss_size_ = UINT32_MAX;
}

Status Database::CommitChange() {
  hdr_.avail_count = static_cast<uint32_t>(avail_.size());
  // The header goes last into the record, so that a checkpoint decided now
  // can still change its epoch field.
  const size_t slots = avail_all_dirty_ ? avail_.size() : avail_dirty_.size();
  const uint32_t more = static_cast<uint32_t>(8 + kHeaderFixedSize + 16 * slots);
  if (journal_.needs_checkpoint(more)) {
    Status st = Checkpoint();
    if (!st.ok()) return FailChange(st, false);
  }
  char entry[8];
  auto put_slot = [&](uint32_t i) {
    EncodeU32(entry, avail_[i].size);
    EncodeU32(entry + 4, avail_[i].address);
    journal_.Put(kHeaderFixedSize + 8 * i, entry, 8);
  };
  if (avail_all_dirty_) {
    for (uint32_t i = 0; i < avail_.size(); ++i) put_slot(i);
  } else {
    for (uint32_t i : avail_dirty_)
      if (i < avail_.size()) put_slot(i);
  }
  char fixed[kHeaderFixedSize];
  EncodeHeaderFixed(hdr_, fixed);
  // (Unchanged, as after a replace in place, it needs no after-image.)
  if (std::memcmp(fixed, base_, kHeaderFixedSize) != 0) journal_.Put(0, fixed, kHeaderFixedSize);
  if (!journal_.fits()) {
    AbortChange();
    return Status(KESH_ERR_INTERNAL);
  }
  uint64_t at, length;
  journal_.Seal(&at, &length);
  if (sync_) {
    Status st = map_.Sync(at, length);
    if (!st.ok()) return FailChange(st, true);
  }
  journal_.Apply();
  structures_.Commit();
  ++changes_;
  return Status::Ok();
}

// A flush failed: the kernel may have dropped the pages it could not
// write, so nothing later could be trusted to reach the disk, and the
// handle stops taking changes.
Status Database::FailChange(Status why, bool sealed) {
  if (sealed) journal_.Invalidate();
  failed_ = true;
  AbortChange();
  return why;
}

// Forgets a change that was being built: the file's committed state is
// untouched (only free space may have been written), so the in-memory
// header and avail table are read back from it.
void Database::AbortChange() {
  journal_.Begin();
  structures_.Discard();
  header_miss_size_ = UINT32_MAX;
  DecodeHeaderFixed(base_, &hdr_);
  avail_.resize(hdr_.avail_count);
  for (uint32_t i = 0; i < hdr_.avail_count; ++i) {
    avail_[i].size = DecodeU32(base_ + kHeaderFixedSize + 8 * i);
    avail_[i].address = DecodeU32(base_ + kHeaderFixedSize + 8 * i + 4);
  }
}

Status Database::Change(Status built) {
  if (!built.ok()) {
    AbortChange();
    return built;
  }
  return CommitChange();
}

void Database::PutBucketHead(uint32_t bucket, const BucketHead &bh) {
  char head[kBucketHeaderSize];
  EncodeBucketHead(bh, head);
  journal_.Put(bucket, head, kBucketHeaderSize);
}

void Database::PutRow(uint32_t bucket, uint32_t slot, Row r) {
  char row[kRowSize];
  EncodeU32(row, r.hash);
  EncodeU32(row + 4, r.address);
  journal_.Put(bucket + kBOffRows + kRowSize * slot, row, kRowSize);
}

Status Database::GrowFile(uint64_t end) {
  // The used file ends below 2^31 (next block is an address).
  if (end >= kMaxFileSize) return Status(KESH_ERR_DB_FULL);
  if (end <= file_size_) return Status::Ok();
  uint64_t target = std::max(end, file_size_ + std::max(kMinGrowth, file_size_ / 16));
  target = (target + kGrowthRound - 1) / kGrowthRound * kGrowthRound;
  target = std::min(target, kMaxFileSize);
  Status st = file_.Allocate(file_size_, target - file_size_);
  if (!st.ok() && target > end) {
    // Too little room for the generous step: try for just what is needed.
    target = end;
    st = file_.Allocate(file_size_, target - file_size_);
  }
  KESH_RETURN_IF_ERROR(st);
  // Without the sync flag, the new pages of a large step are mapped for
  // writing at once (about a tenth of an insert's time went to a page fault
  // for every new page of records); a small file, which may never fill its
  // step, is left to fault page by page. In sync mode the growth is flushed
  // instead, and the new pages must not all be dirty when it is.
  if (!sync_ && target - file_size_ > kMinGrowth) map_.PrefaultForWrite(file_size_, target - file_size_);
  file_size_ = target;
  // Records journalled later may lie in the new space: in sync mode its
  // length must be on the disk before any of them is.
  if (sync_) {
    st = file_.SyncData();
    if (!st.ok()) failed_ = true;
  }
  return st;
}

Status Database::Store(const char *key, uint32_t key_size, const char *data, uint32_t data_size,
                       bool replace, bool *existed) {
  KESH_RETURN_IF_ERROR(CheckWritable());
  *existed = false;
  if (key_size > kMaxKeySize) return Status(KESH_ERR_KEY_SIZE);
  if (data_size > kMaxDataSize) return Status(KESH_ERR_DATA_SIZE);
  const uint32_t hash = RowHash(key, key_size);
  KESH_RETURN_IF_ERROR(RefillAvail());
  for (;;) {
    Location loc;
    KESH_RETURN_IF_ERROR(Locate(key, key_size, hash, &loc, true));
    if (loc.found) {
      *existed = true;
      if (!replace) return Status::Ok();
      return Replace(loc, key, key_size, data, data_size);
    }
    uint32_t count = DecodeU32(bucket_ptr(loc.bucket) + kBOffCount);
    if (loc.slot >= hdr_.bucket_elems && count < SplitThreshold(hdr_.bucket_elems))
      return Damaged(&damage_, "bucket has no unused row but its count says it has", loc.bucket + kBOffCount);
    if (count >= SplitThreshold(hdr_.bucket_elems)) {
      bool split = false;
      KESH_RETURN_IF_ERROR(SplitForInsert(loc, hash, &split));
      if (split) continue;
      if (loc.slot >= hdr_.bucket_elems || count >= hdr_.bucket_elems)
        return Status(KESH_ERR_HASH_CLUSTER);
    }
    return Insert(loc, hash, key, key_size, data, data_size);
  }
}

// Writes a record to space allocated for the bucket and guards it, within
// the change being built; *addr is where it went.
Status Database::WriteRecord(uint32_t bucket, BucketHead *bh, const char *key, uint32_t key_size,
                             const char *data, uint32_t data_size, uint32_t *addr) {
  uint32_t size = RecordSize(key_size, data_size);
  KESH_RETURN_IF_ERROR(AllocateRecord(bucket, bh, size, addr));
  if (size <= InlineRecordLimit(hdr_.journal_slot)) {
    // Journalled with the change: one flush covers it in sync mode.
    EncodeRecord(journal_.PutSpace(*addr, size), key, key_size, data, data_size);
  } else {
    EncodeRecord(base_ + *addr, key, key_size, data, data_size);
    journal_.NoteOutsideWrite();
  }
  return Status::Ok();
}

Status Database::Insert(const Location &loc, uint32_t hash, const char *key, uint32_t key_size,
                        const char *data, uint32_t data_size) {
  BeginChange();
  BucketHead bh;
  DecodeBucketHead(bucket_ptr(loc.bucket), &bh);
  uint32_t addr = 0;
  Status st = WriteRecord(loc.bucket, &bh, key, key_size, data, data_size, &addr);
  if (st.ok()) {
    PutRow(loc.bucket, loc.slot, Row{hash, addr});
    ++bh.count;
    PutBucketHead(loc.bucket, bh);
    ++hdr_.record_count;
  }
  return Change(st);
}

Status Database::Replace(const Location &loc, const char *key, uint32_t key_size,
                         const char *data, uint32_t data_size) {
  BeginChange();
  const uint32_t size = RecordSize(key_size, data_size);
  if (size == loc.record.total && size <= InlineRecordLimit(hdr_.journal_slot)) {
    // The same size: the new record is journalled as an after-image of the
    // old one's bytes and so written over it, like any structure the
    // journal covers; its row, its bucket's free space and the header stay
    // as they are.
    const uint32_t at = ReadRow(bucket_ptr(loc.bucket), loc.slot).address;
    EncodeRecord(journal_.PutSpace(at, size), key, key_size, data, data_size);
    return CommitChange();
  }
  BucketHead bh;
  DecodeBucketHead(bucket_ptr(loc.bucket), &bh);
  Row old = ReadRow(bucket_ptr(loc.bucket), loc.slot);
  uint32_t addr = 0;
  Status st = WriteRecord(loc.bucket, &bh, key, key_size, data, data_size, &addr);
  if (st.ok()) {
    PutRow(loc.bucket, loc.slot, Row{old.hash, addr});
    st = FreeExtent(&bh, old.address, loc.record.total);
  }
  if (st.ok()) PutBucketHead(loc.bucket, bh);
  return Change(st);
}

Status Database::Delete(const char *key, uint32_t key_size, bool *found) {
  KESH_RETURN_IF_ERROR(CheckWritable());
  Location loc;
  KESH_RETURN_IF_ERROR(Locate(key, key_size, RowHash(key, key_size), &loc, true));
  *found = loc.found;
  if (!loc.found) return Status::Ok();
  return Remove(loc);
}

// Deletes the row at loc.slot by backward shift: each later row of the same
// probe run whose home does not lie cyclically in (hole, row] moves into the
// hole, so that no lookup meets an unused row before its key.
Status Database::Remove(const Location &loc) {
  BeginChange();
  const char *b = bucket_ptr(loc.bucket);
  const uint32_t elems = hdr_.bucket_elems;
  BucketHead bh;
  DecodeBucketHead(b, &bh);
  Row old = ReadRow(b, loc.slot);
  // Rows are moved by their stored hash values: one that cannot belong to
  // this bucket is damage, found before anything changes.
  const DirRun run = RunOf(loc.entry, bh.bits, hdr_.dir_bits);
  uint32_t hole = loc.slot;
  uint32_t j = hole;
  for (uint32_t steps = 1; steps < elems; ++steps) {
    j = (j + 1 == elems) ? 0 : j + 1;
    Row r = ReadRow(b, j);
    if (r.empty()) break;
    uint32_t entry = DirIndex(r.hash, hdr_.dir_bits);
    if (r.hash > 0x7FFFFFFFu || entry < run.first || entry >= run.first + run.count) {
      AbortChange();
      return Damaged(&damage_, "row hash does not belong to its bucket", loc.bucket + kBOffRows + kRowSize * j);
    }
    uint32_t home = r.hash % elems;
    bool stays = (hole <= j) ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    PutRow(loc.bucket, hole, r);
    hole = j;
  }
  PutRow(loc.bucket, hole, Row{});
  if (bh.count > 0) --bh.count;
  if (hdr_.record_count > 0) --hdr_.record_count;
  Status st = FreeExtent(&bh, old.address, loc.record.total);
  if (st.ok()) PutBucketHead(loc.bucket, bh);
  return Change(st);
}

// Decides whether splitting the full bucket of loc can make room, and does
// the splits (each its own change). Keys whose hash values agree in every
// bit cannot be parted; nor can any whose parting would need a directory
// larger than DirectoryMayGrowTo allows.
Status Database::SplitForInsert(const Location &loc, uint32_t hash, bool *split) {
  *split = false;
  const char *b = bucket_ptr(loc.bucket);
  uint32_t differ = 0;  // bits in which some hash differs from the new key's
  for (uint32_t i = 0; i < hdr_.bucket_elems; ++i) {
    Row r = ReadRow(b, i);
    if (!r.empty()) differ |= (r.hash ^ hash);
  }
  differ &= 0x7FFFFFFFu;
  if (differ == 0) return Status::Ok();
  uint32_t bits = DecodeU32(b + kBOffBits);
  if (bits >= 31) return Status::Ok();
  // The depth whose split bit is the highest bit in which they differ.
  uint32_t parting_depth = static_cast<uint32_t>(__builtin_clz(differ)) - 1;
  if (bits > parting_depth) return Status::Ok();  // cannot happen in a sound file
  if (bits == hdr_.dir_bits) {
    uint64_t new_bytes = static_cast<uint64_t>(hdr_.dir_size) * 2;
    if (hdr_.dir_bits >= 30 || !DirectoryMayGrowTo(new_bytes, hdr_.next_block)) return Status::Ok();
    KESH_RETURN_IF_ERROR(DoubleDirectory());
    // The entry of the bucket moved with the doubling.
    KESH_RETURN_IF_ERROR(SplitBucket(DirIndex(hash, hdr_.dir_bits), loc.bucket));
  } else {
    KESH_RETURN_IF_ERROR(SplitBucket(loc.entry, loc.bucket));
  }
  *split = true;
  return Status::Ok();
}

Status Database::DoubleDirectory() {
  BeginChange();
  const uint32_t old_dir = hdr_.dir, old_size = hdr_.dir_size;
  // In 64 bits, like every size made from the directory's bits.
  const uint64_t doubled = uint64_t{old_size} * 2;
  if (hdr_.dir_bits >= 30 || doubled >= kMaxFileSize) return Change(Status(KESH_ERR_DB_FULL));
  const uint32_t new_size = static_cast<uint32_t>(doubled);
  uint32_t addr = 0;
  Status st = AllocateBlock(new_size, &addr);
  if (st.ok()) {
    for (uint32_t i = 0; i < hdr_.dir_entries(); ++i) {
      uint32_t v = DirEntry(base_, old_dir, i);
      EncodeU32(base_ + addr + 8ull * i, v);
      EncodeU32(base_ + addr + 8ull * i + 4, v);
    }
    journal_.NoteOutsideWrite();
    structures_.StageDirectory(addr, new_size);
    hdr_.dir = addr;
    hdr_.dir_size = new_size;
    ++hdr_.dir_bits;
    st = FreeExtent(nullptr, old_dir, old_size);
  }
  return Change(st);
}

// Points the directory run [first, first + count) at two buckets, the
// lower half at lo and the upper at hi: as journal entries when the run is
// small, else by writing a new directory to free space.
Status Database::WriteDirectoryRun(uint32_t first, uint32_t count, uint32_t lo, uint32_t hi) {
  const uint32_t half = count / 2;
  if (4ull * count <= kJournalDirLimit) {
    std::vector<char> run(4ull * count);
    for (uint32_t i = 0; i < count; ++i) EncodeU32(run.data() + 4ull * i, i < half ? lo : hi);
    journal_.Put(hdr_.dir + 4 * first, run.data(), 4 * count);
    return Status::Ok();
  }
  uint32_t addr = 0;
  KESH_RETURN_IF_ERROR(AllocateBlock(hdr_.dir_size, &addr));
  std::memcpy(base_ + addr, base_ + hdr_.dir, hdr_.dir_size);
  for (uint32_t i = 0; i < count; ++i)
    EncodeU32(base_ + addr + 4ull * (first + i), i < half ? lo : hi);
  journal_.NoteOutsideWrite();
  structures_.StageDirectory(addr, hdr_.dir_size);
  uint32_t old = hdr_.dir;
  hdr_.dir = addr;
  return FreeExtent(nullptr, old, hdr_.dir_size);
}

// Splits the bucket at addr (reached through entry) into two new buckets
// one bit deeper, written to free space; the directory run is repointed
// and the old bucket freed, all in one change.
Status Database::SplitBucket(uint32_t entry, uint32_t addr) {
  BeginChange();
  const uint32_t size = hdr_.bucket_size, elems = hdr_.bucket_elems;
  const char *old = bucket_ptr(addr);
  BucketHead oh;
  DecodeBucketHead(old, &oh);
  uint32_t depth = oh.bits;
  uint32_t lo = 0, hi = 0;
  Status st = AllocateBlock(size, &lo);
  if (st.ok()) st = AllocateBlock(size, &hi);
  if (!st.ok()) return Change(st);
  structures_.StageAddBucket(lo);
  structures_.StageAddBucket(hi);
  structures_.StageRemoveBucket(addr);
  char *blo = bucket_ptr(lo), *bhi = bucket_ptr(hi);
  InitBucket(blo, size, depth + 1);
  InitBucket(bhi, size, depth + 1);
  BucketHead hlo, hhi;
  hlo.bits = hhi.bits = depth + 1;
  for (uint32_t i = 0; i < elems; ++i) {
    Row r = ReadRow(old, i);
    if (r.empty()) continue;
    if (SplitBit(r.hash, depth)) {
      PlaceRow(bhi, elems, r);
      ++hhi.count;
    } else {
      PlaceRow(blo, elems, r);
      ++hlo.count;
    }
  }
  // The old bucket's free extents stay with the lower half.
  hlo.avail_count = oh.avail_count;
  for (uint32_t i = 0; i < oh.avail_count; ++i) hlo.avail[i] = oh.avail[i];
  EncodeBucketHead(hlo, blo);
  EncodeBucketHead(hhi, bhi);
  journal_.NoteOutsideWrite();
  DirRun run = RunOf(entry, depth, hdr_.dir_bits);
  st = WriteDirectoryRun(run.first, run.count, lo, hi);
  if (st.ok()) st = FreeExtent(nullptr, addr, size);
  if (st.ok()) cache_.Forget(addr);
  cur_entry_ = -1;
  cur_cache_row_ = -1;
  return Change(st);
}

}  // namespace kesh::native
