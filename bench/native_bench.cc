// Native engine micro-benchmark: N records of 16-byte keys and 100-byte
// contents through the native interface, each phase timed apart:
// insert (random order, new file), fetch (another order, every content
// checked), fetch of absent keys, replace, walk, reorganize, delete.
// Usage: native_bench [N] [file]   (default 1000000, ./native_bench.kesh)
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <kesh/kesh.h>

#include "workload.h"

namespace {

using kesh_bench::Clock;
using kesh_bench::FileSize;
using kesh_bench::MakeKey;
using kesh_bench::MakeValue;
using kesh_bench::Report;

// Exits without closing the database or unlinking the file, so a failed run leaves its file on
// disk.
[[noreturn]] void Die(const char *what) {
  std::fprintf(stderr, "native_bench: %s: %s\n", what, kesh_strerror(kesh_errno));
  std::exit(1);
}

// Walks every record, each key a fresh block freed at once, and reports.
void TimeWalk(kesh_db db, uint64_t n, const char *phase) {
  const Clock::time_point t = Clock::now();
  uint64_t walked = 0;
  // kesh_nextkey finds its place from the current key, so that key's block is freed only after the
  // next one is in hand. A null dptr ends the walk, at once when there are no records.
  for (datum w = kesh_firstkey(db); w.dptr != nullptr;) {
    ++walked;
    datum next = kesh_nextkey(db, w);
    std::free(w.dptr);
    w = next;
  }
  if (walked != n) Die("walk count");
  Report(phase, t, n);
}

}  // namespace

int main(int argc, char **argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const char *path = argc > 2 ? argv[2] : "native_bench.kesh";
  // Holds the record numbers 0 to n-1. Shuffling changes only their order, so each pass over it
  // touches every record exactly once.
  std::vector<uint64_t> order(n);
  for (uint64_t i = 0; i < n; ++i) order[i] = i;
  // The fixed seed makes repeated runs use the same orders.
  std::mt19937_64 rng(42);
  std::shuffle(order.begin(), order.end(), rng);
  // 16 key bytes plus 100 content bytes per record. With n = 1000000 that is 116000000 bytes, so a
  // file of 174000000 bytes would print as 1.500.
  const double payload = static_cast<double>(n) * 116;

  kesh_db db = kesh_open(path, 0, KESH_OPEN_NEW, 0664, nullptr);
  if (!db) Die("open");
  char key[16], value[100];
  // Both datums point at the buffers above, so refilling a buffer changes what the next call sees.
  datum k{key, 16}, v{value, 100};

  auto t = Clock::now();
  for (uint64_t i : order) {
    MakeKey(i, key);
    MakeValue(i, 0, value);
    if (kesh_store(db, k, v, KESH_STORE_INSERT) != 0) Die("insert");
  }
  Report("insert", t, n);
  std::printf("%-14s %9.3f x payload\n", "size", FileSize(path) / payload);

  std::shuffle(order.begin(), order.end(), rng);
  t = Clock::now();
  for (uint64_t i : order) {
    MakeKey(i, key);
    datum got = kesh_fetch(db, k);
    MakeValue(i, 0, value);
    // The size is tested first, so memcmp never reads past a shorter content.
    if (got.dsize != 100 || std::memcmp(got.dptr, value, 100) != 0) Die("fetch");
    std::free(got.dptr);
  }
  Report("fetch", t, n);

  t = Clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    // Numbers n to 2n-1 were not inserted; with n = 1000 these are 1000 to 1999.
    MakeKey(n + i, key);
    datum got = kesh_fetch(db, k);
    if (got.dptr != nullptr) Die("absent key found");
  }
  Report("fetch absent", t, n);

  t = Clock::now();
  for (uint64_t i : order) {
    MakeKey(i, key);
    // Round 1 where the insert used round 0. The record count stays n, which both walks below rely
    // on.
    MakeValue(i, 1, value);
    if (kesh_store(db, k, v, KESH_STORE_REPLACE) != 0) Die("replace");
  }
  Report("replace", t, n);
  std::printf("%-14s %9.3f x payload\n", "size", FileSize(path) / payload);

  TimeWalk(db, n, "walk");

  t = Clock::now();
  if (kesh_reorganize(db) != 0) Die("reorganize");
  Report("reorganize", t, n);
  std::printf("%-14s %9.3f x payload\n", "size", FileSize(path) / payload);

  TimeWalk(db, n, "walk (compact)");

  std::shuffle(order.begin(), order.end(), rng);
  t = Clock::now();
  for (uint64_t i : order) {
    MakeKey(i, key);
    // Every record is still present here, so any failed delete ends the run.
    if (kesh_delete(db, k) != 0) Die("delete");
  }
  Report("delete", t, n);
  kesh_close(db);
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  // The peak covers the whole process, including the order vector at 8 bytes a record.
  std::printf("%-14s %9ld KiB\n", "peak rss", ru.ru_maxrss);
  ::unlink(path);
  return 0;
}
