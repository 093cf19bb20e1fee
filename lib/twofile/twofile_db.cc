#include "twofile/twofile_db.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>

#include "common/coding.h"
#include "common/lock.h"
#include "twofile/guarded_copy.h"
#include "twofile/twofile_hash.h"

namespace kesh::twofile {

namespace {

// Opens one of the two files with the caller's open(2) flags. O_TRUNC is
// left out: the caller truncates once it holds the lock, so an open that
// loses the lock race cannot empty somebody else's database. *created tells
// whether this call made the file.
Status OpenOne(const std::string &path, int flags, int mode, File *file, bool *created) {
  *created = false;
  int access = (flags & O_ACCMODE) == O_RDONLY ? O_RDONLY : O_RDWR;
  if ((flags & O_CREAT) && (flags & O_EXCL)) {
    KESH_RETURN_IF_ERROR(File::Open(path, access | O_CREAT | O_EXCL, mode, file));
    *created = true;
    return Status::Ok();
  }
  Status s = File::Open(path, access, 0, file);
  if (s.ok() || !(flags & O_CREAT) || s.sys_errno() != ENOENT) return s;
  s = File::Open(path, access | O_CREAT | O_EXCL, mode, file);
  if (s.ok()) {
    *created = true;
    return s;
  }
  // Made by somebody else between the two opens: use theirs.
  if (s.sys_errno() == EEXIST) return File::Open(path, access, 0, file);
  return s;
}

inline uint64_t PageOffset(uint64_t number) { return number * kPageSize; }

// True when the key of pair `first` appears again later on the page. No
// writer puts a key on a page twice; a change that removed only one copy
// would bring the other, older content back to life.
bool HeldTwice(const Page &page, std::string_view key, int first) {
  for (int i = first + 1; i < PairCount(page); i++)
    if (KeyAt(page, i) == key) return true;
  return false;
}

// The smallest mapping made: growing a small database remaps rarely.
constexpr uint64_t kMinMapLength = uint64_t{1} << 20;

bool page_mapping_enabled = true;

}  // namespace

void SetPageMappingForTesting(bool enabled) { page_mapping_enabled = enabled; }

TwofileDb::~TwofileDb() { (void)Close(); }

Status TwofileDb::Open(const std::string &name, int flags, int mode) {
  bool writable = (flags & O_ACCMODE) != O_RDONLY;
  // Emptying a database through a handle that may not change it: refused
  // rather than done behind the reader's back.
  if ((flags & O_TRUNC) && !writable) return Status(KESH_ERR_BAD_ARG, EINVAL);

  const std::string pag_path = name + ".pag";
  const std::string dir_path = name + ".dir";
  bool made_pag = false, made_dir = false;
  Status s = OpenOne(pag_path, flags, mode, &pag_, &made_pag);
  if (s.ok()) s = OpenOne(dir_path, flags, mode, &dir_, &made_dir);
  if (s.ok()) {
    s = LockFile(pag_.fd(), writable ? LockKind::kExclusive : LockKind::kShared);
    // Somebody holds files we just made: they are theirs now, not ours to
    // take back.
    if (!s.ok()) made_pag = made_dir = false;
  }
  if (s.ok() && (flags & O_TRUNC)) {
    // NAME.pag first: once it is empty the database is, whatever NAME.dir
    // still says (an empty NAME.pag holds no record for any bitmap to
    // reach, and readers take every page past its end as empty), so an
    // open that fails before NAME.dir is emptied leaves the empty database
    // that was asked for. The other order would leave the old pages behind
    // an empty bitmap: page 0's records visible, the others hidden.
    s = pag_.Truncate(0);
    if (s.ok()) s = dir_.Truncate(0);
  }
  uint64_t dir_size = 0;
  if (s.ok()) s = pag_.Size(&pag_size_);
  if (s.ok()) s = dir_.Size(&dir_size);
  if (!s.ok()) {
    // Leave no half-made pair behind.
    pag_.Close();
    dir_.Close();
    if (made_pag) ::unlink(pag_path.c_str());
    if (made_dir) ::unlink(dir_path.c_str());
    return s;
  }
  // Lookups read pages (and bitmap blocks) in no order, so the kernel
  // should read only what is asked for: its read-ahead would otherwise
  // fill the page cache with the holes around each page of a sparse file.
  // Walks ask for what lies ahead of them (DataExtents). Advice only:
  // a refusal changes nothing but speed.
  (void)::posix_fadvise(pag_.fd(), 0, 0, POSIX_FADV_RANDOM);
  (void)::posix_fadvise(dir_.fd(), 0, 0, POSIX_FADV_RANDOM);
  read_only_ = !writable;
  failed_ = false;
  splits_.Reset(&dir_, dir_size, page_mapping_enabled, &damage_);
  Unmap();
  map_refused_ = !page_mapping_enabled;
  ForgetPages();
  cursor_ = Cursor();
  return Status::Ok();
}

Status TwofileDb::Close() {
  if (!pag_.is_open()) return Status::Ok();
  Status s;
  if (!read_only_ && !failed_) {
    s = pag_.SyncData();
    Status d = dir_.SyncData();
    if (s.ok()) s = d;
  }
  Unmap();
  splits_.Reset(nullptr, 0);
  UnlockFile(pag_.fd());
  pag_.Close();
  dir_.Close();
  ForgetPages();
  cursor_ = Cursor();
  return s;
}

bool TwofileDb::MapCovers(uint64_t offset) {
  const uint64_t end = offset + kPageSize;
  if (end > pag_size_) return false;
  if (end <= map_length_) return true;
  if (map_refused_) return false;
  Unmap();
  // Page numbers stay below 2^32, so the length stays below 2^42.
  const uint64_t length = std::bit_ceil(std::max(pag_size_, kMinMapLength));
  void *p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, pag_.fd(), 0);
  if (p == MAP_FAILED) {
    map_refused_ = true;
    return false;
  }
  // Faults in the mapping read only the page they touch, as the file's
  // random-access advice does for pread (see Open).
  (void)::madvise(p, length, MADV_RANDOM);
  map_ = static_cast<const char *>(p);
  map_length_ = length;
  return true;
}

