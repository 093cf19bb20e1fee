// TwofileDb: one open database in the two-file form, NAME.pag (pages) and
// NAME.dir (split bitmap). docs/format-twofile.md is the reference.
//
// Every change is in both files (pwrite) before the call returns. Locking:
// an exclusive flock on NAME.pag for a writer, a shared one for a reader,
// never waited for. While the lock is held the other programs of the
// two-file form stay out (those that ignore the lock aside), so the handle
// keeps what it read of the files: their sizes, the page in hand and its
// key hashes. Both files are read through read-only shared mappings
// (PageReader, SplitMap), which show our own pwrites at once. Memory of our
// own is fixed: the page in hand with its hashes, and the walk's extents.
#ifndef KESH_TWOFILE_TWOFILE_DB_H
#define KESH_TWOFILE_TWOFILE_DB_H

#include <cstdint>
#include <string>
#include <string_view>

#include "common/file.h"
#include "common/status.h"
#include "twofile/page.h"
#include "twofile/page_reader.h"
#include "twofile/split_map.h"

namespace kesh::twofile {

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
  // Brings page `where.page` into the page in hand (if not there) and
  // checks it. Past the end of NAME.pag only an unsplit root may lie, and
  // reads as an empty page.
  Status LoadPage(const Location &where);
  Status WritePage(uint64_t number, const Page &page);
  Status CheckWritable() const;
  // Walks on from pair `pair` of page `page` to the next pair that lives
  // where its key leads. The cursor moves to it only when the key is
  // returned, and becomes invalid at the end; a failure leaves it where it
  // was, so that the walk can be taken up again.
  Status Advance(uint64_t page, int pair, std::string *key, bool *found);
  // Brings the leaf page the walk is on into the page in hand and, once
  // per page in hand, hashes its keys; a key held twice is damage.
  Status EnterLeafPage(const Location &leaf);
  // A page that the bitmap does not lead to (`leaf` is where its number
  // leads): damage when it holds pairs and is not what an interrupted
  // split leaves.
  Status CheckUnreachedPage(uint64_t page, const Location &leaf);
  // A pair on leaf page `page` whose key (of hash `hash`) leads elsewhere:
  // notes damage when that is past the end of NAME.pag.
  Status CheckPairElsewhere(uint64_t page, uint32_t hash);
  // The page in hand is forgotten (after Open, or a failed write).
  void ForgetPageInHand();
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
  PageReader pages_;
  SplitMap splits_;
  DamageRecord damage_;

  // The page in hand: the last page read or written, checked, as the file
  // holds it. While `hashed`: the key hashes of its pairs, in pair order,
  // and no key held twice (EnterLeafPage); cleared whenever it changes.
  struct PageInHand {
    bool valid = false;
    uint64_t number = 0;
    Page page;
    bool hashed = false;
    uint32_t hashes[kMaxPairs];
    bool Holds(uint64_t n) const { return valid && number == n; }
  } hand_;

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
