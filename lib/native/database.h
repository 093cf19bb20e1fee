// Database: one open native kesh file (docs/format.md). It orchestrates
// the parts that each own one concern:
//
//   Storage        the file, its mapping, growth and flushes (storage.h)
//   Journal        the redo ring and its recovery (journal.h)
//   StructureIndex where the live structures lie (structure_index.h)
//   FreeSpace      the header's avail table and allocation (free_space.h)
//   Change         the change being built, its commit and abort (change.h)
//   Lookup         a key's row, the current bucket, the memo (lookup.h)
//   Walk           the walk of every record (walk.h)
//   Splitter       bucket splits and directory growth (split.h)
//
// and lays a new file out (layout.h), opens an existing one (recovery.h),
// and copies itself compactly into a new file (reorganize.cc).
//
// Reads go straight to the mapping; every change is built as one journal
// record, sealed, flushed in sync mode, and then applied in place, so a
// kill at any instant leaves the last sealed record to be applied again at
// the next open. Record bytes are written, before the record is sealed, to
// space that is free in the committed state, and space freed by a change is
// reused only by later changes (change.h); the one exception, a replace by
// a record of the same size, journals the new bytes as an after-image of
// the old record's, so they reach it only once sealed, like any
// structure's.
//
// Invariants between calls: the in-memory header and avail table equal the
// file's; the structure index names exactly the file's directory, buckets
// and avail blocks; every bucket reachable from the directory was either
// checked since it was last read or is unchanged since we wrote it; no
// change is being built.
#ifndef KESH_NATIVE_DATABASE_H
#define KESH_NATIVE_DATABASE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/file_location.h"
#include "common/status.h"
#include "native/change.h"
#include "native/free_space.h"
#include "native/header.h"
#include "native/journal.h"
#include "native/layout.h"
#include "native/lookup.h"
#include "native/record.h"
#include "native/split.h"
#include "native/storage.h"
#include "native/structure_index.h"
#include "native/walk.h"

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
  Status First(RecordRef *out, bool *found) { return walk_.First(change_.committed(), out, found); }
  // The record after KEY in the walk; *found false at the end or when KEY
  // is not stored.
  Status Next(const char *key, uint32_t key_size, RecordRef *out, bool *found) {
    return walk_.Next(key, key_size, change_.committed(), out, found);
  }
  Status Reorganize();
  Status SetCacheSize(int rows) { return lookup_.ResizeMemo(rows); }
  // Makes the bucket of directory entry `entry` current; when that fails,
  // no bucket is current.
  Status SelectBucket(uint32_t entry) { return lookup_.Select(entry); }
  // After an exception (an allocation failure) escaped one of the calls
  // above: forgets the change it was building, as a refused change is
  // forgotten. Exceptions come only from allocations made before a record
  // is sealed, so the file's committed state is untouched.
  void AbandonChange() noexcept {
    try {
      change_.Abort();
    } catch (...) {
      change_.MarkFailed();  // the free-space table could not be read back
    }
  }

  // For the structure check and the examination module.
  const Header &header() const { return header_; }
  const std::vector<AvailEntry> &avail() const { return free_.table(); }
  const char *base() const { return storage_.base(); }
  uint64_t file_size() const { return storage_.size(); }
  const DamageRecord &damage() const { return damage_; }
  const Journal &journal() const { return journal_; }
  const Lookup &lookup() const { return lookup_; }

 private:
  Database() = default;

  Status OpenFile(const std::string &path, const OpenOptions &options);
  Status Load();
  Status CheckWritable() const;

  // The changes of a store and a delete, each one change.
  Status Insert(const Location &loc, uint32_t hash, const char *key, uint32_t key_size,
                const char *data, uint32_t data_size);
  Status Replace(const Location &loc, const char *key, uint32_t key_size, const char *data,
                 uint32_t data_size);
  Status Remove(const Location &loc);
  // Writes a record to space allocated for the bucket whose head the change
  // edits; *address is where it went.
  Status WriteRecord(uint32_t bucket, BucketHead *head, const char *key, uint32_t key_size,
                     const char *data, uint32_t data_size, uint32_t *address);

  // Reorganize (reorganize.cc).
  Status BuildCompactCopy(Database *fresh);
  void TakeFileFrom(Database *other);

  FileLocation location_;  // where the file was opened; writable handles only
  bool writable_ = false;
  bool loaded_ = false;  // the header was read and checked (or laid out)

  Storage storage_;
  Header header_;
  DamageRecord damage_;
  StructureIndex structures_;
  Journal journal_;
  FreeSpace free_{&storage_, &header_, &structures_, &damage_};
  Change change_{&storage_, &header_, &journal_, &free_, &structures_};
  Lookup lookup_{&storage_, &header_, &damage_};
  Walk walk_{&lookup_, &storage_, &header_, &damage_};
  Splitter splitter_{&storage_, &header_, &structures_, &free_, &change_, &lookup_};
};

}  // namespace kesh::native

#endif  // KESH_NATIVE_DATABASE_H
