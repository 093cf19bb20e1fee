// Two-file form micro-benchmark: N pairs of 16-byte keys and 100-byte
// contents through the ndbm-style interface, each phase timed apart:
// store (random order, new files), fetch (another order, every content
// checked), fetch of absent keys, replace, walk by handle, walk carried by
// the key (the dbm-style nextkey), delete.
// Usage: twofile_bench [N] [name]   (default 200000, ./twofile_bench)
//        twofile_bench convert-walk NAME
// The second form times a converter's read loop over an existing database
// (firstkey, then fetch and nextkey of each key), repeated as a warm pass.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <kesh/dbm.h>
#include <kesh/ndbm.h>

#include "workload.h"

namespace {

using kesh_bench::Clock;
using kesh_bench::FileSize;
using kesh_bench::MakeKey;
using kesh_bench::MakeValue;
using kesh_bench::Report;

uint64_t DiskUse(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

[[noreturn]] void Die(const char *what) {
  std::fprintf(stderr, "twofile_bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void ReportSize(const std::string &name, double payload) {
  uint64_t apparent = FileSize(name + ".pag") + FileSize(name + ".dir");
  uint64_t used = DiskUse(name + ".pag") + DiskUse(name + ".dir");
  std::printf("%-14s %9.3f x payload (%.3f on disk)\n", "size", apparent / payload, used / payload);
}

// The loop of a converter: every key by nextkey(key), each fetched.
int ConvertWalk(const char *name) {
  if (dbminit(name) != 0) Die("dbminit");
  for (int round = 0; round < 2; ++round) {
    auto t = Clock::now();
    uint64_t walked = 0, bytes = 0;
    for (datum w = firstkey(); w.dptr != nullptr; w = nextkey(w)) {
      datum c = fetch(w);
      if (c.dptr == nullptr) Die("fetch of a walked key");
      bytes += static_cast<uint64_t>(w.dsize + c.dsize);
      ++walked;
    }
    if (walked == 0) Die("empty database");
    std::printf("%-14s %9.1f ns/record (%llu records, %llu bytes)\n",
                round == 0 ? "convert walk" : "again",
                std::chrono::duration<double, std::nano>(Clock::now() - t).count() / walked,
                static_cast<unsigned long long>(walked), static_cast<unsigned long long>(bytes));
  }
  dbmclose();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "convert-walk") == 0) return ConvertWalk(argv[2]);
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const std::string name = argc > 2 ? argv[2] : "twofile_bench";
  std::vector<uint64_t> order(n);
  for (uint64_t i = 0; i < n; ++i) order[i] = i;
  std::mt19937_64 rng(42);
  std::shuffle(order.begin(), order.end(), rng);
  const double payload = static_cast<double>(n) * 116;

  DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0664);
  if (!db) Die("open");
  char key[16], value[100];
  datum k{key, 16}, v{value, 100};

  auto t = Clock::now();
  for (uint64_t i : order) {
    MakeKey(i, key);
    MakeValue(i, 0, value);
    if (dbm_store(db, k, v, DBM_INSERT) != 0) Die("store");
  }
  Report("store", t, n);
  ReportSize(name, payload);

  std::shuffle(order.begin(), order.end(), rng);
  t = Clock::now();
  for (uint64_t i : order) {
    MakeKey(i, key);
    datum got = dbm_fetch(db, k);
    MakeValue(i, 0, value);
    if (got.dsize != 100 || std::memcmp(got.dptr, value, 100) != 0) Die("fetch");
  }
  Report("fetch", t, n);

  t = Clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    MakeKey(n + i, key);
    if (dbm_fetch(db, k).dptr != nullptr) Die("absent key found");
  }
  Report("fetch absent", t, n);

  t = Clock::now();
  for (uint64_t i : order) {
    MakeKey(i, key);
    MakeValue(i, 1, value);
    if (dbm_store(db, k, v, DBM_REPLACE) != 0) Die("replace");
  }
  Report("replace", t, n);
  ReportSize(name, payload);

  t = Clock::now();
  uint64_t walked = 0;
  for (datum w = dbm_firstkey(db); w.dptr != nullptr; w = dbm_nextkey(db)) ++walked;
  if (walked != n) Die("walk count");
  Report("walk", t, n);
  dbm_close(db);

  if (dbminit(name.c_str()) != 0) Die("dbminit");
  t = Clock::now();
  walked = 0;
  for (datum w = firstkey(); w.dptr != nullptr; w = nextkey(w)) ++walked;
  if (walked != n) Die("keyed walk count");
  Report("walk by key", t, n);
  dbmclose();

  db = dbm_open(name.c_str(), O_RDWR, 0);
  if (!db) Die("reopen");
  std::shuffle(order.begin(), order.end(), rng);
  t = Clock::now();
  for (uint64_t i : order) {
    MakeKey(i, key);
    if (dbm_delete(db, k) != 0) Die("delete");
  }
  Report("delete", t, n);
  dbm_close(db);
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("%-14s %9ld KiB\n", "peak rss", ru.ru_maxrss);
  ::unlink((name + ".pag").c_str());
  ::unlink((name + ".dir").c_str());
  return 0;
}
