// A driver for profiling one phase of the native workload (16-byte keys,
// 100-byte contents, random orders as in native_bench): the phases before
// it run unprofiled, then the chosen phase runs between "enable" and
// "disable" written to a perf control FIFO, so that
//
//   mkfifo ctl ack
//   perf record -e cpu-clock -D -1 --control fifo:ctl,ack -g --
//       bench/phase_profile delete 1000000 /tmp/p.kesh ctl ack
//
// (one command line) samples only that phase. Without the FIFO arguments it only times it.
// Usage: phase_profile insert|replace|delete [N] [file] [ctl ack]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <kesh/kesh.h>

#include "workload.h"

namespace {

[[noreturn]] void Die(const char *what) {
  std::fprintf(stderr, "phase_profile: %s: %s\n", what, kesh_strerror(kesh_errno));
  std::exit(1);
}

// perf's control FIFO: a command, then its acknowledgement read back.
void Control(int ctl, int ack, const char *command) {
  if (ctl < 0) return;
  if (write(ctl, command, std::strlen(command)) < 0) Die("control fifo");
  char buf[16];
  if (read(ack, buf, sizeof buf) < 0) Die("ack fifo");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: phase_profile insert|replace|delete [N] [file] [ctl ack]\n");
    return 2;
  }
  const std::string phase = argv[1];
  const uint64_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  const std::string path = argc > 3 ? argv[3] : "phase_profile.kesh";
  int ctl = -1, ack = -1;
  if (argc > 5) {
    ctl = open(argv[4], O_WRONLY);
    ack = open(argv[5], O_RDONLY);
    if (ctl < 0 || ack < 0) Die("control fifos");
  }
  unlink(path.c_str());
  kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_NEW, 0644, nullptr);
  if (db == nullptr) Die("open");
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::mt19937_64 rng(42);
  char key[16], value[100];
  auto run = [&](const char *name, uint32_t round, bool profiled, auto op) {
    std::shuffle(order.begin(), order.end(), rng);
    if (profiled) Control(ctl, ack, "enable");
    const auto t = kesh_bench::Clock::now();
    for (uint32_t i : order) op(i, round);
    kesh_bench::Report(name, t, n);
    if (profiled) Control(ctl, ack, "disable");
  };
  auto store = [&](uint32_t i, uint32_t round) {
    kesh_bench::MakeKey(i, key);
    kesh_bench::MakeValue(i, round, value);
    datum k{key, 16}, v{value, 100};
    if (kesh_store(db, k, v, KESH_STORE_REPLACE) != 0) Die("store");
  };
  run("insert", 0, phase == "insert", store);
  if (phase != "insert") run("replace", 1, phase == "replace", store);
  if (phase == "delete")
    run("delete", 0, true, [&](uint32_t i, uint32_t) {
      kesh_bench::MakeKey(i, key);
      datum k{key, 16};
      if (kesh_delete(db, k) != 0) Die("delete");
    });
  kesh_close(db);
  unlink(path.c_str());
  return 0;
}
