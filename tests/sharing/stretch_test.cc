// A walk reads many keys in one attempt and hands them out one by one: what
// it hands out must have been read under counters that held still. Here a
// thread plays a writer's marked apply by hand, through a writable mapping
// of the file: it raises the counter of a slot that holds keys to odd,
// writes bytes no change ever stored over each of its keys, puts the keys
// back and raises the counter to even, slot after slot, while walks run
// on a read-only handle and on the writer's own. No key is ever really
// changed, so every walk must return exactly the stored keys (and
// kesh_walk their contents); a stretch handed out without its check
// returns a scribbled key or reports damage within a few hundred walks.
//
// The walks are single ones (by kesh_firstkey/kesh_nextkey and by
// kesh_walk), whose stretches serve many keys each, and two walks by
// kesh_nextkey in turn on one thread, where every key comes from a stretch
// read for it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <kesh/kesh.h>

#include "common/coding.h"
#include "native/header.h"
#include "native/shared_area.h"
#include "support/temp_dir.h"

namespace {

datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }
std::string KeyOf(int i) {
  char k[16];
  std::snprintf(k, sizeof k, "key-%05d", i);
  return k;
}
std::string ContentOf(int i) { return std::string(20 + i % 90, static_cast<char>('a' + i % 26)); }

constexpr int kRecords = 3000;

