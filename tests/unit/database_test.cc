// The native engine through its C interface, against an in-memory model,
// plus its error paths: arguments, locks, damaged files, hostile keys,
// limits and reorganize.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <kesh/kesh.h>
#include <kesh/view.h>

#include "api/handle_engine.h"
#include "native/bucket.h"
#include "native/database.h"
#include "native/examine.h"
#include "native/extent.h"
#include "native/header.h"
#include "support/file_bytes.h"
#include "support/hostile_keys.h"
#include "support/native_handle.h"
#include "support/native_records.h"
#include "support/temp_dir.h"

namespace {

using kesh_test::D;
using kesh_test::Take;
using kesh_test::ExpectSound;

using kesh_test::PutU32At;
using kesh_test::ReadFile;
using kesh_test::U32At;
using kesh_test::WriteFile;


// Long random sequences of every kind of change, checked against a map,
// with the file reopened (and now and then reorganized) between rounds.
// A 512-byte block keeps buckets small, so splits, directory doublings and
// free-space reuse all happen many times.
TEST(Database, MatchesModelAcrossReopens) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("model.kesh");
  std::map<std::string, std::string> model;
  std::mt19937 rng(7);
  for (int round = 0; round < 8; ++round) {
    kesh_db db = kesh_open(path.c_str(), 512, round == 0 ? KESH_OPEN_NEW : KESH_OPEN_CREATE, 0664, nullptr);
    ASSERT_NE(db, nullptr) << kesh_strerror(kesh_errno);
    for (int op = 0; op < 4000; ++op) {
      std::string key = "k" + std::to_string(rng() % 3000);
      // A third of the contents have one size, so that many replaces
      // write over the record they replace.
      const size_t size = rng() % 3 == 0 ? 32 : rng() % 90;
      std::string value(size, static_cast<char>('a' + rng() % 26));
      switch (rng() % 8) {
        case 0: case 1: case 2:
          ASSERT_EQ(kesh_store(db, D(key), D(value), KESH_STORE_REPLACE), 0) << kesh_strerror(kesh_errno);
          model[key] = value;
          break;
        case 3: {
          int r = kesh_store(db, D(key), D(value), KESH_STORE_INSERT);
          ASSERT_EQ(r, model.count(key) ? 1 : 0);
          model.emplace(key, value);
          break;
        }
        case 4: case 5:
          ASSERT_EQ(kesh_delete(db, D(key)), model.erase(key) ? 0 : -1);
          break;
        default:
          ASSERT_EQ(Take(kesh_fetch(db, D(key))), model.count(key) ? model[key] : "<none>");
      }
    }
    if (round % 3 == 2) {
      ASSERT_EQ(kesh_reorganize(db), 0) << kesh_strerror(kesh_errno);
    }
    ExpectSound(db);
    EXPECT_EQ(kesh_test::WalkRecords(db), model);
    kesh_close(db);
  }
}

