// TwofileDb: one open database in the two-file form, NAME.pag (pages) and
// NAME.dir (split bitmap). docs/format-twofile.md is the reference.
//
// Every change is in both files (pwrite) before the call returns. Locking:
// an exclusive flock on NAME.pag for a writer, a shared one for a reader,
// never waited for. While the lock is held nobody else changes the files,
// so the handle keeps what it read of them: the split bitmap and the page in
// hand. Pages are read through a read-only shared mapping of NAME.pag
// (GuardedCopy turns a truncation by another process into damage, not a
// crash), which sees our own pwrites at once. Where the mapping cannot be
// made, pread takes its place, with a small cache of recently used pages
// and, for walks, a window of consecutive pages read with one pread, both
// updated by our own writes. Memory of our own: the page in hand, at most
// kRecentPages + kWindowPages pages (288 KiB) on the pread path, allocated
// on first use, and the bitmap blocks (SplitMap). The mapping's pages are
// the file's, in the page cache.
#ifndef KESH_TWOFILE_TWOFILE_DB_H
#define KESH_TWOFILE_TWOFILE_DB_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/file.h"
#include "common/status.h"
#include "twofile/data_extents.h"
#include "twofile/page.h"
#include "twofile/split_map.h"

namespace kesh::twofile {

// Pages kept by the recent-page cache (direct-mapped by page number).
constexpr uint64_t kRecentPages = 256;
// Pages a walk reads with one pread (32 KiB), never across a hole. Larger
// windows measured slower: the copy then no longer stays in the processor's
// cache until the walk reads it.
constexpr uint64_t kWindowPages = 32;

enum class StoreMode { kInsert, kReplace };

// Test-only: whether handles opened from now on read NAME.pag through a
// mapping (the default) or only with pread.
void SetPageMappingForTesting(bool enabled);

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
  // the end. The key is copied into *key. A damaged page costs the walk
  // its own pairs only: the walk notes it (walk_met_damage) and goes on
  // with the next page. Other failures (a read error) end it.
  Status First(std::string *key, bool *found);
  // The key after the one the walk returned last.
  Status Next(std::string *key, bool *found);
  // The key after `after` in walk order; *found false when `after` is
  // absent or last. `after` may point into *key: it is read before *key is
  // written.
  Status NextAfter(std::string_view after, std::string *key, bool *found);

  // True when the walk begun by the last First passed over damage: a page
  // that fails its check or holds a key twice, or pairs that no lookup
  // reaches because NAME.dir lacks the bits that lead to them. The walk
  // yielded none of those pairs.
  bool walk_met_damage() const { return walk_met_damage_; }

  bool read_only() const { return read_only_; }
  int pag_fd() const { return pag_.fd(); }
  int dir_fd() const { return dir_.fd(); }
  const DamageRecord &damage() const { return damage_; }

 private:
  // Brings page `number` into cache_ (if not there) and checks it: from the
  // walk window, the recent-page cache, or one pread.
  Status LoadPage(const Location &where);
  Status WritePage(uint64_t number, const Page &page);
  Status CheckWritable() const;
  // Walks on from pair `pair` of page `page` to the next pair that lives
  // where its key leads. The cursor moves to it only when the key is
  // returned, and becomes invalid at the end; a failure leaves it where it
  // was, so that the walk can be taken up again.
  Status Advance(uint64_t page, int pair, std::string *key, bool *found);
  // Brings the leaf page the walk is on into the page in hand and, once
  // per page in hand, hashes its keys into cache_hashes_; a key held twice
  // is damage.
  Status EnterLeafPage(const Location &leaf);
  // A page that the bitmap does not lead to (`leaf` is where its number
  // leads): damage when it holds pairs and is not what an interrupted
  // split leaves.
  Status CheckUnreachedPage(uint64_t page, const Location &leaf);
  // A pair on leaf page `page` whose key (of hash `hash`) leads elsewhere:
  // notes damage when that is past the end of NAME.pag.
  Status CheckPairElsewhere(uint64_t page, uint32_t hash);

  // Reads the window starting at page `number`: up to kWindowPages whole
  // pages, not past the data extent known to hold it nor the end of the
  // file.
  Status FillWindow(uint64_t number);
  // The window's copy of a page, or null. Its bytes are not yet checked.
  const Page *WindowPage(uint64_t number) const {
    return number - window_first_ < window_pages_ ? &window_[number - window_first_] : nullptr;
  }
  // Memory forgets every page copy (after Open, or a failed write).
  void ForgetPages();
  // True when the mapping covers the whole page at `offset`, which lies
  // below the end of the file; maps or grows the mapping if needed.
  bool MapCovers(uint64_t offset);
  void Unmap();
  // The cursor's key, still at its place on the page in hand.
  bool CursorStillHolds(std::string_view key);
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

  // The page in hand: the last page read or written, checked.
  bool cache_valid_ = false;
  uint64_t cache_number_ = 0;
  Page cache_;
  // While cache_hashed_: the key hashes of the page in hand, in pair
  // order, and no key held twice (EnterLeafPage). Cleared whenever the
  // page in hand changes.
  bool cache_hashed_ = false;
  uint32_t cache_hashes_[kMaxPairs];

  // Recently used pages, each checked; slot i holds a page whose number is
  // i modulo kRecentPages, or is empty (recent_number_ = UINT64_MAX).
  std::unique_ptr<Page[]> recent_;
  std::unique_ptr<uint64_t[]> recent_number_;

  // Pages [window_first_, window_first_ + window_pages_) as last read for a
  // walk, kept equal to the file by WritePage.
  std::unique_ptr<Page[]> window_;
  uint64_t window_first_ = 0;
  uint64_t window_pages_ = 0;

  // NAME.pag mapped read-only over [0, map_length_), a power of two at
  // least as large as the file when it was made; only bytes below
  // pag_size_ are read, each through GuardedCopy. map_refused_ after a
  // failed mmap: the handle then reads with pread.
  const char *map_ = nullptr;
  uint64_t map_length_ = 0;
  bool map_refused_ = false;

  // Where the data of NAME.pag lies ahead of the walk, and its read-ahead.
  DataExtents extents_;

  bool walk_met_damage_ = false;

  // The walk position: the pair at `pair` on `page` was returned last, as
  // `key`; valid only after First or a successful Next. While the split
  // bitmap's generation is still `generation`, `leaf` is still the page's
  // leaf and the key still leads to `page`.
  struct Cursor {
    bool valid = false;
    uint64_t page = 0;
    int pair = 0;
    std::string key;
    Location leaf;
    uint64_t generation = 0;
  } cursor_;
};

}  // namespace kesh::twofile

#endif  // KESH_TWOFILE_TWOFILE_DB_H
