// Database: one open native kesh file (docs/format.md).
//
// The whole addressable range of the file is mapped once. Reads go straight
// to the mapping; every change is built as one journal record (see
// journal.h), sealed, flushed in sync mode, and then applied in place, so a
// kill at any instant leaves the last sealed record to be applied again at
// the next open. Record bytes are written, before the record is sealed, to
// space that is free in the committed state, and space freed by a change is
// reused only by later changes; the one exception, a replace by a record of
// the same size, journals the new bytes as an after-image of the old
// record's, so they reach it only once sealed, like any structure's.
//
// Invariants between calls: the in-memory header and avail table equal the
// file's; the structure index names exactly the file's directory, buckets
// and avail blocks; every bucket reachable from the directory was either
// checked since it was last read or is unchanged since we wrote it; no
// journal record is being built.
#ifndef KESH_NATIVE_DATABASE_H
#define KESH_NATIVE_DATABASE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <kesh/view.h>

#include "common/file.h"
#include "common/file_location.h"
#include "common/mapping.h"
#include "common/status.h"
#include "native/bucket.h"
#include "native/bucket_cache.h"
#include "native/header.h"
#include "native/journal.h"
#include "native/record.h"
#include "native/structure_index.h"

namespace kesh::native {

struct OpenOptions {
  enum class Kind { kRead, kCreate, kNew } kind = Kind::kCreate;
  bool sync = false;
  uint32_t block_size = 0;  // 0: the default
  int mode = 0664;
};

class Database {
 public:
  // When damage refuses the open and `damage` is not null, *damage tells
  // where it was first seen.
  static Status Open(const std::string &path, const OpenOptions &options,
                     std::unique_ptr<Database> *out, DamageRecord *damage = nullptr);
  ~Database();
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;

  // *existed is set when the key was stored already; with replace false the
  // database is then unchanged.
  Status Store(const char *key, uint32_t key_size, const char *data, uint32_t data_size,
               bool replace, bool *existed);
  // *found false when the key is not stored; out points into the mapping
  // and stays valid until the next change.
  Status Fetch(const char *key, uint32_t key_size, RecordRef *out, bool *found);
  Status Delete(const char *key, uint32_t key_size, bool *found);
  // The first record of the walk, or *found false when there is none.
  Status First(RecordRef *out, bool *found);
  // The record after KEY in the walk; *found false at the end or when KEY
  // is not stored.
  Status Next(const char *key, uint32_t key_size, RecordRef *out, bool *found);
  Status Reorganize();
  Status SetCacheSize(int rows);
  // Makes the bucket of directory entry `entry` current; when that fails,
  // no bucket is current.
  Status SelectBucket(uint32_t entry);
  // After an exception (an allocation failure) escaped one of the calls
  // above: forgets the change it was building, as a refused change is
  // forgotten. Exceptions come only from allocations made before a record
  // is sealed, so the file's committed state is untouched.
  void AbandonChange() noexcept {
    try {
      AbortChange();
    } catch (...) {
      failed_ = true;  // the free-space table could not be read back
    }
  }

  bool writable() const { return writable_; }
  const Header &header() const { return hdr_; }
  const std::vector<AvailEntry> &avail() const { return avail_; }
  const char *base() const { return base_; }
  uint64_t file_size() const { return file_size_; }
  const DamageRecord &damage() const { return damage_; }
  const BucketCache &cache() const { return cache_; }
  const Journal &journal() const { return journal_; }
  int current_entry() const { return cur_entry_; }
  uint32_t current_bucket() const { return cur_bucket_; }
  int current_cache_row() const { return cur_cache_row_; }

 private:
  Database() = default;

  struct Location {
    uint32_t entry = 0;     // directory entry
    uint32_t bucket = 0;    // bucket address
    uint32_t slot = 0;      // row of the key, or the first unused row
    bool found = false;
    RecordRef record;       // when found
  };

  // Opening.
  Status OpenFile(const std::string &path, const OpenOptions &options);
  Status MapAndLoad();
  Status InitNew(uint32_t block_size, uint32_t bucket_size, uint32_t dir_bits);
  static bool UnfinishedLayout(int fd, uint64_t size);
  Status CheckDirectory();
  Status CheckAvailChain();
  Status CheckHeaderAvail();
  Status ProtectReadOnly();