void TwofileDb::Unmap() {
  if (map_ != nullptr) ::munmap(const_cast<char *>(map_), map_length_);
  map_ = nullptr;
  map_length_ = 0;
}

void TwofileDb::ForgetPages() {
  cache_valid_ = false;
  cache_hashed_ = false;
  window_pages_ = 0;
  extents_.Reset(pag_.fd());
  if (recent_number_ != nullptr)
    for (uint64_t i = 0; i < kRecentPages; i++) recent_number_[i] = UINT64_MAX;
}

Status TwofileDb::CheckWritable() const {
  if (read_only_) return Status(KESH_ERR_READ_ONLY, EPERM);
  if (failed_) return Status(KESH_ERR_FAILED, EIO);
  return Status::Ok();
}

Status TwofileDb::LoadPage(const Location &where) {
  if (cache_valid_ && cache_number_ == where.page) return Status::Ok();
  cache_valid_ = false;
  cache_hashed_ = false;
  uint64_t offset = PageOffset(where.page);
  const uint64_t slot = where.page % kRecentPages;
  if (offset >= pag_size_) {
    // Only an unsplit root may lie past the end (a new database): every
    // split writes both of its pages before it sets its bit. An empty
    // NAME.pag is an empty database whatever the bitmap says: what a
    // truncating open leaves when it stops before emptying NAME.dir.
    if (where.depth > 0 && pag_size_ != 0)
      return Damaged(&damage_, "split bitmap reaches a page past the end of the .pag", offset);
    ClearPage(&cache_);
  } else if (MapCovers(offset)) {
    if (!GuardedCopy(&cache_, map_ + offset, kPageSize))
      return Damaged(&damage_,
                     "page of the .pag unreadable: the file was cut short while open, or the "
                     "disk failed",
                     offset);
  } else if (const Page *in_window = WindowPage(where.page)) {
    cache_ = *in_window;
  } else if (recent_number_ != nullptr && recent_number_[slot] == where.page) {
    // Checked when it came in.
    cache_ = recent_[slot];
    cache_valid_ = true;
    cache_number_ = where.page;
    return Status::Ok();
  } else {
    size_t got;
    KESH_RETURN_IF_ERROR(pag_.ReadAt(offset, cache_.bytes, kPageSize, &got));
    if (got < kPageSize) return Damaged(&damage_, "last page of the .pag is cut short", offset + got);
    KESH_RETURN_IF_ERROR(CheckPage(cache_, &damage_, offset));
    if (recent_ == nullptr) {
      // Both or neither: the cache is in use once recent_ is set.
      auto numbers = std::make_unique<uint64_t[]>(kRecentPages);
      for (uint64_t i = 0; i < kRecentPages; i++) numbers[i] = UINT64_MAX;
      recent_ = std::make_unique<Page[]>(kRecentPages);
      recent_number_ = std::move(numbers);
    }
    recent_[slot] = cache_;
    recent_number_[slot] = where.page;
    cache_valid_ = true;
    cache_number_ = where.page;
    return Status::Ok();
  }
  KESH_RETURN_IF_ERROR(CheckPage(cache_, &damage_, offset));
  cache_valid_ = true;
  cache_number_ = where.page;
  return Status::Ok();
}