// The file's bytes through a writable shared mapping, and the counters of
// its shared area.
class RawFile {
 public:
  explicit RawFile(const std::string &path) {
    fd_ = ::open(path.c_str(), O_RDWR);
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return;
    size_ = static_cast<size_t>(st.st_size);
    void *m = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (m == MAP_FAILED) return;
    base_ = static_cast<char *>(m);
    area_ = reinterpret_cast<uint64_t *>(base_ + kesh::DecodeU32(base_ + kesh::native::kOffBlockSize));
  }
  ~RawFile() {
    if (base_ != nullptr) ::munmap(base_, size_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return base_ != nullptr; }
  // Where `bytes` lie in the file, or 0.
  size_t Find(const std::string &bytes) const {
    const void *p = ::memmem(base_, size_, bytes.data(), bytes.size());
    return p == nullptr ? 0 : static_cast<size_t>(static_cast<const char *>(p) - base_);
  }
  char *at(size_t offset) { return base_ + offset; }
  // One marked change of the bytes at `offsets`, as the writer applies
  // one: their counters odd, then change(), then the counters even.
  template <typename Change>
  void Marked(const std::vector<size_t> &offsets, Change change) {
    std::vector<uint32_t> counters;
    for (size_t o : offsets) {
      const uint32_t c = kesh::native::DataCounterOf(o);
      if (counters.empty() || counters.back() != c) counters.push_back(c);
    }
    for (uint32_t c : counters) std::atomic_ref<uint64_t>(area_[c]).fetch_add(1, std::memory_order_seq_cst);
    change();
    for (uint32_t c : counters) std::atomic_ref<uint64_t>(area_[c]).fetch_add(1, std::memory_order_seq_cst);
  }

 private:
  int fd_ = -1;
  size_t size_ = 0;
  char *base_ = nullptr;
  uint64_t *area_ = nullptr;
};

void Spin(std::chrono::microseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

struct Tally {
  int walks = 0, busy = 0;
  std::vector<std::string> problems;
};

// Walks by kesh_firstkey/kesh_nextkey and by kesh_walk, in turn, until
// `stop`: each must give exactly the stored records.
void Walk(kesh_db db, const std::atomic<int> &stop, Tally *t) {
  std::map<std::string, int> want;
  for (int i = 0; i < kRecords; ++i) want[KeyOf(i)] = i;
  for (int round = 0; stop.load() == 0 && t->problems.size() < 5; ++round) {
    std::map<std::string, int> seen;
    bool busy = false;
    std::string problem;
    if (round % 3 == 2) {
      // Two walks in turn, each counted on its own.
      std::map<std::string, int> other;
      datum a = kesh_firstkey(db), b = kesh_firstkey(db);
      while (a.dptr != nullptr || b.dptr != nullptr) {
        for (datum *k : {&a, &b}) {
          if (k->dptr == nullptr) continue;
          ++(k == &a ? seen : other)[std::string(k->dptr, k->dsize)];
          datum next = kesh_nextkey(db, *k);
          if (next.dptr == nullptr && kesh_errno == KESH_ERR_BUSY) busy = true;
          else if (next.dptr == nullptr && kesh_errno != KESH_ERR_NOT_FOUND)
            problem = std::string("a walk failed: ") + kesh_strerror(kesh_errno);
          std::free(k->dptr);
          *k = next;
        }
      }
      for (const auto &[key, n] : other)
        if (want.count(key) == 0) problem = "the walk returned a key never stored: " + key;
      if (problem.empty() && !busy && other != seen) problem = "two walks of the same records differ";
    } else if (round % 3 == 0) {
      datum k = kesh_firstkey(db);
      for (; k.dptr != nullptr;) {
        ++seen[std::string(k.dptr, k.dsize)];
        datum next = kesh_nextkey(db, k);
        std::free(k.dptr);
        k = next;
      }
      if (kesh_errno == KESH_ERR_BUSY) busy = true;
      else if (kesh_errno != KESH_ERR_NOT_FOUND) problem = std::string("the walk failed: ") + kesh_strerror(kesh_errno);
    } else {
      struct Visit {
        std::map<std::string, int> *seen;
        std::map<std::string, int> *want;
        std::string problem;
        static int Call(void *arg, datum k, datum c) {
          auto *v = static_cast<Visit *>(arg);
          const std::string key(k.dptr, k.dsize);
          ++(*v->seen)[key];
          auto it = v->want->find(key);
          if (it != v->want->end() && std::string(c.dptr, c.dsize) != ContentOf(it->second))
            v->problem = key + ": a content never stored";
          return 0;
        }
      } visit{&seen, &want, {}};
      if (kesh_walk(db, Visit::Call, &visit) != 0) {
        if (kesh_errno == KESH_ERR_BUSY) busy = true;
        else problem = std::string("kesh_walk failed: ") + kesh_strerror(kesh_errno);
      }
      if (!visit.problem.empty()) problem = visit.problem;
    }
    for (const auto &[key, n] : seen) {
      if (want.count(key) == 0) problem = "the walk returned a key never stored: " + key;
      else if (n != 1) problem = key + " returned " + std::to_string(n) + " times";
    }
    if (!busy && problem.empty() && seen.size() != want.size())
      problem = "the walk returned " + std::to_string(seen.size()) + " of " + std::to_string(want.size()) + " keys";
    if (!problem.empty()) t->problems.push_back(problem);
    ++t->walks;
    t->busy += busy;
  }
}

class Stretch : public ::testing::TestWithParam<bool> {};

TEST_P(Stretch, NoKeyIsHandedOutFromBytesReadWhileTheyChanged) {
  const bool own_handle = GetParam();
  kesh_test::TempDir dir;
  const std::string path = dir.File("stretch.kesh");
  kesh_db writer = kesh_open(path.c_str(), 0, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_NE(writer, nullptr) << kesh_strerror(kesh_errno);
  // A record after every fourth, deleted again: free extents between the
  // records, whose counters a walk checks and drops as it steps over them.
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_EQ(kesh_store(writer, D(KeyOf(i)), D(ContentOf(i)), KESH_STORE_INSERT), 0);
    if (i % 4 == 3) {
      ASSERT_EQ(kesh_store(writer, D("gap" + KeyOf(i)), D(ContentOf(i)), KESH_STORE_INSERT), 0);
    }
  }
  for (int i = 3; i < kRecords; i += 4) ASSERT_EQ(kesh_delete(writer, D("gap" + KeyOf(i))), 0);
  kesh_db reader = kesh_open(path.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  ASSERT_NE(reader, nullptr) << kesh_strerror(kesh_errno);
  RawFile raw(path);
  ASSERT_TRUE(raw.ok());
  std::vector<size_t> keys_at;
  for (int i = 0; i < kRecords; ++i) {
    keys_at.push_back(raw.Find(KeyOf(i)));
    ASSERT_NE(keys_at.back(), 0u) << KeyOf(i);
  }
  std::sort(keys_at.begin(), keys_at.end());

  std::atomic<int> stop{0};
  Tally tally;
  std::thread walker(Walk, own_handle ? writer : reader, std::cref(stop), &tally);
  int changes = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  // Slot by slot, each key's first byte ('k') becomes 'X' and back: a key
  // never stored.
  std::vector<std::vector<size_t>> slots;
  for (size_t o : keys_at) {
    if (slots.empty() || kesh::native::DataCounterOf(o) != kesh::native::DataCounterOf(slots.back().back()))
      slots.emplace_back();
    slots.back().push_back(o);
  }
  for (size_t n = 0; std::chrono::steady_clock::now() < until; ++n) {
    const std::vector<size_t> &slot = slots[n % slots.size()];
    raw.Marked(slot, [&] {
      for (size_t o : slot) std::atomic_ref<char>(*raw.at(o)).store('X', std::memory_order_relaxed);
      Spin(std::chrono::microseconds(1));
      for (size_t o : slot) std::atomic_ref<char>(*raw.at(o)).store('k', std::memory_order_relaxed);
    });
    ++changes;
    Spin(std::chrono::microseconds(5));
  }
  stop.store(1);
  walker.join();
  for (const std::string &p : tally.problems) ADD_FAILURE() << p;
  EXPECT_GT(tally.walks, 10);
  EXPECT_LT(tally.busy, tally.walks);
  std::printf("%d walks (%d busy) beside %d marked changes\n", tally.walks, tally.busy, changes);
  kesh_close(reader);
  kesh_close(writer);
}

INSTANTIATE_TEST_SUITE_P(Handles, Stretch, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "WritersOwnHandle" : "ReadOnlyHandle"; });

}  // namespace
