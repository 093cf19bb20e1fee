// TwofileDb: one open database in the two-file form, NAME.pag (pages) and
// NAME.dir (split bitmap). docs/format-twofile.md is the reference.
//
// Every change is in both files (pwrite) before the call returns. Locking:
// an exclusive flock on NAME.pag for a writer, a shared one for a reader,
// never waited for. While the lock is held nobody else changes the files,
// so the handle keeps the split bitmap and the last page read in memory.
#ifndef KESH_TWOFILE_TWOFILE_DB_H
#define KESH_TWOFILE_TWOFILE_DB_H

#include <cstdint>
#include <string>
#include <string_view>

#include "common/file.h"
#include "common/status.h"
#include "twofile/page.h"
#include "twofile/split_map.h"

namespace kesh::twofile {

// Splits one store may make before it gives up (the other writer's limit).
constexpr int kMaxSplits = 10;

enum class StoreMode { kInsert, kReplace };

class TwofileDb {
 public:
  TwofileDb() = default;
  ~TwofileDb();
  TwofileDb(const TwofileDb &) = delete;
  TwofileDb &operator=(const TwofileDb &) = delete;

  // flags are open(2) flags for both files (O_RDONLY, O_WRONLY or O_RDWR,
  // with O_CREAT, O_EXCL, O_TRUNC); mode is the creation mode.
  Status Open(const std::string &name, int flags, int mode);
  // Flushes a writable database to disk and closes both files.
  Status Close();

  // *found false when the key is absent; content is copied into *content.
  Status Fetch(std::string_view key, std::string *content, bool *found);
  // *existed true when kInsert met the key (nothing changed then).
  Status Store(std::string_view key, std::string_view content, StoreMode mode, bool *existed);
  // *found false when the key is absent (nothing changed then).
  Status Delete(std::string_view key, bool *found);

  // The walk: pages in page order, pairs in page order. *found false at
  // the end. The key is copied into *key.
  Status First(std::string *key, bool *found);
  // The key after the one the walk returned last.
  Status Next(std::string *key, bool *found);
  // The key after `after` in walk order; *found false when `after` is
  // absent or last.
  Status NextAfter(std::string_view after, std::string *key, bool *found);

  bool read_only() const { return read_only_; }
  int pag_fd() const { return pag_.fd(); }
  int dir_fd() const { return dir_.fd(); }
  const DamageRecord &damage() const { return damage_; }

 private:
  // Reads page `number` into cache_ (if not there) and checks it.
  Status LoadPage(const Location &where);
  Status WritePage(uint64_t number, const Page &page);
  Status CheckWritable() const;
  // Walks on from cursor_ to the next pair that lives where its key leads.
  Status Advance(std::string *key, bool *found);
  // The first page at or after `number` that may hold data.
  uint64_t NextDataPage(uint64_t number) const;
  Status PlannedSplitStore(const Location &where, const Page &original, int old_pair,
                           std::string_view key, std::string_view content, uint32_t hash);

  File pag_;
  File dir_;
  bool read_only_ = true;
  // Set when a write failed part way: the files are consistent but may not
  // be what memory says; the handle refuses further changes.
  bool failed_ = false;
  uint64_t pag_size_ = 0;
  SplitMap splits_;
  DamageRecord damage_;

  // The last page read or written.
  bool cache_valid_ = false;
  uint64_t cache_number_ = 0;
  Page cache_;

  // The walk position: the pair at `pair` on `page` was returned last, as
  // `key`; valid only after First or a successful Next.
  struct Cursor {
    bool valid = false;
    uint64_t page = 0;
    int pair = 0;
    std::string key;
  } cursor_;
};

}  // namespace kesh::twofile

#endif  // KESH_TWOFILE_TWOFILE_DB_H