Status TwofileDb::WritePage(uint64_t number, const Page &page) {
  uint64_t offset = PageOffset(number);
  Status s = pag_.WriteAt(offset, page.bytes, kPageSize);
  if (!s.ok()) {
    // The page may hold part of the write: no copy of it can be trusted.
    ForgetPages();
    return s;
  }
  if (pag_size_ < offset + kPageSize) pag_size_ = offset + kPageSize;
  cache_ = page;
  cache_hashed_ = false;
  cache_number_ = number;
  cache_valid_ = true;
  if (recent_number_ != nullptr) {
    recent_[number % kRecentPages] = page;
    recent_number_[number % kRecentPages] = number;
  }
  if (Page *in_window = const_cast<Page *>(WindowPage(number))) *in_window = page;
  extents_.Wrote(number);
  return Status::Ok();
}

bool TwofileDb::CursorStillHolds(std::string_view key) {
  return cursor_.valid && cursor_.generation == splits_.generation() && cache_valid_ &&
         cache_number_ == cursor_.page && cursor_.pair < PairCount(cache_) &&
         cursor_.key == key && KeyAt(cache_, cursor_.pair) == key;
}

Status TwofileDb::Fetch(std::string_view key, std::string *content, bool *found) {
  *found = false;
  // The key the walk just returned (what a converter fetches next): its
  // pair is on the page in hand, where the walk found it at home.
  if (CursorStillHolds(key)) {
    content->assign(ContentAt(cache_, cursor_.pair));
    *found = true;
    return Status::Ok();
  }
  Location where;
  KESH_RETURN_IF_ERROR(splits_.Find(Hash(key.data(), key.size()), &where));
  KESH_RETURN_IF_ERROR(LoadPage(where));
  int pair = FindPair(cache_, key);
  if (pair < 0) return Status::Ok();
  content->assign(ContentAt(cache_, pair));
  *found = true;
  return Status::Ok();
}

Status TwofileDb::Store(std::string_view key, std::string_view content, StoreMode mode,
                        bool *existed) {
  *existed = false;
  KESH_RETURN_IF_ERROR(CheckWritable());
  if (key.size() + content.size() > kMaxPair) return Status(KESH_ERR_DATA_SIZE, EINVAL);
  if (pag_size_ == 0 && splits_.size() != 0) {
    // A bitmap over an empty NAME.pag (a truncating open that stopped half
    // way, or a NAME.pag lost) steers nothing a reader sees, but it would
    // send this store to a deep page and leave the pages between it and
    // the root past the end: the first store empties it.
    KESH_RETURN_IF_ERROR(dir_.Truncate(0));
    splits_.Reset(&dir_, 0, page_mapping_enabled, &damage_);
  }
  uint32_t hash = Hash(key.data(), key.size());
  Location where;
  KESH_RETURN_IF_ERROR(splits_.Find(hash, &where));
  KESH_RETURN_IF_ERROR(LoadPage(where));
  int old_pair = FindPair(cache_, key);
  if (old_pair >= 0 && mode == StoreMode::kInsert) {
    *existed = true;
    return Status::Ok();
  }
  if (old_pair >= 0 && HeldTwice(cache_, key, old_pair))
    return Damaged(&damage_, "page holds a key twice", PageOffset(where.page));
  // A replaced pair goes to the end of its page, as the other writer puts
  // it, even when the new content has the old size.
  Page work = cache_;
  if (old_pair >= 0) RemovePair(&work, old_pair);
  if (PairFits(work, key.size(), content.size())) {
    PutPair(&work, key, content);
    return WritePage(where.page, work);
  }
  const Page original = cache_;
  return PlannedSplitStore(where, original, old_pair, key, content, hash);
}

