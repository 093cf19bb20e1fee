// Database: one open native kesh file (docs/format.md). It orchestrates
// the parts that each own one concern:
//
//   Storage        the file, its mapping, growth and flushes (storage.h)
//   Journal        the redo ring and its recovery (journal.h)
//   ChangeCounters the shared area's counters, the marked apply (shared_area.h)
//   StructureIndex where the directory and the buckets lie (structure_index.h)
//   FreeSpace      the bins of free extents and allocation (free_space.h)
//   Change         the change being built, its commit and abort (change.h)
//   Lookup         a key's row, the current bucket, the memo (lookup.h)
//   Walk           the walk of every record in file order (walk.h)
//   Splitter       bucket splits and directory growth (split.h)
//   Batch          the changes of an open batch, kept for its commit (batch.h)
//
// and lays a new file out (layout.h), opens an existing one (recovery.h),
// and copies itself compactly into a new file (reorganize.cc).
//
// Reads go straight to the mapping; every change is built as one journal
// record, sealed, flushed in sync mode, and then applied in place, so a
// kill at any instant leaves the last sealed record to be applied again at
// the next open. A new extent's bytes are written, before the record is
// sealed, to space that is free in the committed state (all but its first
// unit and a boundary tag it covers, which the record carries), and space
// freed by a change is reused only by later changes (change.h). A record
// stays where it was first stored while its key is stored: a replace that
// fits writes over it through the journal, one that does not leaves a
// forward there (record.h).
//
// Invariants between calls: the in-memory header equals the file's; the
// data area is a sequence of extents from its start to next block; the
// structure index names exactly the file's directory and buckets; every
// bucket reachable from the directory was either checked since it was
// last read or is unchanged since we wrote it; no change is being built.
// While a batch is open, "the file's" reads as "the batch's private view
// of the file" (storage.h) in all of these.
#ifndef KESH_NATIVE_DATABASE_H
#define KESH_NATIVE_DATABASE_H

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/crc32c.h"
#include "common/file_location.h"
#include "common/status.h"
#include "native/batch.h"
#include "native/change.h"
#include "native/free_space.h"
#include "native/header.h"
#include "native/journal.h"
#include "native/layout.h"
#include "native/lookup.h"
#include "native/record.h"
#include "native/shared_area.h"
#include "native/split.h"
#include "native/storage.h"
#include "native/structure_index.h"
#include "native/walk.h"

namespace kesh::native {

struct OpenOptions {
  enum class Kind { kRead, kCreate, kNew } kind = Kind::kCreate;
  bool sync = false;
  uint32_t block_size = 0;  // 0: the default
  uint32_t unit_size = 0;   // bytes; 0: the default (32); a new file only
  int mode = 0664;
  // For tests only, never set by the public interface: the largest next
  // block (in units) this handle lets the file reach (0: the format's), and
  // the portable checksum even where the CPU has the instruction.
  uint64_t unit_limit = 0;
  bool portable_checksum = false;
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
  Status First(RecordRef *out, bool *found) { return walk_.First(out, found); }
  // The record after KEY in the walk; *found false at the end or when KEY
  // is not stored.
  Status Next(const char *key, uint32_t key_size, RecordRef *out, bool *found) {
    return walk_.Next(key, key_size, out, found);
  }
  // Every record in walk order until visit(const RecordRef &) returns
  // false (*stopped then). Records point into the mapping, which a change
  // would rewrite under the walk: while it runs, every change through this
  // handle is refused with KESH_ERR_BAD_ARG.
  template <typename Visit>
  Status ForEach(Visit visit, bool *stopped) {
    struct Walking {
      int &n;
      explicit Walking(int &count) : n(count) { ++n; }
      ~Walking() { --n; }
    } walking(walking_);
    return walk_.ForEach(visit, stopped);
  }
  uint64_t Count() const { return header_.record_count; }
  Status Reorganize();

