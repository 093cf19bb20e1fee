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
//   Reader         every read beside a writer: fetch, count, the walk in
//                  file order (reader.h, read_file.h)
//   Splitter       bucket splits and directory growth (split.h)
//   Batch          the changes of an open batch, kept for its commit (batch.h)
//
// and lays a new file out (layout.h), opens an existing one (recovery.h),
// and copies itself compactly into a new file (reorganize.cc).
//
// Reads follow the reading protocol (docs/concurrency.md), whatever the
// handle, so that other threads of a writer's handle may read while one
// thread changes; changes take the handle's mutex. Every change is built as one journal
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
// Invariants between changes (of a writer's handle; a reader's in-memory
// header is only a copy for the inspection view): the in-memory header equals the file's; the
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
#include <mutex>
#include <string>
#include <vector>

#include "common/crc32c.h"
#include "common/file_location.h"
#include "common/status.h"
#include "native/batch.h"
#include "native/change.h"
#include "native/copy.h"
#include "native/free_space.h"
#include "native/header.h"
#include "native/journal.h"
#include "native/layout.h"
#include "native/lookup.h"
#include "native/read_file.h"
#include "native/reader.h"
#include "native/record.h"
#include "native/shared_area.h"
#include "native/split.h"
#include "native/storage.h"
#include "native/structure_index.h"

namespace kesh::native {

struct OpenOptions {
  enum class Kind { kRead, kCreate, kNew } kind = Kind::kCreate;
  bool sync = false;
  uint32_t block_size = 0;  // 0: the default
  uint32_t unit_size = 0;   // bytes; 0: the default (32); a new file only
  int mode = 0664;
  // A writer's open when another writer holds the file: fail at once
  // (false), or wait up to wait_ms milliseconds (-1: for ever).
  bool wait = false;
  int wait_ms = -1;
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
  // The content of KEY, handed to sink inside the read (Reader::Fetch).
  Status Fetch(const char *key, uint32_t key_size, Reader::Sink sink, void *ctx, bool *found) {
    return reader_.Fetch(key, key_size, sink, ctx, found);
  }
  Status Delete(const char *key, uint32_t key_size, bool *found);
  // The first key of the walk, or *found false when there is none.
  Status First(std::string *key, bool *found) { return reader_.First(key, found); }
  Status First(Reader::Sink sink, void *ctx, bool *found) { return reader_.First(sink, ctx, found); }
  Status Next(const char *key, uint32_t key_size, Reader::Sink sink, void *ctx, bool *found) {
    return reader_.Next(key, key_size, sink, ctx, found);
  }
  // The key after KEY in the walk; *found false at the end.
  Status Next(const char *key, uint32_t key_size, std::string *next, bool *found) {
    return reader_.Next(key, key_size, next, found);
  }
  // Every record in walk order until visit(key, key_size, data, data_size)
  // returns false (*stopped then). The bytes are copies: the visit may
  // change the database through this handle.
  template <typename Visit>
  Status ForEach(Visit visit, bool *stopped, bool with_data = true) {
    return reader_.ForEach(visit, stopped, with_data);
  }
  Status Count(uint64_t *count) { return reader_.Count(count); }
  // Told how a reorganize's copy goes (reorganize.cc): call(arg, done,
  // total) before the first record is copied, after every `every` records
  // and once all are; a nonzero answer stops the reorganize before the copy
  // replaces the file.
  struct ReorganizeProgress {
    int (*call)(void *arg, uint64_t done, uint64_t total) = nullptr;
    void *arg = nullptr;
    uint64_t every = 0;
  };
  // *stopped (when given) says whether progress stopped it: Ok then, and
  // the file as it was.
  Status Reorganize(const ReorganizeProgress *progress = nullptr, bool *stopped = nullptr);
  // A consistent image of the file as it stood at one instant, written to
  // a new file at path beside any writer (copy.h; copy.cc).
  Status Copy(const std::string &path, bool replace, CopyStats *stats = nullptr);
  Status SetCacheSize(int rows) {
    std::lock_guard<std::mutex> lock(mutex_);
    return lookup_.ResizeMemo(rows);
  }

