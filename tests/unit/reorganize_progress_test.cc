// kesh_reorganize_with's progress: the counts it reports, and a callback
// that stops the reorganize, which must leave the file exactly as it was
// (its bytes, its records, no temporary beside it) and the handle usable.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <kesh/kesh.h>

#include "support/file_bytes.h"
#include "support/native_records.h"
#include "support/temp_dir.h"

namespace {

using kesh_test::NativeRecords;
using kesh_test::ReadFile;
using kesh_test::Records;
using kesh_test::WalkRecords;

datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

// Stores `count` records, then deletes every third, so that a reorganize
// has space to give back; returns the records left.
Records Fill(kesh_db db, int count) {
  Records r;
  for (int i = 0; i < count; ++i) {
    std::string k = "key" + std::to_string(i), v(static_cast<size_t>(i % 90), 'v');
    EXPECT_EQ(kesh_store(db, D(k), D(v), KESH_STORE_INSERT), 0);
    r[k] = v;
  }
  for (int i = 0; i < count; i += 3) {
    std::string k = "key" + std::to_string(i);
    EXPECT_EQ(kesh_delete(db, D(k)), 0);
    r.erase(k);
  }
  return r;
}

// What the callback heard, and after which call it answers nonzero (0:
// never).
struct Heard {
  std::vector<std::pair<long long, long long>> calls;
  size_t stop_at = 0;
};

int Listen(void *arg, long long done, long long total) {
  auto *h = static_cast<Heard *>(arg);
  h->calls.emplace_back(done, total);
  return h->stop_at != 0 && h->calls.size() >= h->stop_at ? 1 : 0;
}

kesh_reorganize_options Options(Heard *heard, long long every) {
  kesh_reorganize_options o;
  kesh_reorganize_options_init(&o);
  o.progress = Listen;
  o.progress_arg = heard;
  o.every = every;
  return o;
}

int Entries(const std::string &dir) {
  int n = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

class ReorganizeProgress : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/db.kesh";
    db_ = kesh_open(path_.c_str(), 0, KESH_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db_, nullptr) << kesh_strerror(kesh_errno);
    records_ = Fill(db_, 3000);  // 2000 left
  }
  void TearDown() override {
    if (db_ != nullptr) kesh_close(db_);
  }

  kesh_test::TempDir dir_;
  std::string path_;
  kesh_db db_ = nullptr;
  Records records_;
};

// (every, the calls expected): one before the copy (done 0), one per
// `every` records copied below the total, then one with done == total.
TEST_F(ReorganizeProgress, ReportsEveryNRecordsAndTheLast) {
  const long long total = static_cast<long long>(records_.size());
  struct Case {
    long long every;
    std::vector<long long> dones;
  } cases[] = {
      {500, {0, 500, 1000, 1500, 2000}},
      {700, {0, 700, 1400, 2000}},
      {0, {0, 2000}},  // the default, 65536, is past the total
      {5000, {0, 2000}},
      {1, {}},      // checked by count below
  };
  for (const Case &c : cases) {
    Heard heard;
    kesh_reorganize_options o = Options(&heard, c.every);
    ASSERT_EQ(kesh_reorganize_with(db_, &o), 0) << kesh_strerror(kesh_errno);
    if (c.every == 1) {
      ASSERT_EQ(heard.calls.size(), static_cast<size_t>(total) + 1);
      for (size_t i = 0; i < heard.calls.size(); ++i)
        EXPECT_EQ(heard.calls[i], std::make_pair(static_cast<long long>(i), total));
      continue;
    }
    std::vector<long long> dones;
    for (const auto &[done, of] : heard.calls) {
      dones.push_back(done);
      EXPECT_EQ(of, total) << "every " << c.every;
    }
    EXPECT_EQ(dones, c.dones) << "every " << c.every;
  }
  EXPECT_EQ(WalkRecords(db_), records_);
}

TEST_F(ReorganizeProgress, WithoutACallbackIsAPlainReorganize) {
  struct stat before;
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  kesh_reorganize_options o;
  kesh_reorganize_options_init(&o);
  ASSERT_EQ(kesh_reorganize_with(db_, &o), 0);
  struct stat after;
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file took the name
  EXPECT_LT(after.st_size, before.st_size);
  EXPECT_EQ(WalkRecords(db_), records_);
}

// A stop at the first call (nothing copied), in the middle, and at the last
// (all copied, nothing yet flushed or renamed) leaves the same file: same
// inode, same bytes, nothing else in the directory, and a handle that goes
// on.
TEST_F(ReorganizeProgress, AStopLeavesTheFileAsItWas) {
  for (size_t stop_at : {1u, 3u, 5u}) {
    SCOPED_TRACE(stop_at);
    struct stat before;
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);
    const std::vector<char> bytes = ReadFile(path_);
    const int entries = Entries(dir_.path());
    Heard heard;
    heard.stop_at = stop_at;
    kesh_reorganize_options o = Options(&heard, 500);  // calls at 0, 500, 1000, 1500, 2000
    ASSERT_EQ(kesh_reorganize_with(db_, &o), 1);
    EXPECT_EQ(heard.calls.size(), stop_at);
    struct stat after;
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadFile(path_), bytes);
    EXPECT_EQ(Entries(dir_.path()), entries);
    EXPECT_EQ(WalkRecords(db_), records_);
    // The handle still changes the file, and a later reorganize runs.
    ASSERT_EQ(kesh_store(db_, D("after"), D("stop"), KESH_STORE_REPLACE), 0);
    records_["after"] = "stop";
  }
  kesh_close(db_);
  db_ = nullptr;
  EXPECT_EQ(NativeRecords(path_), records_);
}

TEST_F(ReorganizeProgress, RefusesBadOptions) {
  Heard heard;
  kesh_reorganize_options o = Options(&heard, -1);
  EXPECT_EQ(kesh_reorganize_with(db_, &o), -1);
  EXPECT_EQ(kesh_errno, KESH_ERR_OPTION_VALUE);
  EXPECT_EQ(kesh_reorganize_with(db_, nullptr), -1);
  EXPECT_EQ(kesh_errno, KESH_ERR_BAD_ARG);
  EXPECT_EQ(kesh_reorganize_with(nullptr, &o), -1);
  EXPECT_EQ(kesh_errno, KESH_ERR_BAD_ARG);
  // From a later version: a larger size with its unknown fields zero is
  // taken, a nonzero one refused; a smaller size is refused.
  struct Later {
    kesh_reorganize_options known;
    long long unknown;
  } later;
  std::memset(&later, 0, sizeof later);
  kesh_reorganize_options_init(&later.known);
  later.known.size = static_cast<int>(sizeof later);
  EXPECT_EQ(kesh_reorganize_with(db_, &later.known), 0);
  later.unknown = 1;
  EXPECT_EQ(kesh_reorganize_with(db_, &later.known), -1);
  EXPECT_EQ(kesh_errno, KESH_ERR_OPTION);
  kesh_reorganize_options_init(&o);
  o.size = 4;
  EXPECT_EQ(kesh_reorganize_with(db_, &o), -1);
  EXPECT_EQ(kesh_errno, KESH_ERR_BAD_ARG);
  EXPECT_TRUE(heard.calls.empty());
  EXPECT_EQ(WalkRecords(db_), records_);
}

}  // namespace