// The walk beside changes made between its steps: every key that stays
// stored is met exactly once, though each is replaced by a larger content
// (so its record moves and a forward stays in its place), other keys are
// deleted and many new ones inserted (so buckets split under the walk);
// no key that was never stored is met.
TEST(Database, AWalkMeetsEveryStableKeyOnceBesideChanges) {
  kesh_test::TempDir dir;
  kesh_db db = kesh_open(dir.File("walk.kesh").c_str(), 512, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_NE(db, nullptr);
  std::set<std::string> stable, ever;
  for (int i = 0; i < 3000; ++i) {
    const std::string key = "key" + std::to_string(i);
    ASSERT_EQ(kesh_store(db, D(key), D("short"), KESH_STORE_INSERT), 0);
    ever.insert(key);
    if (i % 4 != 0) stable.insert(key);
  }
  std::map<std::string, int> met;
  int step = 0;
  for (datum k = kesh_firstkey(db); k.dptr != nullptr; ++step) {
    const std::string key(k.dptr, static_cast<size_t>(k.dsize));
    ++met[key];
    if (stable.count(key)) {
      ASSERT_EQ(kesh_store(db, k, D(std::string(40 + step % 200, 'r')), KESH_STORE_REPLACE), 0);
    }
    const std::string gone = "key" + std::to_string(4 * (step % 750));
    kesh_delete(db, D(gone));  // some are gone already
    const std::string added = "new" + std::to_string(step);
    ASSERT_EQ(kesh_store(db, D(added), D(std::string(step % 90, 'n')), KESH_STORE_INSERT), 0);
    ever.insert(added);
    datum next = kesh_nextkey(db, k);
    std::free(k.dptr);
    k = next;
    ASSERT_LT(step, 100000) << "the walk does not end";
  }
  for (const std::string &key : stable) EXPECT_EQ(met[key], 1) << key;
  for (const auto &[key, n] : met) {
    EXPECT_TRUE(ever.count(key)) << "never stored: " << key;
    EXPECT_EQ(n, 1) << key;
  }
  ExpectSound(db);
  kesh_close(db);
}

// kesh_fetch_into copies at most the buffer's size and tells the content's
// size; kesh_walk hands every record over in walk order and stops when the
// visitor answers nonzero; kesh_count counts. Changes made from inside
// kesh_walk through its handle are made (the walk hands over copies), and
// the walk goes on as beside any writer: every key that stays stored is
// visited once, with its content as it was when visited.
TEST(Database, CallsThatAllocateNothing) {
  kesh_test::TempDir dir;
  kesh_db db = kesh_open(dir.File("calls.kesh").c_str(), 0, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_NE(db, nullptr);
  std::map<std::string, std::string> model;
  for (int i = 0; i < 500; ++i) {
    const std::string key = std::string("k").append(std::to_string(i));
    const std::string content(i % 70, static_cast<char>('a' + i % 26));
    ASSERT_EQ(kesh_store(db, D(key), D(content), KESH_STORE_INSERT), 0);
    model[key] = content;
  }
  EXPECT_EQ(kesh_count(db), 500);

  char buf[64];
  struct FetchCase {
    std::string key;
    int size;  // of the buffer given
    int answer, error;
  } cases[] = {
      {"k69", 64, 69, 0},  // larger than the buffer: 64 bytes copied
      {"k10", 64, 10, 0},
      {"k0", 64, 0, 0},
      {"k30", 0, 30, 0},   // no room at all: the size alone
      {"absent", 64, -1, KESH_ERR_NOT_FOUND},
      {"k1", -1, -1, KESH_ERR_BAD_ARG},
  };
  for (const FetchCase &c : cases) {
    SCOPED_TRACE(c.key);
    std::memset(buf, '?', sizeof buf);
    kesh_errno = 0;
    EXPECT_EQ(kesh_fetch_into(db, D(c.key), buf, c.size), c.answer);
    if (c.answer < 0) {
      EXPECT_EQ(kesh_errno, c.error);
      continue;
    }
    const size_t copied = static_cast<size_t>(std::min(c.answer, std::max(c.size, 0)));
    EXPECT_EQ(std::string(buf, copied), model[c.key].substr(0, copied));
    if (copied < sizeof buf) {
      EXPECT_EQ(buf[copied], '?') << "wrote past what it copied";
    }
  }

  struct Walk {
    kesh_db db;
    std::vector<std::pair<std::string, std::string>> seen;
    int stop_after = -1;
    int changed = 0;
  };
  auto visit = [](void *arg, datum key, datum content) -> int {
    auto *w = static_cast<Walk *>(arg);
    w->seen.emplace_back(std::string(key.dptr, static_cast<size_t>(key.dsize)),
                         std::string(content.dptr, static_cast<size_t>(content.dsize)));
    if (w->stop_after < 0 && w->seen.size() % 50 == 1) {
      // The key visited grows (its record moves), and one visited before
      // goes.
      const std::string grown(300, 'g');
      const bool store = kesh_store(w->db, key, D(grown), KESH_STORE_REPLACE) == 0;
      const bool del = w->seen.size() < 2 || kesh_delete(w->db, D(w->seen[w->seen.size() - 2].first)) == 0;
      w->changed += store && del;
    }
    return static_cast<int>(w->seen.size()) == w->stop_after;
  };
  std::vector<std::pair<std::string, std::string>> in_order;
  for (datum k = kesh_firstkey(db); k.dptr != nullptr;) {
    const std::string key(k.dptr, static_cast<size_t>(k.dsize));
    in_order.emplace_back(key, model[key]);
    datum next = kesh_nextkey(db, k);
    std::free(k.dptr);
    k = next;
  }
  Walk all{db, {}};
  ASSERT_EQ(kesh_walk(db, visit, &all), 0) << kesh_strerror(kesh_errno);
  EXPECT_EQ(all.changed, 10);
  EXPECT_EQ(all.seen, in_order) << "the walk's changes moved it";
  EXPECT_EQ(kesh_count(db), 491);
  Walk some{db, {}};
  some.stop_after = 7;
  EXPECT_EQ(kesh_walk(db, visit, &some), 1);
  EXPECT_EQ(some.seen.size(), 7u);
  EXPECT_EQ(kesh_walk(db, nullptr, nullptr), -1);
  EXPECT_EQ(kesh_errno, KESH_ERR_BAD_ARG);
  EXPECT_EQ(kesh_delete(db, D("k1")), 0);
  EXPECT_EQ(kesh_count(db), 490);
  ExpectSound(db);
  kesh_close(db);
}

// kesh_walk_keys visits the keys of kesh_walk in the same order and reads no
// content (every content {NULL, 0}, whatever its size); it stops when the
// visitor answers nonzero, refuses a null visitor, and goes on as beside
// any writer when the visitor changes the file through the walk's handle:
// every key that stays stored is visited once, no key twice.
TEST(Database, WalkOfKeysAlone) {
  kesh_test::TempDir dir;
  kesh_db db = kesh_open(dir.File("keys.kesh").c_str(), 0, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_NE(db, nullptr);
  for (int i = 0; i < 600; ++i) {
    // Contents from none to past a stretch's byte budget of a walk with
    // contents (8 KiB and 40 KiB ones among them).
    const size_t size = i % 97 == 0 ? 40000 : i % 31 == 0 ? 8192 : static_cast<size_t>(i % 70);
    ASSERT_EQ(kesh_store(db, D("k" + std::to_string(i)), D(std::string(size, 'c')), KESH_STORE_INSERT), 0);
  }
  struct Keys {
    kesh_db db = nullptr;
    std::vector<std::string> seen;
    bool contents_null = true;
    size_t stop_after = 0;  // 0: never
    bool change = false;
  };
  auto visit = [](void *arg, datum key, datum content) -> int {
    auto *w = static_cast<Keys *>(arg);
    w->seen.emplace_back(key.dptr, static_cast<size_t>(key.dsize));
    w->contents_null = w->contents_null && content.dptr == nullptr && content.dsize == 0;
    if (w->change && w->seen.size() % 40 == 1) {
      // The key visited moves (grows) and one not yet visited goes.
      EXPECT_EQ(kesh_store(w->db, key, D(std::string(3000, 'g')), KESH_STORE_REPLACE), 0);
      const std::string later = "k" + std::to_string((std::stoi(w->seen.back().substr(1)) + 7) % 600);
      kesh_delete(w->db, D(later));
    }
    return w->seen.size() == w->stop_after;
  };
  auto with_contents = [](void *arg, datum key, datum) -> int {
    static_cast<std::vector<std::string> *>(arg)->emplace_back(key.dptr, static_cast<size_t>(key.dsize));
    return 0;
  };
  std::vector<std::string> order;
  ASSERT_EQ(kesh_walk(db, with_contents, &order), 0);
  ASSERT_EQ(order.size(), 600u);

  Keys all;
  ASSERT_EQ(kesh_walk_keys(db, visit, &all), 0) << kesh_strerror(kesh_errno);
  EXPECT_EQ(all.seen, order);
  EXPECT_TRUE(all.contents_null) << "a content was handed over";

  Keys some;
  some.stop_after = 9;
  EXPECT_EQ(kesh_walk_keys(db, visit, &some), 1);
  EXPECT_EQ(some.seen, std::vector<std::string>(order.begin(), order.begin() + 9));
  EXPECT_EQ(kesh_walk_keys(db, nullptr, nullptr), -1);
  EXPECT_EQ(kesh_errno, KESH_ERR_BAD_ARG);

  Keys changing;
  changing.db = db;
  changing.change = true;
  ASSERT_EQ(kesh_walk_keys(db, visit, &changing), 0) << kesh_strerror(kesh_errno);
  std::vector<std::string> after;
  ASSERT_EQ(kesh_walk(db, with_contents, &after), 0);
  std::set<std::string> seen_once;
  for (const std::string &k : changing.seen) EXPECT_TRUE(seen_once.insert(k).second) << k << " twice";
  for (const std::string &k : after) {
    // The walk's changes only replaced and deleted: every key stored at
    // its end was stored throughout, so it was visited.
    EXPECT_TRUE(seen_once.count(k)) << k << " stored throughout and not visited";
  }
  ExpectSound(db);
  kesh_close(db);
}

// A replace by a content of the same size writes over the old record: the
// used file does not grow, and a walk that replaces every record as it goes
// still meets each key once.
TEST(Database, SameSizeReplaceWritesInPlace) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("inplace.kesh");
  kesh_db db = kesh_open(path.c_str(), 512, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_NE(db, nullptr);
  std::map<std::string, std::string> model;
  for (int i = 0; i < 2000; ++i) {
    std::string key = "key" + std::to_string(i), value(50, 'a');
    ASSERT_EQ(kesh_store(db, D(key), D(value), KESH_STORE_INSERT), 0);
    model[key] = value;
  }
  const int next_block = kesh_view_header(db)->next_block;
  int walked = 0;
  for (datum k = kesh_firstkey(db); k.dptr != nullptr; ++walked) {
    std::string key(k.dptr, k.dsize), value(50, static_cast<char>('b' + walked % 20));
    ASSERT_EQ(kesh_store(db, k, D(value), KESH_STORE_REPLACE), 0);
    model[key] = value;
    datum next = kesh_nextkey(db, k);
    std::free(k.dptr);
    k = next;
  }
  EXPECT_EQ(walked, 2000);
  EXPECT_EQ(kesh_view_header(db)->next_block, next_block);
  ExpectSound(db);
  kesh_close(db);
  db = kesh_open(path.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(kesh_test::WalkRecords(db), model);
  kesh_close(db);
}

TEST(Database, StoreArgumentsAndAnswers) {
  kesh_test::TempDir dir;
  kesh_db db = kesh_open(dir.File("a.kesh").c_str(), 0, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_NE(db, nullptr);
  datum null_ptr{nullptr, 3};
  EXPECT_EQ(kesh_store(db, null_ptr, D("x"), KESH_STORE_REPLACE), -1);
  EXPECT_EQ(kesh_errno, KESH_ERR_BAD_ARG);
  EXPECT_EQ(kesh_store(db, D("x"), null_ptr, KESH_STORE_REPLACE), -1);
  EXPECT_EQ(kesh_store(db, D("x"), D("1"), 7), -1);
  EXPECT_EQ(kesh_store(db, D("key"), D("one"), KESH_STORE_INSERT), 0);
  EXPECT_EQ(kesh_store(db, D("key"), D("two"), KESH_STORE_INSERT), 1);
  EXPECT_EQ(kesh_errno, KESH_ERR_EXISTS);
  EXPECT_EQ(Take(kesh_fetch(db, D("key"))), "one");
  EXPECT_EQ(kesh_store(db, D("key"), D("three"), KESH_STORE_REPLACE), 0);
  EXPECT_EQ(Take(kesh_fetch(db, D("key"))), "three");
  // Empty keys and contents are ordinary records.
  EXPECT_EQ(kesh_store(db, D(""), D(""), KESH_STORE_INSERT), 0);
  datum empty = kesh_fetch(db, D(""));
  EXPECT_NE(empty.dptr, nullptr);
  EXPECT_EQ(empty.dsize, 0);
  std::free(empty.dptr);
  // Size limits.
  std::string big_key((1u << 20) + 1, 'k');
  EXPECT_EQ(kesh_store(db, D(big_key), D("v"), KESH_STORE_REPLACE), -1);
  EXPECT_EQ(kesh_errno, KESH_ERR_KEY_SIZE);
  std::string large(1u << 20, 'k');
  EXPECT_EQ(kesh_store(db, D(large), D(large), KESH_STORE_REPLACE), 0);
  EXPECT_EQ(Take(kesh_fetch(db, D(large))), large);
  // nextkey of absent and null keys; delete of an absent key.
  EXPECT_EQ(kesh_nextkey(db, D("absent")).dptr, nullptr);
  EXPECT_EQ(kesh_nextkey(db, null_ptr).dptr, nullptr);
  EXPECT_EQ(kesh_delete(db, D("absent")), -1);
  EXPECT_EQ(kesh_errno, KESH_ERR_NOT_FOUND);
  ExpectSound(db);
  kesh_close(db);
}

TEST(Database, OpenArguments) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("o.kesh");
  struct Case {
    int block_size, flags;
    void *reserved;
    int error;
  } cases[] = {
      {100, KESH_OPEN_NEW, nullptr, KESH_ERR_BLOCK_SIZE},
      {-1, KESH_OPEN_NEW, nullptr, KESH_ERR_BLOCK_SIZE},
      {131072, KESH_OPEN_NEW, nullptr, KESH_ERR_BLOCK_SIZE},
      {0, 1, nullptr, KESH_ERR_BAD_ARG},
      {0, KESH_OPEN_NEW, &dir, KESH_ERR_BAD_ARG},
      {0, KESH_OPEN_READ, nullptr, KESH_ERR_NO_FILE},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(kesh_open(path.c_str(), c.block_size, c.flags, 0664, c.reserved), nullptr);
    EXPECT_EQ(kesh_errno, c.error) << c.block_size << " " << c.flags;
  }
  EXPECT_EQ(kesh_open(dir.File("missing/x.kesh").c_str(), 0, KESH_OPEN_CREATE, 0664, nullptr), nullptr);
  // A file that is not a database is refused and left as it was.
  const std::string text = dir.File("text.kesh");
  const std::vector<char> words = {'j', 'u', 's', 't', ' ', 't', 'e', 'x', 't', '\n'};
  WriteFile(text, words);
  EXPECT_EQ(kesh_open(text.c_str(), 0, KESH_OPEN_CREATE, 0664, nullptr), nullptr);
  EXPECT_EQ(kesh_errno, KESH_ERR_NOT_KESH);
  EXPECT_EQ(ReadFile(text), words);
  // A layout that a kill cut short (zeros, or the layout's mark in place of
  // the magic) is not a database to a reader and is laid out again by a
  // writer.
  const std::string unfinished = dir.File("unfinished.kesh");
  std::vector<char> zeros(300000, 0);
  for (uint32_t mark : {0u, 0x6B657300u}) {
    PutU32At(&zeros, 0, mark);
    WriteFile(unfinished, zeros);
    EXPECT_EQ(kesh_open(unfinished.c_str(), 0, KESH_OPEN_READ, 0664, nullptr), nullptr);
    EXPECT_EQ(kesh_errno, KESH_ERR_NOT_KESH);
    kesh_db db = kesh_open(unfinished.c_str(), 0, KESH_OPEN_CREATE, 0664, nullptr);
    ASSERT_NE(db, nullptr) << kesh_strerror(kesh_errno);
    EXPECT_EQ(kesh_store(db, D("k"), D("v"), KESH_STORE_INSERT), 0);
    kesh_close(db);
  }
  EXPECT_EQ(kesh_open(dir.path().c_str(), 0, KESH_OPEN_READ, 0664, nullptr), nullptr);

  kesh_db db = kesh_open(path.c_str(), 1024, KESH_OPEN_NEW | KESH_OPEN_SYNC, 0600, nullptr);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(kesh_view_header(db)->block_size, 1024);
  EXPECT_EQ(kesh_store(db, D("a"), D("b"), KESH_STORE_REPLACE), 0);
  int rows = 0;
  EXPECT_EQ(kesh_setopt(db, KESH_OPT_CACHESIZE, &rows, sizeof rows), -1);
  EXPECT_EQ(kesh_errno, KESH_ERR_OPTION_VALUE);
  EXPECT_EQ(kesh_setopt(db, 99, &rows, sizeof rows), -1);
  rows = 10;
  EXPECT_EQ(kesh_setopt(db, KESH_OPT_CACHESIZE, &rows, sizeof rows), 0);
  EXPECT_EQ(kesh_view_cache_size(db), 10);
  kesh_close(db);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u & ~static_cast<unsigned>(::umask(022)) & 0777);
  // An existing file keeps its block size.
  db = kesh_open(path.c_str(), 4096, KESH_OPEN_CREATE, 0664, nullptr);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(kesh_view_header(db)->block_size, 1024);
  EXPECT_EQ(Take(kesh_fetch(db, D("a"))), "b");
  kesh_close(db);
}

TEST(Database, ReadOnlyHandleRefusesChanges) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("r.kesh");
  kesh_db w = kesh_open(path.c_str(), 0, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_EQ(kesh_store(w, D("k"), D("v"), KESH_STORE_REPLACE), 0);
  kesh_close(w);
  kesh_db r = kesh_open(path.c_str(), 0, KESH_OPEN_READ, 0664, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(kesh_store(r, D("k"), D("x"), KESH_STORE_REPLACE), -1);
  EXPECT_EQ(kesh_errno, KESH_ERR_READ_ONLY);
  EXPECT_EQ(kesh_delete(r, D("k")), -1);
  EXPECT_EQ(kesh_errno, KESH_ERR_READ_ONLY);
  EXPECT_EQ(kesh_reorganize(r), -1);
  EXPECT_EQ(Take(kesh_fetch(r, D("k"))), "v");
  kesh_close(r);
}

// One writer at a time beside any number of readers, between handles of
// one process and between processes. A second writer fails at once, or
// with KESH_OPEN_WAIT waits for the first to close (up to wait_ms; 0 or -1:
// for ever); a read-only open never waits for a writer; a new database is
// refused over a file that readers map, since it would cut the file under
// them.
TEST(Database, OneWriterBesideReaders) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("l.kesh");
  kesh_db w = kesh_open(path.c_str(), 0, KESH_OPEN_CREATE, 0664, nullptr);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(kesh_store(w, D("k"), D("v"), KESH_STORE_REPLACE), 0);
  for (int kind : {KESH_OPEN_CREATE, KESH_OPEN_NEW}) {
    EXPECT_EQ(kesh_open(path.c_str(), 0, kind, 0664, nullptr), nullptr);
    EXPECT_EQ(kesh_errno, KESH_ERR_LOCKED);
  }
  kesh_db r = kesh_open(path.c_str(), 0, KESH_OPEN_READ, 0664, nullptr);
  ASSERT_NE(r, nullptr) << kesh_strerror(kesh_errno);
  EXPECT_EQ(Take(kesh_fetch(r, D("k"))), "v");
  pid_t child = ::fork();
  if (child == 0) {
    kesh_db other = kesh_open(path.c_str(), 0, KESH_OPEN_READ, 0664, nullptr);
    const bool reads = other != nullptr && Take(kesh_fetch(other, D("k"))) == "v";
    const bool refused = kesh_open(path.c_str(), 0, KESH_OPEN_CREATE, 0664, nullptr) == nullptr &&
                         kesh_errno == KESH_ERR_LOCKED;
    _exit(reads && refused ? 0 : 1);
  }
  int status;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another process could not read beside the writer, or wrote too";

  // Waiting: a bounded wait gives up, an unbounded one gets the file once
  // the writer closes.
  kesh_options o;
  kesh_options_init(&o);
  o.flags = KESH_OPEN_CREATE | KESH_OPEN_WAIT;
  o.wait_ms = 60;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kesh_open_with(path.c_str(), &o), nullptr);
  EXPECT_EQ(kesh_errno, KESH_ERR_LOCKED);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(kesh_store(w, D("k"), D("last"), KESH_STORE_REPLACE), 0);
    kesh_close(w);
  });
  o.wait_ms = 0;
  kesh_db w2 = kesh_open_with(path.c_str(), &o);
  closer.join();
  ASSERT_NE(w2, nullptr) << kesh_strerror(kesh_errno);
  EXPECT_EQ(Take(kesh_fetch(w2, D("k"))), "last");
  EXPECT_EQ(Take(kesh_fetch(r, D("k"))), "last") << "the reader did not follow the writers";
  kesh_close(w2);

  EXPECT_EQ(kesh_open(path.c_str(), 0, KESH_OPEN_NEW, 0664, nullptr), nullptr);
  EXPECT_EQ(kesh_errno, KESH_ERR_LOCKED) << "a new database over a file a reader maps";
  EXPECT_EQ(Take(kesh_fetch(r, D("k"))), "last");
  kesh_close(r);
  kesh_db fresh = kesh_open(path.c_str(), 0, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(kesh_fetch(fresh, D("k")).dptr, nullptr);
  kesh_close(fresh);

  // A wait without the flag, or a negative one but -1, is refused.
  for (int wait_ms : {5, -2}) {
    o.flags = wait_ms == 5 ? KESH_OPEN_CREATE : KESH_OPEN_CREATE | KESH_OPEN_WAIT;
    o.wait_ms = wait_ms;
    EXPECT_EQ(kesh_open_with(path.c_str(), &o), nullptr);
    EXPECT_EQ(kesh_errno, KESH_ERR_OPTION_VALUE);
  }
}

// A writer's close gives the preallocated tail back only when no reader
// maps the file: cutting it under a reader's mapping would fault the
// reader's next touch of the lost pages.
TEST(Database, TailStaysWhileAReaderMapsTheFile) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("tail.kesh");
  auto size = [&] {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return static_cast<uint64_t>(st.st_size);
  };
  kesh_db w = kesh_open(path.c_str(), 0, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_NE(w, nullptr);
  for (int i = 0; i < 3000; ++i)
    ASSERT_EQ(kesh_store(w, D("k" + std::to_string(i)), D(std::string(100, 'v')), KESH_STORE_REPLACE), 0);
  const uint64_t grown = size();
  kesh_db r = kesh_open(path.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  ASSERT_NE(r, nullptr);
  kesh_close(w);
  EXPECT_EQ(size(), grown) << "the tail was cut under a reader";
  EXPECT_EQ(Take(kesh_fetch(r, D("k2999"))), std::string(100, 'v'));
  kesh_close(r);
  w = kesh_open(path.c_str(), 0, KESH_OPEN_CREATE, 0664, nullptr);
  ASSERT_NE(w, nullptr);
  kesh_close(w);
  EXPECT_LT(size(), grown) << "with no reader, the tail is given back";
}

// Damaged files: each is a valid small database with one value changed.
// Open refuses it, or the operation that meets the damage fails; nothing
// crashes or reads outside the file.
TEST(Database, DamagedFilesAreRefused) {
  kesh_test::TempDir dir;
  const std::string good = dir.File("good.kesh");
  {
    kesh_db db = kesh_open(good.c_str(), 512, KESH_OPEN_NEW, 0664, nullptr);
    for (int i = 0; i < 300; ++i)
      ASSERT_EQ(kesh_store(db, D("key" + std::to_string(i)), D(std::string(20, 'v')), KESH_STORE_REPLACE), 0);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(kesh_delete(db, D("key" + std::to_string(i))), 0);
    kesh_close(db);
  }
  const std::vector<char> bytes = ReadFile(good);
  kesh::native::Header h;
  kesh::native::DecodeHeader(bytes.data(), &h);
  const uint64_t dir_at = h.dir_entries_offset(), next_block = h.Bytes(h.next_block);
  const uint64_t bucket0 = h.Bytes(U32At(bytes, dir_at));
  const uint64_t journal = h.Bytes(h.journal), slot = h.Bytes(h.journal_slot);
  ASSERT_NE(h.bin_mask, 0u) << "the fixture needs free extents";
  const uint32_t bin = static_cast<uint32_t>(__builtin_ctzll(h.bin_mask));
  const uint64_t free0 = h.Bytes(h.bins[bin]);
  using namespace kesh::native;
  struct Mutation {
    const char *name;
    size_t offset;
    uint32_t value;   // written as u32 at offset
    size_t truncate;  // or: cut the file to this size
  } mutations[] = {
      {"magic", kOffMagic, 0x12345678, 0},
      {"version", kOffVersion, 99, 0},
      {"block size", kOffBlockSize, 1000, 0},
      {"unit", kOffUnitShift, 12, 0},
      {"directory address", kOffDir, 0x7fff0000, 0},
      {"directory bits", kOffDirBits, 20, 0},
      {"next block past the end", kOffNextBlock, h.next_block + 100000, 0},
      {"bin mask", kOffBinMask, 1u << 3, 0},
      {"bin head outside the file", kOffBinHeads + 4 * bin, 0x7ffffff0, 0},
      {"bin head on a bucket", kOffBinHeads + 4 * bin, U32At(bytes, dir_at), 0},
      {"free extent's link to itself", free0 + kFOffNext, h.bins[bin], 0},
      {"free extent's boundary tag", free0 + h.Bytes(bin <= 32 ? bin : 33) - 4, 0, 0},
      {"directory entry", dir_at, 3, 0},
      {"bucket tag", bucket0 + kBOffTag, 0, 0},
      {"bucket count", bucket0 + kBOffCount, 10000, 0},
      {"row address", bucket0 + kBOffRows + 4, 0x7ffffff0, 0},
      // Inside the file, but where no record can be: a replace must not
      // write over the journal, nor a delete free it.
      {"row address in the journal", bucket0 + kBOffRows + 4, h.journal + 2, 0},
      {"row address on a bucket", bucket0 + kBOffRows + 4, U32At(bytes, dir_at), 0},
      {"truncated", 0, 0, next_block / 2},
      {"header only", 0, 0, 60},
  };
  for (const Mutation &m : mutations) {
    SCOPED_TRACE(m.name);
    std::vector<char> bad = bytes;
    if (m.truncate) bad.resize(m.truncate);
    else PutU32At(&bad, m.offset, m.value);
    const std::string path = dir.File("bad.kesh");
    // The journal would mend a damaged header or bucket that its last
    // record covers: take it away so that the damage stands.
    if (!m.truncate) {
      PutU32At(&bad, journal, 0);
      PutU32At(&bad, journal + slot, 0);
    }
    // Every row of bucket 0 points there when a row address is damaged.
    if (std::string(m.name).rfind("row address", 0) == 0)
      for (uint32_t r = 0; r < h.bucket_elems; ++r)
        if (U32At(bad, bucket0 + RowOffset(r)) != 0xFFFFFFFFu) PutU32At(&bad, bucket0 + RowOffset(r) + 4, m.value);
    WriteFile(path, bad);
    kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_CREATE, 0664, nullptr);
    if (db == nullptr) {
      EXPECT_TRUE(kesh_errno == KESH_ERR_DAMAGED || kesh_errno == KESH_ERR_NOT_KESH ||
                  kesh_errno == KESH_ERR_VERSION)
          << kesh_strerror(kesh_errno);
      EXPECT_EQ(ReadFile(path), bad) << "a refused open changed the file";
      continue;
    }
    // Opened: every operation either works or fails cleanly.
    bool failed = false;
    for (int i = 0; i < 300; ++i) {
      std::string key = "key" + std::to_string(i);
      datum got = kesh_fetch(db, D(key));
      if (got.dptr == nullptr && kesh_errno == KESH_ERR_DAMAGED) failed = true;
      std::free(got.dptr);
      if (kesh_store(db, D(key), D("new"), KESH_STORE_REPLACE) != 0) failed = true;
    }
    (void)Take(kesh_firstkey(db));
    EXPECT_TRUE(failed) << "damage went unnoticed";
    kesh_close(db);
  }
}

// Keys that agree in their hash bits cannot be parted by splitting: the
// store is refused once their bucket is full, the directory stays small,
// and everything stored before stays readable. The keys share all 32 bits
// of their hash, or the top 24 (the low 8 differing from key to key).
TEST(Database, HostileKeysAreBoundedNotFatal) {
  struct Case {
    const char *name;
    uint32_t key_hash;
    int shared_bits;
  } cases[] = {
      {"the same hash", 0x12345678u, 32},
      {"the same top bits", 0xABCDEF00u, 24},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> keys = kesh_test::KeysSharingTopBits(c.key_hash, c.shared_bits, 100000);
    const uint32_t shared_mask = ~uint32_t{0} << (32 - c.shared_bits);
    for (const std::string &key : keys)
      ASSERT_EQ(static_cast<uint32_t>(_kesh_hash(D(key))) & shared_mask, c.key_hash & shared_mask & 0x7FFFFFFFu);
    kesh_test::TempDir dir;
    const std::string path = dir.File("h.kesh");
    kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_NEW, 0664, nullptr);
    ASSERT_NE(db, nullptr);
    std::vector<std::string> stored;
    int refused = 0;
    for (const std::string &key : keys) {
      if (kesh_store(db, D(key), D("v"), KESH_STORE_INSERT) == 0) {
        stored.push_back(key);
      } else {
        EXPECT_EQ(kesh_errno, KESH_ERR_HASH_CLUSTER);
        ++refused;
      }
    }
    EXPECT_GT(refused, 0);
    const kesh_header_view *h = kesh_view_header(db);
    // The view shows next block in units of 32 bytes, the directory's size
    // in bytes.
    EXPECT_LE(h->dir_size, std::max<int64_t>(16384, int64_t{h->next_block} * 32 / 2));
    for (const std::string &k : stored) EXPECT_EQ(Take(kesh_fetch(db, D(k))), "v");
    ExpectSound(db);
    kesh_close(db);
    struct stat st;
    ::stat(path.c_str(), &st);
    EXPECT_LT(st.st_size, 4 << 20);
  }
}