  // Batches (batch.h): from BeginBatch to CommitBatch the handle's stores
  // and deletes are the batch's, seen by this handle's reads and by no
  // other handle until CommitBatch returns; AbortBatch, or closing the
  // handle, drops them. A failed CommitBatch drops them too and leaves the
  // file as before the batch. While a batch is open, every read of this
  // handle (from any thread) takes mutex_ and reads the batch's view
  // (Reader::SetView): the view's writes are not marked, so only the
  // mutex keeps a read from meeting one half done.
  Status BeginBatch();
  Status CommitBatch();
  Status AbortBatch();
  // Makes the bucket of directory entry `entry` current; when that fails,
  // no bucket is current.
  Status SelectBucket(uint32_t entry);
  // A read-only handle's in-memory header is read again from the file (a
  // consistent copy), for the inspection view; a writer's is its own.
  Status RefreshView();
  // After an exception (an allocation failure) escaped one of the calls
  // above: forgets the change it was building, as a refused change is
  // forgotten. Exceptions come only from allocations made before a record
  // is sealed, so the file's committed state is untouched.
  void AbandonChange() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    change_.Abort();
    if (committing_) DropBatch();
  }

  // For the structure check and the examination module.
  const Header &header() const { return header_; }
  // The bytes the examination reads: a read-only handle on a file whose
  // writer was killed in a change reads the overlay (reader.h).
  const char *base() const;
  uint64_t file_size() const { return storage_.size(); }
  uint64_t mapped_limit() const;
  const DamageRecord &damage() const { return damage_; }
  const Journal &journal() const { return journal_; }
  const Lookup &lookup() const { return lookup_; }
  bool writable() const { return writable_; }

 private:
  Database() = default;

  Status OpenFile(const std::string &path, const OpenOptions &options);
  Status OpenReader(const std::string &path);
  Status Load();
  // A ReadFile for the file storage_ holds now, published.
  void PublishFile(std::unique_ptr<ReadFile> file);
  std::unique_ptr<ReadFile> MakeReadFile(bool ours) const;
  void FillReadFile(ReadFile *file, bool ours) const;
  // A read-only handle whose file was renamed over by a reorganize: the
  // file the name leads to now (Reader::Handle::reopen; under mutex_).
  Status Reopen();
  // The checks of a read-only open that need a file no writer is changing.
  Status CheckQuiescent();
  Status CheckWritable() const;
  // At the start of a change (under mutex_): a copier that asked holds the
  // writer here, between changes, for at most kMaxCopyHoldMs (copy.h).
  void YieldToCopy() {
    if (counters_.CopyAsked()) counters_.HoldForCopy(storage_.file().fd());
  }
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
  // Made under mutex_ by a store or delete: when it returns, the view of
  // an open batch is published anew, whatever the change did to it (a
  // split may have changed it before a refusal).
  struct BatchViewUpdate {
    Database *db;
    ~BatchViewUpdate() {
      if (db->batch_.open()) db->UpdateBatchView();
    }
  };
  // Closes the batch and forgets it: the view's pages dropped, the
  // in-memory state read back from the file.
  void DropBatch() noexcept;
  // The batch's view as this handle's reads see it (batch_view_): its
  // mapping, size and a number that changes with every change of the
  // batch (a walk's position in it holds until the next one).
  void UpdateBatchView();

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
  Status BuildCompactCopy(Database *fresh, const ReorganizeProgress *progress, bool *stopped);
  void TakeFileFrom(Database *other);

  FileLocation location_;  // where the file was opened; writable handles only
  bool writable_ = false;
  bool loaded_ = false;  // the header was read and checked (or laid out)
  bool committing_ = false;  // inside CommitBatch
  uint64_t unit_limit_ = kUnitLimit - 1;
  Crc32cFunctions crc_ = Crc32cFor();

  // Changes, a reader's reopen, the overlay and damage records.
  std::mutex mutex_;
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
  Reader reader_{Reader::Handle{&mutex_, &lookup_, &damage_, crc_, [this] { return Reopen(); }}};
  // Every file this handle read through, the current one last: a thread
  // may still read an old one (reorganize), so they stay until close, as
  // do the files (with their mappings) they belong to.
  std::vector<std::unique_ptr<ReadFile>> read_files_;
  std::vector<std::unique_ptr<Database>> retired_;
  std::vector<std::unique_ptr<Storage>> retired_storage_;
  // The file as an open batch shows it (the private view, read as an
  // overlay: no counters), made at the first batch.
  std::unique_ptr<ReadFile> batch_view_;
  Splitter splitter_{&storage_, &header_, &structures_, &free_, &change_, &lookup_};
};

}  // namespace kesh::native

#endif  // KESH_NATIVE_DATABASE_H