// A store that needs splits. The splits are first worked out in memory,
// with the old pair (if any) gone, as deep as the form allows: nodes below
// kSplitLimit, so at most 31 splits from the root, leaves at most 31 hash
// bits deep. When no number of them makes room, the store is refused and
// no byte changes. (The other writer stops after 10 splits, keeps them in
// the files and drops the old content; a retry there adds 10 more, so it
// too stores what needs more, in the end.)
//
// Then each split of page p at depth d (node b) is written in this order:
//   1. the new page p | 2^d with the pairs that move (unreachable so far:
//      bit b is clear, lookups still go to p, which holds everything);
//   2. the .dir block with bit b set (the moved keys now lead to the new
//      page, which has them; p still holds stale copies, which lookups
//      never reach and walks skip);
//   3. page p with the pairs that stay.
// A kill between any two writes leaves every stored pair where its key
// leads. The pages carry the old pair until the last split, whose page on
// the key's side gets the new pair instead: the change takes effect at one
// write.
Status TwofileDb::PlannedSplitStore(const Location &where, const Page &original, int old_pair,
                                    std::string_view key, std::string_view content,
                                    uint32_t hash) {
  Page sim = original, stay, move;
  if (old_pair >= 0) RemovePair(&sim, old_pair);
  uint64_t node = where.node;
  int depth = where.depth;
  int splits = 0;
  bool fits = false;
  while (node < kSplitLimit) {
    // Setting bit `node` makes its children's bits count. They are clear in
    // every file a writer made; a set one would send lookups below pages
    // this split never wrote, so such a bitmap is damage.
    for (uint64_t child : {2 * node + 1, 2 * node + 2}) {
      bool set;
      KESH_RETURN_IF_ERROR(splits_.IsSet(child, &set));
      if (set)
        return Damaged(&damage_, "split bitmap has a bit set below an unsplit page", child / 8);
    }
    SplitPage(sim, depth, &stay, &move);
    bool key_moves = (hash >> depth) & 1;
    sim = key_moves ? move : stay;
    node = 2 * node + (key_moves ? 2 : 1);
    depth++;
    splits++;
    if (PairFits(sim, key.size(), content.size())) {
      fits = true;
      break;
    }
  }
  if (!fits) return Status(KESH_ERR_HASH_CLUSTER, EINVAL);

  Page current = original;
  uint64_t page = where.page;
  node = where.node;
  depth = where.depth;
  for (int step = 1; step <= splits; step++) {
    SplitPage(current, depth, &stay, &move);
    bool key_moves = (hash >> depth) & 1;
    Page &key_side = key_moves ? move : stay;
    if (step == splits) {
      int old = FindPair(key_side, key);
      if (old >= 0) RemovePair(&key_side, old);
      PutPair(&key_side, key, content);
    }
    uint64_t new_page = page | (uint64_t{1} << depth);
    // A failure at the first write of a step leaves the files as the
    // previous step made them, consistent and as memory has them; later
    // failures leave them consistent but unknown to memory.
    KESH_RETURN_IF_ERROR(WritePage(new_page, move));
    Status s = splits_.Set(node);
    if (s.ok()) s = WritePage(page, stay);
    if (!s.ok()) {
      failed_ = true;
      return s;
    }
    current = key_side;
    if (key_moves) page = new_page;
    node = 2 * node + (key_moves ? 2 : 1);
    depth++;
  }
  return Status::Ok();
}