// A file-size limit stands in for a full disk: the store that needs more
// room fails with a clear error, earlier records stay, and stores work
// again once room returns. Runs in a child so the limit stays there.
TEST(Database, FileSizeLimitFailsStoresCleanly) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("f.kesh");
  pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_NEW, 0664, nullptr);
    if (db == nullptr) _exit(10);
    struct rlimit lim = {1 << 20, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    int stored = 0;
    std::string value(1000, 'x');
    for (; stored < 5000; ++stored)
      if (kesh_store(db, D("k" + std::to_string(stored)), D(value), KESH_STORE_REPLACE) != 0) break;
    if (stored == 5000 || kesh_errno != KESH_ERR_FILE_SIZE) _exit(11);
    for (int i = 0; i < stored; ++i)
      if (Take(kesh_fetch(db, D("k" + std::to_string(i)))) != value) _exit(12);
    lim.rlim_cur = RLIM_INFINITY;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    if (kesh_store(db, D("after"), D(value), KESH_STORE_REPLACE) != 0) _exit(13);
    std::vector<std::string> problems;
    if (!kesh::examine::CheckStructure(kesh::api::HandleEngine(db), &problems)) _exit(14);
    kesh_close(db);
    _exit(0);
  }
  int status;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A full filesystem (a small tmpfs, where this test may mount one): the
