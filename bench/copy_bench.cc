// copy_bench: the online copy (kesh_copy) of a native file of N records
// (default 1,000,000: 16-byte keys, 100-byte contents), alone and beside a
// writer process that replaces and inserts at full speed.
//
//   copy_bench [--records N] [--copies C] [--dir DIR]
//
// Printed, as a Markdown table and one JSON line:
//   - the copy's time alone (median of C), and the image's size;
//   - the copy's time beside the writer (median of C), with the passes and
//     the holds it asked for;
//   - the writer's store rate with no copy running and while copies run;
//   - the longest single store the writer made while copies ran (a held
//     store waits for the copier's last pass: the longest hold seen) and the
//     longest with no copy running, for comparison.
// The copies are taken by a read-only handle in this process; the writer
// runs on the last CPU this process may use, when there are two or more.
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <kesh/kesh.h>

#include "api/native_handle.h"
#include "native/copy.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
uint64_t Nanos(Clock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

datum D(const char *p, size_t n) { return datum{const_cast<char *>(p), static_cast<int>(n)}; }

void Key(uint64_t i, char out[16]) {
  char text[32];
  std::snprintf(text, sizeof text, "%016" PRIx64, static_cast<uint64_t>(i * 0x9e3779b97f4a7c15ull));
  std::memcpy(out, text, 16);
}

// What the writer and the copier share.
struct Shared {
  std::atomic<int> stop{0};
  std::atomic<int> ready{0};
  std::atomic<int> copying{0};
  // Stores and nanoseconds spent in them, with and without a copy running.
  std::atomic<uint64_t> stores[2] = {};
  std::atomic<uint64_t> nanos[2] = {};
  std::atomic<uint64_t> longest[2] = {};
  std::atomic<int> failed{0};
};

void Fill(const std::string &file, uint64_t n) {
  kesh_db db = kesh_open(file.c_str(), 0, KESH_OPEN_NEW, 0644, nullptr);
  if (db == nullptr) {
    std::fprintf(stderr, "copy_bench: %s: %s\n", file.c_str(), kesh_strerror(kesh_errno));
    std::exit(1);
  }
  char key[16], content[100];
  std::memset(content, 'c', sizeof content);
  for (uint64_t i = 0; i < n; i += 10000) {
    kesh_begin(db);
    for (uint64_t j = i; j < std::min(n, i + 10000); ++j) {
      Key(j, key);
      if (kesh_store(db, D(key, 16), D(content, 100), KESH_STORE_REPLACE) != 0) std::exit(1);
    }
    if (kesh_commit(db) != 0) std::exit(1);
  }
  kesh_close(db);
}

// Replaces (most) and inserts (keys past N) at full speed, single changes.
int Writer(const std::string &file, uint64_t n, Shared *s) {
  kesh_db db = kesh_open(file.c_str(), 0, KESH_OPEN_CREATE, 0644, nullptr);
  if (db == nullptr) return 3;
  std::mt19937_64 rng(5);
  char key[16], content[100];
  std::memset(content, 'w', sizeof content);
  uint64_t next_new = n;
  s->ready.store(1);
  while (s->stop.load(std::memory_order_relaxed) == 0) {
    const uint64_t r = rng();
    Key(r % 8 == 0 ? next_new++ : r % n, key);
    content[r % 100] = static_cast<char>(r >> 56);
    const int during = s->copying.load(std::memory_order_relaxed);
    const auto t0 = Clock::now();
    if (kesh_store(db, D(key, 16), D(content, 100), KESH_STORE_REPLACE) != 0) {
      s->failed.store(1);
      return 4;
    }
    const uint64_t ns = Nanos(Clock::now() - t0);
    // A store that began outside a copy and ended inside counts inside.
    const int k = during | s->copying.load(std::memory_order_relaxed);
    s->stores[k].fetch_add(1, std::memory_order_relaxed);
    s->nanos[k].fetch_add(ns, std::memory_order_relaxed);
    if (ns > s->longest[k].load(std::memory_order_relaxed)) s->longest[k].store(ns);
  }
  kesh_close(db);
  return 0;
}

struct CopyRun {
  double seconds = 0;
  int passes = 0, holds = 0, restarts = 0;
};

CopyRun CopyOnce(kesh_db db, const std::string &target) {
  ::unlink(target.c_str());
  kesh::native::CopyStats stats;
  const auto t0 = Clock::now();
  kesh::Status st = db->db->Copy(target, false, &stats);
  CopyRun run{Seconds(Clock::now() - t0), stats.passes, stats.holds, stats.restarts};
  if (!st.ok()) {
    std::fprintf(stderr, "copy_bench: copy failed: %s\n", kesh_strerror(st.code()));
    std::exit(1);
  }
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t n = 1000000;
  int copies = 5;
  std::string dir = ".";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--records" && i + 1 < argc) n = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--copies" && i + 1 < argc) copies = std::atoi(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else {
      std::fprintf(stderr, "usage: copy_bench [--records N] [--copies C] [--dir DIR]\n");
      return 2;
    }
  }
  if (copies < 1) copies = 1;
  const std::string file = dir + "/copy-bench.kesh", target = dir + "/copy-bench-copy.kesh";
  Fill(file, n);
  struct stat st;
  ::stat(file.c_str(), &st);

  kesh_db reader = kesh_open(file.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  if (reader == nullptr) return 1;
  std::vector<double> alone;
  for (int i = 0; i < copies; ++i) alone.push_back(CopyOnce(reader, target).seconds);

  // The writer on the last CPU we may use, the copier on the others.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  int last = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &cpus)) last = c;
  auto *s = new (::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                        -1, 0)) Shared();
  const pid_t writer = ::fork();
  if (writer == 0) {
    if (CPU_COUNT(&cpus) >= 2) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(last, &one);
      sched_setaffinity(0, sizeof one, &one);
    }
    _exit(Writer(file, n, s));
  }
  if (CPU_COUNT(&cpus) >= 2) {
    CPU_CLR(last, &cpus);
    sched_setaffinity(0, sizeof cpus, &cpus);
  }
  while (s->ready.load() == 0) ::usleep(1000);
  ::usleep(500000);  // the writer alone
  std::vector<double> beside;
  int passes = 0, holds = 0, restarts = 0;
  for (int i = 0; i < copies; ++i) {
    s->copying.store(1);
    const CopyRun run = CopyOnce(reader, target);
    s->copying.store(0);
    beside.push_back(run.seconds);
    passes += run.passes;
    holds += run.holds;
    restarts += run.restarts;
    ::usleep(300000);  // the writer alone again between copies
  }
  s->stop.store(1);
  int status = 0;
  ::waitpid(writer, &status, 0);
  kesh_close(reader);
  if (s->failed.load() != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "copy_bench: the writer failed\n");
    return 1;
  }
  auto rate = [&](int k) {
    const double secs = static_cast<double>(s->nanos[k].load()) / 1e9;
    return secs > 0 ? static_cast<double>(s->stores[k].load()) / secs : 0.0;
  };
  const double mib = static_cast<double>(st.st_size) / (1 << 20);
  std::printf("| N | file MiB | copy alone s | copy beside writer s | passes/copy | holds/copy |"
              " writer stores/s alone | during copies | longest store alone ms | during copies ms |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  std::printf("| %" PRIu64 " | %.1f | %.3f | %.3f | %.1f | %.1f | %.0f | %.0f | %.2f | %.2f |\n", n,
              mib, Median(alone), Median(beside), double(passes) / copies, double(holds) / copies,
              rate(0), rate(1), s->longest[0].load() / 1e6, s->longest[1].load() / 1e6);
  std::printf("{\"records\":%" PRIu64 ",\"file_bytes\":%lld,\"copy_alone_s\":%.4f,"
              "\"copy_beside_writer_s\":%.4f,\"passes\":%d,\"holds\":%d,\"restarts\":%d,"
              "\"writer_rate_alone\":%.0f,\"writer_rate_during\":%.0f,"
              "\"longest_store_alone_ms\":%.3f,\"longest_store_during_ms\":%.3f}\n",
              n, static_cast<long long>(st.st_size), Median(alone), Median(beside), passes, holds,
              restarts, rate(0), rate(1), s->longest[0].load() / 1e6, s->longest[1].load() / 1e6);
  ::unlink(file.c_str());
  ::unlink(target.c_str());
  return 0;
}
