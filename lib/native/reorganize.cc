// kesh_reorganize: the database is copied compactly into a new file in the
// same directory, which then takes the old one's name by rename(2). A kill
// at any moment leaves the old file or the new one whole under the name:
// the new file is unnamed (O_TMPFILE) until it is complete and flushed.
//
// The rename goes through the directory and name found when the file was
// opened (FileLocation), never through the path as it reads now, and only
// while that name still leads to this file.
//
// A progress callback, when given, hears of the records to copy before the
// first is copied (done 0), after every `every` records copied, and after
// the last; its nonzero answer stops the work before the rename, as a
// failure there does, and the call reports success with *stopped set.
//
// Failures, and what they leave:
//   before the rename (the name moved, a full disk, a failed flush of the
//     new file): the new file is dropped and the handle goes on with its
//     old file, which this call only read;
//   after it (the flush of the directory): the handle holds the new file,
//     whose name a power cut may still undo, and refuses changes
//     (KESH_ERR_FAILED) as after any failed flush.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>
#include <vector>

#include "common/coding.h"
#include "common/lock.h"
#include "native/bucket.h"
#include "native/database.h"
#include "native/directory.h"
#include "native/hash.h"
#include "native/journal.h"
#include "native/layout.h"
#include "native/recovery.h"

namespace kesh::native {

namespace {

// Bucket geometry for n records. The count of a bucket of depth b is about
// Poisson with mean n / 2^b; rows enough that a bucket three standard
// deviations above the mean is still below the split threshold leave few
// splits to the copy (a bucket past it splits as in any store). Of the
// depths whose bucket fits two default buckets, the one whose buckets and
// journal ring take the fewest bytes wins: a copy must not be larger than
// the file that splits made, whose buckets are about three quarters full,
// and the power-of-two count alone would halve the mean just past a
// boundary (about two thirds full).
void CompactGeometry(uint64_t n, uint32_t block_size, uint32_t unit_shift, uint64_t *bucket_bytes,
                     uint32_t *bits) {
  const uint64_t unit = uint64_t{1} << unit_shift;
  const uint32_t most_elems =
      std::min(2 * BucketElemsFor(block_size), BucketElemsFor(kMaxBucketSize));
  auto bytes_for = [&](uint32_t b) -> uint64_t {  // 0: the bucket would not fit
    const double mean = static_cast<double>(n) / static_cast<double>(uint64_t{1} << b);
    const double rows = std::ceil((mean + 3.0 * std::sqrt(mean) + 1.0) / 0.875);
    if (rows > most_elems) return 0;
    const uint64_t elems = std::max<uint64_t>(kMinBucketElems, static_cast<uint64_t>(rows));
    return (kBucketHeaderSize + kRowSize * elems + unit - 1) / unit * unit;
  };
  uint32_t best_bits = 24;
  uint64_t best_bytes = bytes_for(24), best_total = UINT64_MAX;
  for (uint32_t b = 0; b <= 24; ++b) {
    const uint64_t each = bytes_for(b);
    if (each == 0) continue;
    const uint64_t total = (each << b) + 2ull * JournalSlotFor(block_size, each);
    if (total < best_total) {
      best_total = total;
      best_bits = b;
      best_bytes = each;
    }
    if (each <= kBucketHeaderSize + kRowSize * kMinBucketElems) break;  // deeper only adds buckets
  }
  if (best_bytes == 0) best_bytes = BucketElemsFor(kMaxBucketSize) * kRowSize + kBucketHeaderSize;
  *bucket_bytes = best_bytes;
  *bits = best_bits;
}

}  // namespace

Status Database::Reorganize(const ReorganizeProgress *progress, bool *stopped) {
  bool stopped_here = false;
  if (stopped == nullptr) stopped = &stopped_here;
  *stopped = false;
  std::lock_guard<std::mutex> lock(mutex_);
  KESH_RETURN_IF_ERROR(CheckWritable());
  if (batch_.open()) return Status(KESH_ERR_IN_BATCH);
  YieldToCopy();
  // Checked before any work, and again right before the rename.
  KESH_RETURN_IF_ERROR(location_.Check(storage_.file()));
  struct stat st;
  if (::fstat(storage_.file().fd(), &st) != 0) return Status::FromErrno(errno);

  std::unique_ptr<Database> fresh(new Database());
  File &fresh_file = fresh->storage_.file();
  // A named temporary (no O_TMPFILE) is removed on every way out but the
  // rename, an exception included.
  struct TemporaryName {
    const FileLocation &at;
    std::string name;
    ~TemporaryName() { at.Remove(name); }
  } temp{location_, {}};
  KESH_RETURN_IF_ERROR(location_.CreateTemporary(static_cast<int>(st.st_mode & 0777), &fresh_file,
                                                 &temp.name));
  KESH_RETURN_IF_ERROR(LockByte(fresh_file.fd(), kWriterByte, LockKind::kExclusive));
  KESH_RETURN_IF_ERROR(BuildCompactCopy(fresh.get(), progress, stopped));
  if (*stopped) return Status::Ok();  // the temporary goes with `temp`
  if (::fchmod(fresh_file.fd(), st.st_mode & 07777) != 0) return Status::FromErrno(errno);
  if (::fchown(fresh_file.fd(), st.st_uid, st.st_gid) != 0 && errno != EPERM)
    return Status::FromErrno(errno);
  // The new file reaches the disk before its name does.
  KESH_RETURN_IF_ERROR(fresh->storage_.FlushAll());
  // What the move to the new file needs is allocated before the rename.
  std::unique_ptr<ReadFile> next_read = std::make_unique<ReadFile>();
  read_files_.reserve(read_files_.size() + 1);
  retired_.reserve(retired_.size() + 1);
  // Readers ask the name from now on (a kill between the rename and the
  // word's second value must not leave them on the old file).
  counters_.SetReplaced(1);
  Status renamed = location_.Replace(fresh_file, &temp.name, storage_.file());
  if (!renamed.ok()) {
    counters_.SetReplaced(0);
    return renamed;
  }
  // From here on the name leads to the new file: the handle moves to it
  // before anything else can fail (TakeFileFrom throws nothing). Readers
  // of this handle go to it from their next call; those of other handles
  // learn from the old file's replaced word and open the name again. The
  // old file and its mapping stay with the handle (in retired_) until it
  // closes, for a thread still reading them.
  TakeFileFrom(fresh.get());
  FillReadFile(next_read.get(), true);
  PublishFile(std::move(next_read));
  fresh->counters_.SetReplaced(2);
  retired_.push_back(std::move(fresh));
  Status synced = location_.SyncDirectory();
  if (!synced.ok()) change_.MarkFailed();
  return synced;
}

// Lays out a new database in fresh's file, sized for the records of this
// one, and copies every record into it.
//
// The size comes from the rows the buckets actually hold, never from the
// header's record count, which a damaged file may overstate. Every depth is
// checked here, where it steers the walk, even for a bucket checked when it
// was loaded (its bytes may have been overwritten since): a depth beyond
// the directory's makes no run, and a run that does not start at the entry
// reached, whose entries name another bucket, or whose bucket holds rows of
// another run would make the copy skip a bucket, or take one twice, and
// report success.
Status Database::BuildCompactCopy(Database *fresh, const ReorganizeProgress *progress,
                                  bool *stopped) {
  struct Item {
    uint32_t origin;  // where the walk meets the key (its record, or its forward)
    uint32_t unit;    // of the record
    uint32_t hash;
    bool operator<(const Item &o) const { return origin < o.origin; }
  };
  std::vector<Item> order;  // 12 bytes per record
  const Header &h = header_;
  const char *base = storage_.base();
  const uint32_t entries = h.dir_entries();
  for (uint32_t entry = 0; entry < entries;) {
    uint64_t a = 0;
    KESH_RETURN_IF_ERROR(lookup_.LoadBucket(entry, true, &a));
    const char *b = base + a;
    const uint32_t bucket_unit = static_cast<uint32_t>(a >> h.unit_shift);
    const uint32_t depth = DecodeU32(b + kBOffBits);
    if (depth > h.dir_bits) return Damaged(&damage_, "bucket bits exceed directory bits", a + kBOffBits);
    const DirRun run = RunOf(entry, depth, h.dir_bits);
    if (run.first != entry)
      return Damaged(&damage_, "directory run does not start where its bucket's does",
                     h.dir_entries_offset() + 4ull * entry);
    for (uint32_t i = entry + 1; i < entry + run.count; ++i)
      if (DirEntry(base, h, i) != bucket_unit)
        return Damaged(&damage_, "directory entry names another bucket than its run's",
                       h.dir_entries_offset() + 4ull * i);
    // A row whose hash leads to another run is one no lookup finds: the
    // bucket is reached from a run that is not its own.
    for (uint32_t i = 0; i < h.bucket_elems; ++i) {
      const Row r = ReadRow(b, i);
      if (r.empty()) continue;
      const uint32_t home = DirIndex(r.hash, h.dir_bits);
      if (r.hash > 0x7FFFFFFFu || home < run.first || home >= run.first + run.count)
        return Damaged(&damage_, "row hash does not belong to its bucket", a + RowOffset(i));
      RecordRef rec;
      KESH_RETURN_IF_ERROR(DecodeRecord(base, h, r.address, &damage_, &rec));
      order.push_back(Item{rec.origin, r.address, r.hash});
    }
    entry += run.count;
  }

  Geometry geometry;
  geometry.block_size = h.block_size;
  geometry.unit_shift = h.unit_shift;
  CompactGeometry(order.size(), h.block_size, h.unit_shift, &geometry.bucket_bytes,
                  &geometry.dir_bits);
  fresh->writable_ = true;
  fresh->crc_ = crc_;
  fresh->unit_limit_ = unit_limit_;
  fresh->free_.set_unit_limit(unit_limit_);
  fresh->free_.set_append_only(true);
  KESH_RETURN_IF_ERROR(fresh->storage_.Map(Storage::MapKind::kWriter, storage_.reserved()));
  KESH_RETURN_IF_ERROR(
      LayOut(geometry, unit_limit_, &fresh->storage_, &fresh->header_, &fresh->structures_));
  fresh->journal_.Attach(fresh->storage_.base(), JournalPlaceOf(fresh->header_),
                         fresh->header_.journal_epoch, fresh->header_.epoch_base, crc_);
  fresh->AttachCounters();
  fresh->loaded_ = true;
  // Copy the records in walk order (of their origins): the new file holds
  // them in the order a walk of the old one meets their keys, so that a
  // walk by kesh_nextkey that began in the old file goes on in the new one
  // from its key's place (reader.h).
  std::sort(order.begin(), order.end());
  const uint64_t total = order.size();
  const bool told = progress != nullptr && progress->call != nullptr;
  const uint64_t every = told && progress->every > 0 ? progress->every : UINT64_MAX;
  uint64_t done = 0;
  if (told && progress->call(progress->arg, 0, total) != 0) {
    *stopped = true;
    return Status::Ok();
  }
  for (const auto &item : order) {
    RecordRef rec;
    KESH_RETURN_IF_ERROR(DecodeRecord(base, h, item.unit, &damage_, &rec));
    // A key that does not hash to its row is damage: copying it would turn
    // it into a silent change of another key's content.
    if (RowHash(rec.key, rec.key_size) != item.hash)
      return Damaged(&damage_, "record key does not match its row's hash", h.Bytes(item.unit));
    bool existed;
    KESH_RETURN_IF_ERROR(fresh->Store(rec.key, rec.key_size, rec.data, rec.data_size, false, &existed));
    if (++done % every == 0 && done < total && progress->call(progress->arg, done, total) != 0) {
      *stopped = true;
      return Status::Ok();
    }
  }
  if (told && progress->call(progress->arg, total, total) != 0) {
    *stopped = true;
    return Status::Ok();
  }
  return fresh->storage_.Truncate(fresh->header_.Bytes(fresh->header_.next_block));
}

// Moves this handle to other's file and mapping (the file that now has the
// name); other keeps the old file and closes it. Allocates nothing.
void Database::TakeFileFrom(Database *other) {
  storage_.SwapFile(&other->storage_);
  header_ = other->header_;
  // Swapped, not copied: a copy could fail to allocate after the rename.
  std::swap(journal_, other->journal_);
  std::swap(structures_, other->structures_);
  std::swap(counters_, other->counters_);
  damage_ = DamageRecord();
  lookup_.Reset();
  loaded_ = true;
  other->loaded_ = false;  // its destructor must not touch the file now ours
}

}  // namespace kesh::native
