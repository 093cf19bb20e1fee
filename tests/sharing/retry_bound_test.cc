// How long a read retries before it answers KESH_ERR_BUSY: a second of a
// writer changing the place it reads, by the clock, whatever the pauses
// between its attempts cost. A place is held "being changed" here by
// raising its counter in the shared area to odd through a writable mapping
// of the file, as a writer's marked apply does, while a writer's handle
// holds the file (so the reader waits for it instead of reading a killed
// writer's state); and for real, by the commit of the largest batch.
//
// The reading threads ask for the least timer slack the kernel gives, so
// that their sleeps between attempts are as short as the sleep asked for:
// a bound by count of attempts (10,000) then ended after some 0.5-0.9 s.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The root counter of a file's shared area, through a writable mapping of
// its first blocks.
class RootCounter {
 public:
  explicit RootCounter(const std::string &path) {
    fd_ = ::open(path.c_str(), O_RDWR);
    if (fd_ < 0) return;
    char head[kesh::native::kOffBlockSize + 4];
    if (::pread(fd_, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return;
    const uint32_t block = kesh::DecodeU32(head + kesh::native::kOffBlockSize);
    span_ = block + kesh::native::kSharedAreaBytes;
    void *m = ::mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (m != MAP_FAILED) map_ = static_cast<char *>(m), counter_ = reinterpret_cast<uint64_t *>(map_ + block);
  }
  ~RootCounter() {
    if (map_ != nullptr) ::munmap(map_, span_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return counter_ != nullptr; }
  // Odd: the header's root line is "being changed"; even again, one
  // change later.
  void Raise() { std::atomic_ref<uint64_t>(*counter_).fetch_add(1, std::memory_order_seq_cst); }
  uint64_t value() const { return std::atomic_ref<uint64_t>(*counter_).load(); }

 private:
  int fd_ = -1;
  size_t span_ = 0;
  char *map_ = nullptr;
  uint64_t *counter_ = nullptr;
};

class RetryBound : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("bound.kesh");
    writer_ = kesh_open(path_.c_str(), 0, KESH_OPEN_NEW, 0664, nullptr);
    ASSERT_NE(writer_, nullptr) << kesh_strerror(kesh_errno);
    ASSERT_EQ(kesh_store(writer_, D("key"), D("content"), KESH_STORE_INSERT), 0);
    reader_ = kesh_open(path_.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
    ASSERT_NE(reader_, nullptr) << kesh_strerror(kesh_errno);
  }
  void TearDown() override {
    if (reader_ != nullptr) kesh_close(reader_);
    if (writer_ != nullptr) kesh_close(writer_);
  }

  // A fetch of "key" on a thread of its own with the least timer slack:
  // its answer (found, or kesh_errno) and how long it took.
  struct Fetched {
    bool found = false;
    int error = 0;
    double seconds = 0;
  };
  std::thread FetchOnAThread(Fetched *out) {
    return std::thread([this, out] {
      ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
      const auto start = std::chrono::steady_clock::now();
      datum d = kesh_fetch(reader_, D("key"));
      out->seconds = Seconds(start);
      out->found = d.dptr != nullptr;
      out->error = out->found ? 0 : kesh_errno;
      std::free(d.dptr);
    });
  }

  kesh_test::TempDir dir_;
  std::string path_;
  kesh_db writer_ = nullptr;
  kesh_db reader_ = nullptr;
};

// Held for 0.6 s: the read waits it out and answers the content.
TEST_F(RetryBound, AReadWaitsOutAChangeShorterThanASecond) {
  RootCounter root(path_);
  ASSERT_TRUE(root.ok());
  root.Raise();
  Fetched got;
  std::thread t = FetchOnAThread(&got);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  root.Raise();
  t.join();
  EXPECT_TRUE(got.found) << "answered " << kesh_strerror(got.error) << " after " << got.seconds << " s";
  EXPECT_GE(got.seconds, 0.5) << "the fetch did not meet the held place";
}

// Held until the read gives up: it answers busy, after retrying for a
// second, and reads again once the place is stable.
TEST_F(RetryBound, AReadAnswersBusyAfterASecondOfTheSamePlaceChanging) {
  RootCounter root(path_);
  ASSERT_TRUE(root.ok());
  root.Raise();
  Fetched got;
  std::thread t = FetchOnAThread(&got);
  t.join();
  root.Raise();
  EXPECT_FALSE(got.found);
  EXPECT_EQ(got.error, KESH_ERR_BUSY) << kesh_strerror(got.error);
  EXPECT_GE(got.seconds, 1.0);
  Fetched again;
  FetchOnAThread(&again).join();
  EXPECT_TRUE(again.found) << kesh_strerror(again.error);
}

// Readers beside the commit of the largest batch, 1,000,000 changes, whose
// apply holds every counter odd while it copies: none answers busy, and
// each sees the key the batch changes before or after it.
TEST_F(RetryBound, ReadersBesideTheApplyOfTheLargestBatchNeverAnswerBusy) {
  constexpr int kChanges = 1000000;
  ASSERT_EQ(kesh_begin(writer_), 0);
  ASSERT_EQ(kesh_store(writer_, D("key"), D("batch"), KESH_STORE_REPLACE), 0);
  for (int i = 1; i < kChanges; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "b%07d", i);
    ASSERT_EQ(kesh_store(writer_, D(k), D("v"), KESH_STORE_INSERT), 0) << i << ": " << kesh_strerror(kesh_errno);
  }
  std::atomic<int> stop{0};
  std::atomic<uint64_t> reads{0}, busy{0}, wrong{0};
  std::atomic<int64_t> longest_us{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
      while (stop.load() == 0) {
        const auto start = std::chrono::steady_clock::now();
        datum d = kesh_fetch(reader_, D("key"));
        const auto us = static_cast<int64_t>(Seconds(start) * 1e6);
        if (d.dptr == nullptr) {
          (kesh_errno == KESH_ERR_BUSY ? busy : wrong).fetch_add(1);
        } else {
          const std::string v(d.dptr, d.dsize);
          if (v != "content" && v != "batch") wrong.fetch_add(1);
        }
        std::free(d.dptr);
        int64_t seen = longest_us.load();
        while (us > seen && !longest_us.compare_exchange_weak(seen, us)) {
        }
        reads.fetch_add(1);
      }
    });
  }
  while (reads.load() < 100) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(kesh_commit(writer_), 0) << kesh_strerror(kesh_errno);
  const double commit = Seconds(start);
  const uint64_t before = reads.load();
  while (reads.load() < before + 100) std::this_thread::yield();
  stop.store(1);
  for (auto &t : threads) t.join();
  EXPECT_EQ(busy.load(), 0u);
  EXPECT_EQ(wrong.load(), 0u);
  datum d = kesh_fetch(reader_, D("key"));
  ASSERT_NE(d.dptr, nullptr);
  EXPECT_EQ(std::string(d.dptr, d.dsize), "batch");
  std::free(d.dptr);
  EXPECT_EQ(kesh_count(reader_), kChanges);
  std::printf("commit %.3f s; %llu reads, the longest %.3f ms\n", commit,
              static_cast<unsigned long long>(reads.load()), longest_us.load() / 1000.0);
}

}  // namespace
