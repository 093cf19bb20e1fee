#include "twofile/twofile_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/lock.h"
#include "common/open_file.h"
#include "twofile/twofile_hash.h"

namespace kesh::twofile {

namespace {

// True when the key of pair `first` appears again later on the page. No
// writer puts a key on a page twice; a change that removed only one copy
// would bring the other, older content back to life.
bool HeldTwice(const Page &page, std::string_view key, int first) {
  for (int i = first + 1; i < PairCount(page); i++)
    if (KeyAt(page, i) == key) return true;
  return false;
}

}  // namespace

TwofileDb::~TwofileDb() { (void)Close(); }

Status TwofileDb::Open(const std::string &name, int flags, int mode) {
  bool writable = (flags & O_ACCMODE) != O_RDONLY;
  // Emptying a database through a handle that may not change it: refused
  // rather than done behind the reader's back.
  if ((flags & O_TRUNC) && !writable) return Status(KESH_ERR_BAD_ARG, EINVAL);

  // O_TRUNC is left to after the lock, so that an open that loses the
  // lock race cannot empty somebody else's database.
  OpenRequest request;
  request.writable = writable;
  request.create = !(flags & O_CREAT)  ? OpenRequest::Create::kNo
                   : (flags & O_EXCL) ? OpenRequest::Create::kExclusive
                                      : OpenRequest::Create::kIfMissing;
  request.mode = mode;
  const std::string pag_path = name + ".pag";
  const std::string dir_path = name + ".dir";
  bool made_pag = false, made_dir = false;
  // NAME.dir first, then NAME.pag, which carries the lock: a missing or
  // unopenable file is reported before a lock held elsewhere.
  Status s = OpenFile(dir_path, request, &dir_, &made_dir);
  if (s.ok()) {
    request.lock = writable ? LockKind::kExclusive : LockKind::kShared;
    s = OpenFile(pag_path, request, &pag_, &made_pag);
    // Another handle holds the database: a NAME.dir we just made is theirs
    // now, not ours to take back.
    if (s.code() == KESH_ERR_LOCKED) made_dir = false;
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
  uint64_t pag_size = 0, dir_size = 0;
  if (s.ok()) s = pag_.Size(&pag_size);
  if (s.ok()) s = dir_.Size(&dir_size);
  if (!s.ok()) {
    // Leave no half-made pair behind.
    pag_.Close();
    dir_.Close();
    if (made_pag) ::unlink(pag_path.c_str());
    if (made_dir) ::unlink(dir_path.c_str());
    return s;
  }
  read_only_ = !writable;
  failed_ = false;
  pages_.Reset(&pag_, pag_size);
  splits_.Reset(&dir_, dir_size, &damage_);
  ForgetPageInHand();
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
  pages_.Reset(nullptr, 0);
  splits_.Reset(nullptr, 0);
  UnlockFile(pag_.fd());
  pag_.Close();
  dir_.Close();
  ForgetPageInHand();
  cursor_ = Cursor();
  return s;
}

void TwofileDb::ForgetPageInHand() {
  hand_.valid = false;
  hand_.hashed = false;
}

Status TwofileDb::CheckWritable() const {
  if (read_only_) return Status(KESH_ERR_READ_ONLY, EPERM);
  if (failed_) return Status(KESH_ERR_FAILED, EIO);
  return Status::Ok();
}

Status TwofileDb::LoadPage(const Location &where) {
  if (hand_.Holds(where.page)) return Status::Ok();
  ForgetPageInHand();
  if (pages_.PastEnd(where.page)) {
    // Only an unsplit root may lie past the end (a new database): every
    // split writes both of its pages before it sets its bit. An empty
    // NAME.pag is an empty database whatever the bitmap says: what a
    // truncating open leaves when it stops before emptying NAME.dir.
    if (where.depth > 0 && pages_.size() != 0)
      return Damaged(&damage_, "split bitmap reaches a page past the end of the .pag",
                     PageOffset(where.page));
    ClearPage(&hand_.page);
  } else {
    KESH_RETURN_IF_ERROR(pages_.Read(where.page, &hand_.page, &damage_));
  }
  hand_.valid = true;
  hand_.number = where.page;
  return Status::Ok();
}

Status TwofileDb::WritePage(uint64_t number, const Page &page) {
  Status s = pag_.WriteAt(PageOffset(number), page.bytes, kPageSize);
  if (!s.ok()) {
    // The page may hold part of the write: the copy in hand cannot be
    // trusted, nor what the walk found of the file's extents.
    ForgetPageInHand();
    pages_.WriteFailed();
    return s;
  }
  pages_.Wrote(number);
  hand_.page = page;
  hand_.hashed = false;
  hand_.number = number;
  hand_.valid = true;
  return Status::Ok();
}

bool TwofileDb::CursorStillHolds(std::string_view key) {
  return cursor_.valid && cursor_.generation == splits_.generation() &&
         hand_.Holds(cursor_.page) && cursor_.pair < PairCount(hand_.page) &&
         cursor_.key == key && KeyAt(hand_.page, cursor_.pair) == key;
}

Status TwofileDb::Fetch(std::string_view key, std::string *content, bool *found) {
  *found = false;
  // The key the walk just returned (what a converter fetches next): its
  // pair is on the page in hand, where the walk found it at home.
  if (CursorStillHolds(key)) {
    content->assign(ContentAt(hand_.page, cursor_.pair));
    *found = true;
    return Status::Ok();
  }
  Location where;
  KESH_RETURN_IF_ERROR(splits_.Find(Hash(key.data(), key.size()), &where));
  KESH_RETURN_IF_ERROR(LoadPage(where));
  int pair = FindPair(hand_.page, key);
  if (pair < 0) return Status::Ok();
  content->assign(ContentAt(hand_.page, pair));
  *found = true;
  return Status::Ok();
}

Status TwofileDb::Store(std::string_view key, std::string_view content, StoreMode mode,
                        bool *existed) {
  *existed = false;
  KESH_RETURN_IF_ERROR(CheckWritable());
  if (key.size() + content.size() > kMaxPair) return Status(KESH_ERR_DATA_SIZE, EINVAL);
  if (pages_.size() == 0 && splits_.size() != 0) {
    // A bitmap over an empty NAME.pag (a truncating open that stopped half
    // way, or a NAME.pag lost) steers nothing a reader sees, but it would
    // send this store to a deep page and leave the pages between it and
    // the root past the end: the first store empties it.
    KESH_RETURN_IF_ERROR(dir_.Truncate(0));
    splits_.Reset(&dir_, 0, &damage_);
  }
  uint32_t hash = Hash(key.data(), key.size());
  Location where;
  KESH_RETURN_IF_ERROR(splits_.Find(hash, &where));
  KESH_RETURN_IF_ERROR(LoadPage(where));
  int old_pair = FindPair(hand_.page, key);
  if (old_pair >= 0 && mode == StoreMode::kInsert) {
    *existed = true;
    return Status::Ok();
  }
  if (old_pair >= 0 && HeldTwice(hand_.page, key, old_pair))
    return Damaged(&damage_, "page holds a key twice", PageOffset(where.page));
  // A replaced pair goes to the end of its page, where the other programs
  // of the two-file form put it, even when the new content has the old
  // size.
  Page work = hand_.page;
  if (old_pair >= 0) RemovePair(&work, old_pair);
  if (PairFits(work, key.size(), content.size())) {
    PutPair(&work, key, content);
    return WritePage(where.page, work);
  }
  const Page original = hand_.page;
  return PlannedSplitStore(where, original, old_pair, key, content, hash);
}

// A store that needs splits. The splits are first worked out in memory,
// with the old pair (if any) gone, as deep as the form allows: nodes below
// kSplitLimit, so at most 31 splits from the root, leaves at most 31 hash
// bits deep. When no number of them makes room, the store is refused and
// no byte changes. (The other programs of the two-file form stop after 10
// splits, keep them in the files and drop the old content; a retry there
// adds 10 more, so they too store what needs more, in the end.)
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
  int pair = FindPair(hand_.page, key);
  if (pair < 0) return Status::Ok();
  if (HeldTwice(hand_.page, key, pair))
    return Damaged(&damage_, "page holds a key twice", PageOffset(where.page));
  Page work = hand_.page;
  RemovePair(&work, pair);
  KESH_RETURN_IF_ERROR(WritePage(where.page, work));
  *found = true;
  return Status::Ok();
}

Status TwofileDb::EnterLeafPage(const Location &leaf) {
  KESH_RETURN_IF_ERROR(LoadPage(leaf));
  if (hand_.hashed) return Status::Ok();
  HashKeys(hand_.page, hand_.hashes);
  // Yielding both copies would give the key twice, and which content is
  // the key's cannot be told.
  if (HoldsAKeyTwice(hand_.page, hand_.hashes))
    return Damaged(&damage_, "page holds a key twice", PageOffset(leaf.page));
  hand_.hashed = true;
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
  if (PairCount(hand_.page) == 0) return Status::Ok();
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
  if (s.ok() && !pages_.PastEnd(where.page)) return Status::Ok();
  if (s.ok()) s = Damaged(&damage_, "page holds a pair whose key leads past the end of the .pag",
                          PageOffset(page));
  if (s.code() != KESH_ERR_DAMAGED) return s;
  walk_met_damage_ = true;
  return Status::Ok();
}

Status TwofileDb::Advance(uint64_t page, int pair, std::string *key, bool *found) {
  *found = false;
  // A partial last page counts, so that the walk meets its damage.
  const uint64_t pages = pages_.pages();
  for (; page < pages; page++, pair = 0) {
    if (pair == 0) {
      // Pages never written are holes; a tree grown deep by clustered keys
      // may leave terabytes of them, which the walk skips at once.
      uint64_t data = pages_.NextData(page);
      if (data != page) {
        // Past the hole (the loop's step adds the 1 back); UINT64_MAX,
        // no data after it, ends the walk.
        if (data >= pages) break;
        page = data - 1;
        continue;
      }
      // An empty page yields nothing, whatever the bitmap says of it: its
      // item count is read before the lookup. A page whose count cannot be
      // read here is left to LoadPage, which reports why.
      if (!hand_.Holds(page) && pages_.Empty(page)) continue;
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
    for (; pair < PairCount(hand_.page); pair++) {
      if ((hand_.hashes[pair] & mask) != page) {
        // Lookups never see such a pair, nor does the walk.
        KESH_RETURN_IF_ERROR(CheckPairElsewhere(page, hand_.hashes[pair]));
        continue;
      }
      std::string_view k = KeyAt(hand_.page, pair);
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
  int count = PairCount(hand_.page);
  int pair = cursor_.pair;
  if (pair < count && KeyAt(hand_.page, pair) == cursor_.key) {
    pair++;
  } else {
    int at = FindPair(hand_.page, cursor_.key);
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
  int pair = FindPair(hand_.page, after);
  if (pair < 0) return Status::Ok();
  return Advance(where.page, pair + 1, key, found);
}

}  // namespace kesh::twofile