Status TwofileDb::Delete(std::string_view key, bool *found) {
  *found = false;
  KESH_RETURN_IF_ERROR(CheckWritable());
  Location where;
  KESH_RETURN_IF_ERROR(splits_.Find(Hash(key.data(), key.size()), &where));
  KESH_RETURN_IF_ERROR(LoadPage(where));
  int pair = FindPair(cache_, key);
  if (pair < 0) return Status::Ok();
  if (HeldTwice(cache_, key, pair))
    return Damaged(&damage_, "page holds a key twice", PageOffset(where.page));
  Page work = cache_;
  RemovePair(&work, pair);
  KESH_RETURN_IF_ERROR(WritePage(where.page, work));
  *found = true;
  return Status::Ok();
}

Status TwofileDb::FillWindow(uint64_t number) {
  window_pages_ = 0;
  uint64_t pages = std::min(kWindowPages, pag_size_ / kPageSize - number);
  const uint64_t extent_end = extents_.ExtentEnd(number);
  if (extent_end != UINT64_MAX) pages = std::min(pages, extent_end - number);
  if (pages == 0) return Status::Ok();
  if (window_ == nullptr) window_ = std::make_unique<Page[]>(kWindowPages);
  size_t got;
  KESH_RETURN_IF_ERROR(pag_.ReadAt(PageOffset(number), window_.get(), pages * kPageSize, &got));
  window_first_ = number;
  window_pages_ = got / kPageSize;
  return Status::Ok();
}

Status TwofileDb::EnterLeafPage(const Location &leaf) {
  KESH_RETURN_IF_ERROR(LoadPage(leaf));
  if (cache_hashed_) return Status::Ok();
  HashKeys(cache_, cache_hashes_);
  // Yielding both copies would give the key twice, and which content is
  // the key's cannot be told.
  if (HoldsAKeyTwice(cache_, cache_hashes_))
    return Damaged(&damage_, "page holds a key twice", PageOffset(leaf.page));
  cache_hashed_ = true;
  return Status::Ok();
}

// The only page with pairs that a writer leaves outside the tree is the
// new page of a split that a kill stopped before it set its bit: page
// leaf | 2^depth, whose pairs were copies of pairs on the leaf. Any other
// page with pairs lies below bits that NAME.dir does not have (it was cut
// short, emptied or made anew): its pairs are hidden from every lookup.
Status TwofileDb::CheckUnreachedPage(uint64_t page, const Location &leaf) {
  if (page == (leaf.page | (uint64_t{1} << leaf.depth))) return Status::Ok();
  // The page's own number as the place to load it from: it lies inside the
  // file, so the depth does not matter.
  KESH_RETURN_IF_ERROR(LoadPage(Location{page, 0, 0}));
  if (PairCount(cache_) == 0) return Status::Ok();
  return Damaged(&damage_, "page holds pairs that no lookup reaches: the .dir lacks their bits",
                 PageOffset(page));
}

// A pair on a leaf page whose key leads to another page is the stale copy
// that a split stopped after it set its bit leaves behind; its key leads
// to the split's new page, which was written first and holds the pair. A
// key that leads past the end of NAME.pag has no such page: the pair is
// hidden by bits that NAME.dir should not have.
Status TwofileDb::CheckPairElsewhere(uint64_t page, uint32_t hash) {
  Location where;
  Status s = splits_.Find(hash, &where);
  if (s.ok() && PageOffset(where.page) < pag_size_) return Status::Ok();
  if (s.ok()) s = Damaged(&damage_, "page holds a pair whose key leads past the end of the .pag",
                          PageOffset(page));
  if (s.code() != KESH_ERR_DAMAGED) return s;
  walk_met_damage_ = true;
  return Status::Ok();
}