  // Batches (batch.h): from BeginBatch to CommitBatch the handle's stores
  // and deletes are the batch's, seen by this handle's reads and by no
  // other handle until CommitBatch returns; AbortBatch, or closing the
  // handle, drops them. A failed CommitBatch drops them too and leaves the
  // file as before the batch.
  Status BeginBatch();
  Status CommitBatch();
  Status AbortBatch();
  bool in_batch() const { return batch_.open(); }
  Status SetCacheSize(int rows) { return lookup_.ResizeMemo(rows); }
  // Makes the bucket of directory entry `entry` current; when that fails,
  // no bucket is current.
  Status SelectBucket(uint32_t entry) { return lookup_.Select(entry); }
  // After an exception (an allocation failure) escaped one of the calls
  // above: forgets the change it was building, as a refused change is
  // forgotten. Exceptions come only from allocations made before a record
  // is sealed, so the file's committed state is untouched.
  void AbandonChange() noexcept {
    change_.Abort();
    if (committing_) DropBatch();
  }

  // For the structure check and the examination module.
  const Header &header() const { return header_; }
  const char *base() const { return storage_.base(); }
  uint64_t file_size() const { return storage_.size(); }
  uint64_t mapped_limit() const { return std::min(storage_.size(), storage_.reserved()); }
  const DamageRecord &damage() const { return damage_; }
  const Journal &journal() const { return journal_; }
  const Lookup &lookup() const { return lookup_; }
  bool writable() const { return writable_; }

 private:
  Database() = default;

  Status OpenFile(const std::string &path, const OpenOptions &options);
  Status Load();
  Status CheckWritable() const;
  void AttachCounters();
  // A store or delete of `bytes` of key and content: refused past a
  // batch's bound.
  Status CheckBatchRoom(uint64_t bytes) const {
    if (batch_.open() && !batch_.Admits(bytes)) return Status(KESH_ERR_BATCH_FULL);
    return Status::Ok();
  }
  Status Counted(Status st, uint64_t bytes) {
    if (st.ok() && batch_.open()) batch_.Count(bytes);
    return st;
  }
  // Closes the batch and forgets it: the view's pages dropped, the
  // in-memory state read back from the file.
  void DropBatch() noexcept;

  // The changes of a store and a delete, each one change.
  Status Insert(const Location &loc, uint32_t hash, const char *key, uint32_t key_size,
                const char *data, uint32_t data_size);
  Status Replace(const Location &loc, const char *key, uint32_t key_size, const char *data,
                 uint32_t data_size);
  Status Remove(const Location &loc);
  // Writes a record (a moved one with its origin) to space allocated for
  // it; *unit is where it went.
  Status WriteRecord(const char *key, uint32_t key_size, const char *data, uint32_t data_size,
                     bool moved, uint32_t origin, uint32_t *unit);
  // The units of the forward at `origin` that names the moved record at
  // `unit`.
  Status ForwardOf(uint32_t origin, uint32_t unit, uint32_t *units);

  // Reorganize (reorganize.cc).
  Status BuildCompactCopy(Database *fresh);
  void TakeFileFrom(Database *other);

  FileLocation location_;  // where the file was opened; writable handles only
  bool writable_ = false;
  bool loaded_ = false;  // the header was read and checked (or laid out)
  int walking_ = 0;      // ForEach calls running
  bool committing_ = false;  // inside CommitBatch
  uint64_t unit_limit_ = kUnitLimit - 1;
  Crc32cFunctions crc_ = Crc32cFor();

  Storage storage_;
  Header header_;
  DamageRecord damage_;
  StructureIndex structures_;
  Journal journal_;
  ChangeCounters counters_;
  FreeSpace free_{&storage_, &header_, &structures_, &damage_};
  Change change_{&storage_, &header_, &journal_, &free_, &structures_, &counters_};
  Batch batch_;
  Lookup lookup_{&storage_, &header_, &damage_};
  Walk walk_{&lookup_, &storage_, &header_, &damage_};
  Splitter splitter_{&storage_, &header_, &structures_, &free_, &change_, &lookup_};
};

}  // namespace kesh::native

#endif  // KESH_NATIVE_DATABASE_H
