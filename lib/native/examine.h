// The examination module: what a native file and an open handle hold below
// the interface, as plain values, for the inspection view (kesh/view.h) and
// the maintenance tool. Nothing here changes a file; the values are copies,
// so that no caller depends on the engine's own types.
//
// An Examiner is a native file opened read-only for inspection: a shared
// lock, the journal applied to a private copy, and the file never written.
// The functions on an open handle's engine serve the view.
#ifndef KESH_NATIVE_EXAMINE_H
#define KESH_NATIVE_EXAMINE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace kesh::native {
class Database;
}

namespace kesh::examine {

// A free extent: its length and place in units.
struct AvailSlot {
  uint32_t size = 0;
  uint32_t address = 0;
};

// The header as the engine holds it (docs/format.md, "Header block").
// Places and lengths are in units (unit_size bytes each) but for block_size
// and dir_size (bytes: 4 per directory entry). The free space shows as the
// view has always shown an avail table: avail_size 64 (the bins), and one
// slot for each bin that is not empty, in bin order, naming its first
// extent; avail_next is 0.
struct HeaderInfo {
  uint32_t magic = 0, version = 0, block_size = 0, unit_size = 0, dir = 0, dir_size = 0,
           dir_bits = 0, bucket_size = 0, bucket_elems = 0, next_block = 0, journal = 0,
           journal_slot = 0, journal_epoch = 0, record_count = 0, avail_size = 0, avail_next = 0;
  uint64_t applied_sequence = 0;
  std::vector<AvailSlot> avail;
  uint64_t file_size = 0;  // bytes the file has
};

// One row of a bucket. An unused row has hash 0xFFFFFFFF; `readable` tells
// whether the record it points at decodes (key and data sizes, key_start).
struct RowInfo {
  uint32_t hash = 0, address = 0, key_size = 0, data_size = 0;
  char key_start[4] = {0, 0, 0, 0};  // the first bytes of the key, zero-padded
  bool readable = false;
};

// A bucket; its address is a unit. Buckets keep no free space of their
// own in this format: avail_count is 0.
struct BucketInfo {
  uint32_t address = 0, bits = 0, count = 0, avail_count = 0;
  AvailSlot avail[6];
  std::vector<RowInfo> rows;  // bucket elems rows
};

// One row of the memo of buckets read recently (the view's "cache").
struct CacheRowInfo {
  int64_t address = -1;              // -1: empty
  uint32_t data_hash = 0xFFFFFFFFu;  // of the last record read through it; all ones: none
};

// Counts and sizes of a file in bytes, from the header, the extents of
// the data area, the directory, every bucket it reaches and the sizes at
// the head of each record. avail_blocks is 0 in this format.
struct Stats {
  uint64_t records = 0;  // the header's count
  uint64_t file_bytes = 0;
  uint64_t used_bytes = 0;  // next block
  uint64_t block_size = 0;
  uint64_t dir_bits = 0, dir_entries = 0, dir_bytes = 0;
  uint64_t buckets = 0, bucket_bytes = 0, bucket_rows = 0;
  uint64_t rows_used = 0, min_rows = 0, max_rows = 0;
  uint64_t key_bytes = 0, content_bytes = 0;
  uint64_t largest_key = 0, largest_content = 0;
  uint64_t free_bytes = 0, free_extents = 0, avail_blocks = 0;
  uint64_t unreadable = 0;  // rows or tables that could not be decoded
};

// The limits of the format (docs/format.md): what a store accepts and which
// block sizes a new file may have.
struct Limits {
  uint32_t max_key_size = 0, max_content_size = 0, min_block_size = 0, max_block_size = 0;
};
Limits FormatLimits();
bool IsValidBlockSize(uint32_t block_size);

// A native file opened for inspection. Opaque: only the functions below
// look inside.
class Examiner {
 public:
  ~Examiner();
  Examiner(const Examiner &) = delete;
  Examiner &operator=(const Examiner &) = delete;

 private:
  friend native::Database &Engine(const Examiner &examiner);
  friend Status OpenExaminer(const std::string &path, std::unique_ptr<Examiner> *out,
                              DamageRecord *where);
  Examiner() = default;
  std::unique_ptr<native::Database> db_;
};

// Opens the native file at path for inspection. When the open is refused
// as damaged, *where holds the first finding with its byte offset
// (where->seen false if it could not be placed); for any other outcome
// *where is left empty.
Status OpenExaminer(const std::string &path, std::unique_ptr<Examiner> *out, DamageRecord *where);

HeaderInfo Header(const Examiner &examiner);
// progress is called after each bucket, with the rows seen so far.
Stats Gather(const Examiner &examiner, const std::function<void(uint64_t rows_seen)> &progress);
// The full structure check (native/check.h): one line per inconsistency
// appended to *problems; true when there was none.
bool CheckStructure(const Examiner &examiner, std::vector<std::string> *problems);
// Every record in the order of a walk; fn returns false to stop. A walk
// that meets damage stops there with its status, and Damage tells where.
Status ForEachRecord(const Examiner &examiner,
                     const std::function<bool(std::string_view key, std::string_view content)> &fn);
// Where damage was first seen since the open (seen false: nowhere).
DamageRecord Damage(const Examiner &examiner);
// The whole records of the journal's current epoch in the ring, as an open
// finds them (Journal::Scan): those a reader's open applied; a writer's
// open begins a new epoch, so it finds none.
Status JournalRecords(const Examiner &examiner, size_t *count);

// An open handle's engine, for the view and for tests.
HeaderInfo Header(const native::Database &db);
std::vector<uint32_t> Directory(const native::Database &db);
// The current bucket: false (and *entry -1) when none is.
bool CurrentBucket(const native::Database &db, BucketInfo *bucket, int *entry);
int CurrentEntry(const native::Database &db);
// The memo row of the current bucket: false when no bucket is current or
// the memo is not set up.
bool CurrentCacheRow(const native::Database &db, CacheRowInfo *row);
// Every row of the memo; empty before it is set up (at the first bucket read).
std::vector<CacheRowInfo> Cache(const native::Database &db);
int CacheSize(const native::Database &db);
bool CheckStructure(const native::Database &db, std::vector<std::string> *problems);
Status JournalRecords(const native::Database &db, size_t *count);

}  // namespace kesh::examine

#endif  // KESH_NATIVE_EXAMINE_H