Status TwofileDb::Advance(uint64_t page, int pair, std::string *key, bool *found) {
  *found = false;
  // A partial last page counts, so that the walk meets its damage.
  const uint64_t pages = (pag_size_ + kPageSize - 1) / kPageSize;
  const uint64_t whole_pages = pag_size_ / kPageSize;
  for (; page < pages; page++, pair = 0) {
    if (pair == 0) {
      // Pages never written are holes; a tree grown deep by clustered keys
      // may leave terabytes of them, which the walk skips at once.
      uint64_t data = extents_.Next(page);
      if (data != page) {
        // Past the hole (the loop's step adds the 1 back); UINT64_MAX,
        // no data after it, ends the walk.
        if (data >= pages) break;
        page = data - 1;
        continue;
      }
      if (!(cache_valid_ && cache_number_ == page)) {
        // An empty page yields nothing, whatever the bitmap says of it: its
        // item count is read before the lookup. A page whose count cannot
        // be read here is left to LoadPage, which reports why.
        char count[2];
        bool empty = false;
        if (MapCovers(PageOffset(page))) {
          empty = GuardedCopy(count, map_ + PageOffset(page), 2) && DecodeU16(count) == 0;
        } else {
          if (WindowPage(page) == nullptr && page < whole_pages)
            KESH_RETURN_IF_ERROR(FillWindow(page));
          const Page *ahead = WindowPage(page);
          empty = ahead != nullptr && DecodeU16(ahead->bytes) == 0;
        }
        if (empty) continue;
      }
    }
    Location leaf;
    Status s = splits_.Find(page, &leaf);
    if (s.ok()) s = leaf.page == page ? EnterLeafPage(leaf) : CheckUnreachedPage(page, leaf);
    if (!s.ok()) {
      // Damage costs the walk this page's pairs and nothing more.
      if (s.code() != KESH_ERR_DAMAGED) return s;
      walk_met_damage_ = true;
      continue;
    }
    if (leaf.page != page) continue;
    // A key leads to this page exactly when its hash agrees with the page
    // number in the leaf's depth bits: its lookup then takes the page's own
    // path down to this unsplit leaf.
    const uint64_t mask = (uint64_t{1} << leaf.depth) - 1;
    for (; pair < PairCount(cache_); pair++) {
      if ((cache_hashes_[pair] & mask) != page) {
        // Lookups never see such a pair, nor does the walk.
        KESH_RETURN_IF_ERROR(CheckPairElsewhere(page, cache_hashes_[pair]));
        continue;
      }
      std::string_view k = KeyAt(cache_, pair);
      // Each assign either happens whole or throws with its string
      // unchanged; the cursor moves only once both have happened.
      key->assign(k);
      cursor_.key.assign(k);
      cursor_.valid = true;
      cursor_.page = page;
      cursor_.pair = pair;
      cursor_.leaf = leaf;
      cursor_.generation = splits_.generation();
      *found = true;
      return Status::Ok();
    }
  }
  cursor_.valid = false;
  return Status::Ok();
}

Status TwofileDb::First(std::string *key, bool *found) {
  cursor_.valid = false;
  walk_met_damage_ = false;
  return Advance(0, 0, key, found);
}

Status TwofileDb::Next(std::string *key, bool *found) {
  *found = false;
  if (!cursor_.valid) return Status::Ok();
  Location leaf = cursor_.leaf;
  if (cursor_.generation != splits_.generation())
    KESH_RETURN_IF_ERROR(splits_.Find(cursor_.page, &leaf));
  if (leaf.page != cursor_.page) return Advance(cursor_.page + 1, 0, key, found);
  KESH_RETURN_IF_ERROR(LoadPage(leaf));
  // Pick up after the key returned last, wherever changes since then have
  // moved it on its page; if it was deleted, the pairs after it moved up
  // into its place.
  int count = PairCount(cache_);
  int pair = cursor_.pair;
  if (pair < count && KeyAt(cache_, pair) == cursor_.key) {
    pair++;
  } else {
    int at = FindPair(cache_, cursor_.key);
    if (at >= 0) pair = at + 1;
  }
  return Advance(cursor_.page, pair, key, found);
}

Status TwofileDb::NextAfter(std::string_view after, std::string *key, bool *found) {
  *found = false;
  // The key the walk returned last, still in its place: go on from there.
  if (CursorStillHolds(after)) return Advance(cursor_.page, cursor_.pair + 1, key, found);
  // The key must still be stored: a deleted key has no successor. Its page
  // is usually the one in memory (the walk just read it), so this costs a
  // hash and a scan of one page.
  Location where;
  KESH_RETURN_IF_ERROR(splits_.Find(Hash(after.data(), after.size()), &where));
  KESH_RETURN_IF_ERROR(LoadPage(where));
  int pair = FindPair(cache_, after);
  if (pair < 0) return Status::Ok();
  return Advance(where.page, pair + 1, key, found);
}

}  // namespace kesh::twofile