// store that finds no room fails with KESH_ERR_NO_SPACE, everything stored
// before stays, and stores work again once room returns.
TEST(Database, FullFilesystemFailsStoresCleanly) {
  kesh_test::TempDir dir;
  const std::string mnt = dir.File("small");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  if (::system(("mount -t tmpfs -o size=2m tmpfs '" + mnt + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot mount a small filesystem here";
  struct Unmount {
    std::string at;
    ~Unmount() { (void)::system(("umount '" + at + "'").c_str()); }
  } unmount{mnt};
  const std::string path = mnt + "/full.kesh", filler = mnt + "/filler";
  ASSERT_EQ(::system(("dd if=/dev/zero of='" + filler + "' bs=64k count=8 2>/dev/null").c_str()), 0);
  kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_NE(db, nullptr);
  const std::string value(2000, 'z');
  int stored = 0;
  for (; stored < 10000; ++stored)
    if (kesh_store(db, D("k" + std::to_string(stored)), D(value), KESH_STORE_REPLACE) != 0) break;
  EXPECT_LT(stored, 10000);
  EXPECT_EQ(kesh_errno, KESH_ERR_NO_SPACE);
  for (int i = 0; i < stored; ++i) ASSERT_EQ(Take(kesh_fetch(db, D("k" + std::to_string(i)))), value);
  ExpectSound(db);
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  EXPECT_EQ(kesh_store(db, D("after"), D(value), KESH_STORE_REPLACE), 0) << kesh_strerror(kesh_errno);
  ExpectSound(db);
  kesh_close(db);
}

// The largest file: a store that would grow the file past the largest
// next block is refused with KESH_ERR_DB_FULL, nothing stored before is
// lost, smaller stores that fit still work, and a handle without the limit
// goes on. The limit is lowered through the open's test option (the
// format's own, 2^31 units, is 64 GiB), to just above where the file ends.
TEST(Database, GrowthPastTheLargestFileIsRefused) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("big.kesh");
  kesh::native::OpenOptions o;
  o.kind = kesh::native::OpenOptions::Kind::kNew;
  std::unique_ptr<kesh::native::Database> db;
  ASSERT_TRUE(kesh::native::Database::Open(path, o, &db).ok());
  bool existed = false;
  ASSERT_TRUE(db->Store("before", 6, "stays", 5, true, &existed).ok());
  const uint32_t end = db->header().next_block;
  db.reset();
  o.kind = kesh::native::OpenOptions::Kind::kCreate;
  o.unit_limit = end + 2;  // two more units of 32 bytes
  ASSERT_TRUE(kesh::native::Database::Open(path, o, &db).ok());
  const std::string big(200, 'b');
  EXPECT_EQ(db->Store("big", 3, big.data(), 200, true, &existed).code(), KESH_ERR_DB_FULL);
  EXPECT_EQ(db->header().next_block, end);
  EXPECT_TRUE(db->Store("small", 5, "fits", 4, true, &existed).ok());
  EXPECT_TRUE(db->Store("more", 4, "fits too", 8, true, &existed).ok());
  EXPECT_EQ(db->Store("full", 4, "no room", 7, true, &existed).code(), KESH_ERR_DB_FULL);
  EXPECT_EQ(db->header().next_block, end + 2);
  std::string content;
  bool found = false;
  auto take = [](void *ctx, const char *data, uint32_t size) { static_cast<std::string *>(ctx)->assign(data, size); };
  ASSERT_TRUE(db->Fetch("before", 6, take, &content, &found).ok());
  EXPECT_TRUE(found && content == "stays");
  std::vector<std::string> problems;
  EXPECT_TRUE(kesh::examine::CheckStructure(*db, &problems)) << problems.front();
  db.reset();
  kesh_db handle = kesh_open(path.c_str(), 0, KESH_OPEN_CREATE, 0664, nullptr);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(kesh_store(handle, D("big"), D(big), KESH_STORE_REPLACE), 0);
  EXPECT_EQ(Take(kesh_fetch(handle, D("before"))), "stays");
  EXPECT_EQ(Take(kesh_fetch(handle, D("more"))), "fits too");
  ExpectSound(handle);
  kesh_close(handle);
}

// Reorganize compacts, keeps the path (a symbolic link stays a link to the
// new file), the mode, and a usable handle.
TEST(Database, ReorganizeKeepsLinkModeAndHandle) {
  kesh_test::TempDir dir;
  const std::string real = dir.File("real.kesh"), link = dir.File("link.kesh");
  kesh_db db = kesh_open(real.c_str(), 0, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_NE(db, nullptr);
  for (int i = 0; i < 5000; ++i)
    ASSERT_EQ(kesh_store(db, D("k" + std::to_string(i)), D(std::string(100, 'a')), KESH_STORE_REPLACE), 0);
  for (int i = 0; i < 4000; ++i) ASSERT_EQ(kesh_delete(db, D("k" + std::to_string(i))), 0);
  kesh_close(db);
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  struct stat before, after;
  ::stat(real.c_str(), &before);
  db = kesh_open(link.c_str(), 0, KESH_OPEN_CREATE, 0664, nullptr);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(kesh_reorganize(db), 0) << kesh_strerror(kesh_errno);
  EXPECT_EQ(kesh_store(db, D("new"), D("after"), KESH_STORE_REPLACE), 0);
  EXPECT_EQ(Take(kesh_fetch(db, D("k4500"))), std::string(100, 'a'));
  ExpectSound(db);
  kesh_close(db);
  struct stat lst;
  ASSERT_EQ(::lstat(link.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  ::stat(real.c_str(), &after);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_LT(after.st_size, before.st_size / 2);
  db = kesh_open(real.c_str(), 0, KESH_OPEN_READ, 0664, nullptr);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(kesh_test::WalkRecords(db).size(), 1001u);
  kesh_close(db);
  // No temporary file is left behind.
  int entries = 0;
  for (auto &e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 2);
}

}  // namespace