  // Reading.
  Status LoadBucket(uint32_t entry, uint32_t *addr, bool need_head);
  Status Locate(const char *key, uint32_t key_size, uint32_t hash, Location *loc,
                bool for_change);
  Status ScanFrom(uint32_t entry, uint32_t row, RecordRef *out, bool *found);
  char *bucket_ptr(uint32_t addr) const { return base_ + addr; }

  // Changing: BeginChange, then journal puts and direct writes to free
  // space, then CommitChange (or AbortChange on failure).
  Status CheckWritable() const;
  void BeginChange();
  Status CommitChange();
  Status FailChange(Status why, bool sealed);
  Status Checkpoint();
  void AbortChange();
  Status Change(Status built);  // commits if built is ok, else aborts
  void PutBucketHead(uint32_t bucket, const BucketHead &bh);
  void PutRow(uint32_t bucket, uint32_t slot, Row r);
  Status GrowFile(uint64_t end);
  Status WriteRecord(uint32_t bucket, BucketHead *bh, const char *key, uint32_t key_size,
                     const char *data, uint32_t data_size, uint32_t *addr);
  Status Insert(const Location &loc, uint32_t hash, const char *key, uint32_t key_size,
                const char *data, uint32_t data_size);
  Status Replace(const Location &loc, const char *key, uint32_t key_size, const char *data,
                 uint32_t data_size);
  Status Remove(const Location &loc);
  Status SplitForInsert(const Location &loc, uint32_t hash, bool *split);
  Status SplitBucket(uint32_t entry, uint32_t addr);
  Status DoubleDirectory();
  Status WriteDirectoryRun(uint32_t first, uint32_t count, uint32_t lo, uint32_t hi);

  // Free space (free_space.cc).
  Status AllocateRecord(uint32_t bucket, BucketHead *bh, uint32_t size, uint32_t *addr);
  Status AllocateBlock(uint32_t size, uint32_t *addr);
  Status AllocateBlockAtEnd(uint32_t size, uint32_t *addr);
  Status AllocateAtEnd(uint32_t size, uint32_t *addr);
  Status TakeFromTable(AvailEntry *table, uint32_t *count, uint32_t size, uint64_t table_offset,
                       bool header_table, uint32_t *addr, bool *taken);
  Status CheckFreeExtent(const AvailEntry &e, uint64_t where);
  Status FreeExtent(BucketHead *bh, uint32_t addr, uint32_t size);
  Status AddToHeaderAvail(AvailEntry e);
  Status SpillAvail();
  Status RefillAvail();
  void MarkAvailDirty(uint32_t slot);
  void MarkAvailAllDirty();

  // Reorganize (reorganize.cc).
  Status BuildCompactCopy(int fd, Database *fresh);
  void TakeFileFrom(Database *other);

  std::string path_;
  File file_;
  FileLocation location_;  // where the file was opened; writable handles only
  Mapping map_;
  char *base_ = nullptr;
  uint64_t file_size_ = 0;  // bytes the file has (>= next_block)
  bool writable_ = false;
  bool sync_ = false;
  bool failed_ = false;
  bool loaded_ = false;  // the header was read and checked (or laid out)
  int mode_ = 0664;

  Header hdr_;
  std::vector<AvailEntry> avail_;  // header avail table, avail_count entries
  std::vector<uint32_t> avail_dirty_;
  // The header extent the last record was cut from (next fit); any index,
  // checked before use.
  uint32_t header_cursor_ = 0;
  uint32_t last_taken_ = 0;
  // A record size that found no fit in the header table's window since the
  // table last changed (UINT32_MAX: none). Only ever a hint: acting on a
  // stale one would allocate at the end instead, never wrongly.
  uint32_t header_miss_size_ = UINT32_MAX;
  bool avail_all_dirty_ = false;
  Journal journal_;
  StructureIndex structures_;
  DamageRecord damage_;
  BucketCache cache_;
  uint64_t changes_ = 0;

  int cur_entry_ = -1;
  uint32_t cur_bucket_ = 0;
  int cur_cache_row_ = -1;

  // Walk cursor: where the record last returned by First/Next sits.
  bool walk_valid_ = false;
  uint64_t walk_changes_ = 0;
  uint32_t walk_entry_ = 0;
  uint32_t walk_row_ = 0;
  uint32_t walk_ahead_ = 0;     // last row of walk_entry_'s bucket prefetched
  uint32_t walk_key_at_ = 0;    // where the key returned last lies in the file
  uint32_t walk_key_size_ = 0;

  std::vector<char> scratch_;  // bucket images built by a split
};

}  // namespace kesh::native

#endif  // KESH_NATIVE_DATABASE_H
