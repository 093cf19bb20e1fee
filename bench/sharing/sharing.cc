// kesh_sharing: fetch throughput of readers beside a writer, one
// measurement per run, printed as one JSON object on stdout. sharing.py
// runs the matrix (1, 2, 4, 8 readers, alone and with a writer; the writer
// alone) and builds the tables.
//
//   kesh_sharing --list
//   kesh_sharing --engine ID --dir DIR --load N [--seed S]
//   kesh_sharing --engine ID --dir DIR --records N --mode processes|threads
//                --readers R --writer none|yes --seconds T
//                [--reader-cores C,C,...] [--writer-core C] [--kesh-threads] [--seed S]
//
// --load makes the database in DIR with records 0..N-1 (16-byte keys,
// 100-byte contents). A measurement then opens it:
//   processes  R reader processes, each with a handle of its own opened for
//              reading, and with --writer yes one writer process with a
//              handle opened for writing (opened first);
//   threads    one handle in this process, R reader threads on it, and with
//              --writer yes one writer thread on it too.
// Each process or thread pins itself to its core with sched_setaffinity
// (reader i to the i-th of --reader-cores, the writer to --writer-core). All
// start together and work untimed for a warm-up (a fifth of T, at most
// 0.5 s); then each reader fetches random keys below N for T seconds,
// checking that every content is version 0 or 1 of its key, and the writer
// stores at full speed until the last reader ends (T seconds when there is
// none): nine replaces of a random key below N by version 0 or 1, then one
// insert of a new key from N up.
//
// When the engine refuses an open because of the other side (today's kesh:
// KESH_ERR_LOCKED for a reader beside a writer), or its handle is not safe
// under threads, the run prints {"available": false, "reason": ...} and
// exits 0. A wrong content, a missing key or a failed call ends it with
// status 1.
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "store.h"

namespace kesh_bench {
namespace {

struct Config {
  std::string engine, dir;
  uint64_t records = 0, seed = 20261222;
  bool threads = false, writer = false, kesh_threads = false;
  int readers = 0;
  double seconds = 1;
  std::vector<int> reader_cores;
  int writer_core = -1;
};

std::unique_ptr<SharedStore> MakeStore(const std::string &id, bool kesh_threads) {
  if (id == "kesh") return MakeSharedKesh(kesh_threads);
#ifdef KESH_COMPARE_LMDB
  if (id == "lmdb") return MakeSharedLmdb();
#endif
#ifdef KESH_COMPARE_TKRZW
  if (id == "tkrzw") return MakeSharedTkrzw();
#endif
  return nullptr;
}

const char *const kIds[] = {"kesh", "lmdb", "tkrzw"};

bool Pin(int core) {
  if (core < 0) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;  // 0: the calling thread
}

// What one reader or the writer did.
struct Tally {
  uint64_t ops = 0;
  uint64_t ns = 0;
  int status = 0;  // 0 done, 1 failed
  char reason[200] = {};
};

void SetReason(Tally *t, const std::string &why) {
  snprintf(t->reason, sizeof t->reason, "%s", why.c_str());
  t->status = 1;
}

// Untimed work before each side's count starts: the mapping's first faults
// and the caches' first misses, which a fresh copy of the file has to pay.
double WarmSeconds(double seconds) { return seconds / 5 < 0.5 ? seconds / 5 : 0.5; }

// Fetches random keys below n: untimed for the warm-up, then counted until
// `seconds` more have passed.
void ReadLoop(Handle *handle, const Generator &gen, uint64_t n, int index, double seconds,
              Tally *t) {
  std::unique_ptr<Reader> reader = handle->NewReader();
  if (!reader) return SetReason(t, "no reader");
  Expect expect(gen);
  char key[kKeySize];
  uint64_t state = Mix(gen.seed ^ (uint64_t(index + 1) * 0x9e3779b97f4a7c15ULL));
  uint64_t warm_end = NowNs() + uint64_t(WarmSeconds(seconds) * 1e9);
  uint64_t start = 0, limit = 0, now = NowNs();
  uint64_t ops = 0;
  while (start == 0 || now < limit) {
    if (start == 0 && now >= warm_end) {
      start = now;
      limit = start + uint64_t(seconds * 1e9);
      ops = 0;
    }
    for (int k = 0; k < 256; ++k) {
      state += 0x9e3779b97f4a7c15ULL;
      uint64_t i = Mix(state) % n;
      gen.Key(i, key);
      expect.Set(i);
      Found found = reader->Fetch({key, kKeySize}, &expect);
      if (found != Found::kYes)
        return SetReason(t, found == Found::kWrong ? "a reader saw a content never stored"
                                                    : "a reader's fetch failed or found nothing");
    }
    ops += 256;
    now = NowNs();
  }
  t->ops = ops;
  t->ns = now - start;
}

// Stores until *stop is set, counting from the end of the warm-up.
void WriteLoop(Handle *handle, const Generator &gen, uint64_t n, double seconds,
               const std::atomic<int> *stop, Tally *t) {
  char key[kKeySize], value[kDefaultValueSize];
  uint64_t state = Mix(gen.seed ^ 0x5bd1e995ULL), inserted = 0, ops = 0;
  uint64_t warm_end = NowNs() + uint64_t(WarmSeconds(seconds) * 1e9), start = 0;
  while (stop->load(std::memory_order_relaxed) == 0) {
    if (start == 0 && NowNs() >= warm_end) {
      start = NowNs();
      ops = 0;
    }
    for (int k = 0; k < 10; ++k) {
      bool insert = k == 9;
      uint64_t i;
      if (insert) {
        i = n + inserted++;
      } else {
        state += 0x9e3779b97f4a7c15ULL;
        i = Mix(state) % n;
      }
      gen.Key(i, key);
      gen.Value(i, insert ? 0 : (ops >> 4) & 1, value);
      if (!handle->Store({key, kKeySize}, {value, gen.value_size}, insert))
        return SetReason(t, "the writer's store failed");
      ++ops;
    }
  }
  if (start == 0) return SetReason(t, "the writer stopped within its warm-up");
  t->ops = ops;
  t->ns = NowNs() - start;
}

void PrintUnavailable(const Config &c, SharedStore *store, const std::string &why) {
  printf("{\"engine\":%s,\"name\":%s,\"mode\":\"%s\",\"readers\":%d,\"writer\":%s,"
         "\"available\":false,\"reason\":%s}\n",
         Quote(c.engine).c_str(), Quote(store->Name()).c_str(),
         c.threads ? "threads" : "processes", c.readers, c.writer ? "true" : "false",
         Quote(why).c_str());
}

void PrintResult(const Config &c, SharedStore *store, const std::vector<Tally> &readers,
                 const Tally *writer) {
  printf("{\"engine\":%s,\"name\":%s,\"setting\":%s,\"mode\":\"%s\",\"readers\":%d,"
         "\"writer\":%s,\"available\":true,\"records\":%" PRIu64 ",\"seconds\":%g",
         Quote(c.engine).c_str(), Quote(store->Name()).c_str(), Quote(store->Setting()).c_str(),
         c.threads ? "threads" : "processes", c.readers, c.writer ? "true" : "false", c.records,
         c.seconds);
  // A reader's ns per fetch is the readers' time over the fetches of all of
  // them (readers / aggregate rate), so that one reader slowed by another
  // process on its core does not outweigh the others.
  double per_s = 0;
  printf(",\"reader_fetches\":[");
  for (size_t i = 0; i < readers.size(); ++i) {
    printf("%s%" PRIu64, i ? "," : "", readers[i].ops);
    per_s += double(readers[i].ops) / (double(readers[i].ns) / 1e9);
  }
  printf("],\"fetches_per_s\":%.0f,\"ns_per_fetch\":%.1f", per_s,
         per_s > 0 ? double(readers.size()) * 1e9 / per_s : 0.0);
  if (writer)
    printf(",\"writer_stores\":%" PRIu64 ",\"stores_per_s\":%.0f", writer->ops,
           double(writer->ops) / (double(writer->ns) / 1e9));
  printf(",\"reader_cores\":[");
  for (int i = 0; i < c.readers; ++i)
    printf("%s%d", i ? "," : "",
           c.reader_cores.empty() ? -1 : c.reader_cores[size_t(i) % c.reader_cores.size()]);
  printf("],\"writer_core\":%d}\n", c.writer ? c.writer_core : -1);
}

int ReaderCore(const Config &c, int i) {
  return c.reader_cores.empty() ? -1 : c.reader_cores[size_t(i) % c.reader_cores.size()];
}

// --- threads on one handle ------------------------------------------------

int RunThreads(const Config &c, SharedStore *store, const Generator &gen) {
  if (!store->ThreadSafeHandle() && c.readers + (c.writer ? 1 : 0) > 1) {
    PrintUnavailable(c, store,
                     "not available in this build: one handle is not safe under threads "
                     "(--kesh-threads turns it on)");
    return 0;
  }
  std::unique_ptr<Handle> handle;
  std::string why;
  switch (store->Open(c.dir, c.writer, c.records, &handle, &why)) {
    case OpenOutcome::kOpened: break;
    case OpenOutcome::kUnavailable: PrintUnavailable(c, store, why); return 0;
    case OpenOutcome::kFailed: Fail(c.engine, why);
  }
  std::vector<Tally> tallies(size_t(c.readers));
  Tally writer;
  std::atomic<int> ready{0}, go{0}, stop{0};
  int parties = c.readers + (c.writer ? 1 : 0);
  auto wait_go = [&] {
    ready.fetch_add(1);
    while (go.load() == 0) std::this_thread::yield();
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < c.readers; ++i)
    threads.emplace_back([&, i] {
      if (!Pin(ReaderCore(c, i))) SetReason(&tallies[size_t(i)], "sched_setaffinity failed");
      wait_go();
      if (tallies[size_t(i)].status == 0)
        ReadLoop(handle.get(), gen, c.records, i, c.seconds, &tallies[size_t(i)]);
    });
  std::thread writer_thread;
  if (c.writer)
    writer_thread = std::thread([&] {
      if (!Pin(c.writer_core)) SetReason(&writer, "sched_setaffinity failed");
      wait_go();
      if (writer.status == 0) WriteLoop(handle.get(), gen, c.records, c.seconds, &stop, &writer);
    });
  while (ready.load() < parties) std::this_thread::yield();
  go.store(1);
  for (auto &t : threads) t.join();
  if (c.readers == 0) usleep(useconds_t((WarmSeconds(c.seconds) + c.seconds) * 1e6));
  stop.store(1);
  if (writer_thread.joinable()) writer_thread.join();
  for (const Tally &t : tallies)
    if (t.status) Fail(c.engine, t.reason);
  if (writer.status) Fail(c.engine, writer.reason);
  PrintResult(c, store, tallies, c.writer ? &writer : nullptr);
  return 0;
}

// --- reader processes beside a writer process --------------------------------

// What a child tells the parent: its open's outcome, then its tally.
struct Message {
  int index;  // reader index, or -1 for the writer
  int outcome;  // OpenOutcome while opening; then 0
  Tally tally;
};

bool WriteAll(int fd, const void *p, size_t n) {
  return write(fd, p, n) == ssize_t(n);  // under PIPE_BUF: one atomic write
}

bool ReadMessage(int fd, Message *m) { return read(fd, m, sizeof *m) == ssize_t(sizeof *m); }

// A child: pin, open, report, wait for the start, run, report.
[[noreturn]] void Child(const Config &c, SharedStore *store, const Generator &gen, int index,
                        int to_parent, int go_fd, const std::atomic<int> *stop,
                        const std::atomic<int> *cancel) {
  Message m{index, 0, {}};
  bool writer = index < 0;
  if (!Pin(writer ? c.writer_core : ReaderCore(c, index))) {
    m.outcome = int(OpenOutcome::kFailed);
    SetReason(&m.tally, "sched_setaffinity failed");
    WriteAll(to_parent, &m, sizeof m);
    _exit(0);
  }
  std::unique_ptr<Handle> handle;
  std::string why;
  OpenOutcome outcome = store->Open(c.dir, writer, c.records, &handle, &why);
  m.outcome = int(outcome);
  if (outcome != OpenOutcome::kOpened) SetReason(&m.tally, why);
  WriteAll(to_parent, &m, sizeof m);
  if (outcome != OpenOutcome::kOpened) _exit(0);
  char byte;
  while (read(go_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  if (cancel->load() != 0) {
    handle.reset();
    _exit(0);
  }
  m = Message{index, 0, {}};
  if (writer)
    WriteLoop(handle.get(), gen, c.records, c.seconds, stop, &m.tally);
  else
    ReadLoop(handle.get(), gen, c.records, index, c.seconds, &m.tally);
  handle.reset();
  WriteAll(to_parent, &m, sizeof m);
  _exit(0);
}

int RunProcesses(const Config &c, SharedStore *store, const Generator &gen) {
  // stop and cancel live in a shared page, so every child sees the parent's
  // stores to them.
  void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) Fail(c.engine, "mmap failed");
  std::atomic<int> *stop = new (page) std::atomic<int>(0);
  std::atomic<int> *cancel = new (static_cast<char *>(page) + 64) std::atomic<int>(0);
  // A failure in the parent first releases the children: those waiting to
  // start see `cancel`, the writer sees `stop`.
  auto die = [&](const std::string &why) {
    cancel->store(1);
    stop->store(1);
    Fail(c.engine, why);
  };
  int to_parent[2], go[2];
  if (pipe(to_parent) != 0 || pipe(go) != 0) Fail(c.engine, "pipe failed");
  fflush(stdout);
  std::vector<pid_t> children;
  auto spawn = [&](int index) {
    pid_t pid = fork();
    if (pid < 0) Fail(c.engine, "fork failed");
    if (pid == 0) {
      close(to_parent[0]);
      close(go[1]);
      Child(c, store, gen, index, to_parent[1], go[0], stop, cancel);
    }
    children.push_back(pid);
  };
  // The writer opens first, so that a reader's open meets a writer's handle.
  std::string unavailable;
  auto await_open = [&](int count) {
    for (int k = 0; k < count; ++k) {
      Message m;
      if (!ReadMessage(to_parent[0], &m)) die("a child ended before opening");
      if (m.outcome == int(OpenOutcome::kFailed)) die(m.tally.reason);
      if (m.outcome == int(OpenOutcome::kUnavailable) && unavailable.empty())
        unavailable = m.tally.reason;
    }
  };
  if (c.writer) {
    spawn(-1);
    await_open(1);
  }
  for (int i = 0; i < c.readers && unavailable.empty(); ++i) spawn(i);
  if (unavailable.empty()) await_open(c.readers);
  if (!unavailable.empty()) cancel->store(1);
  close(go[1]);  // every child waiting on the pipe starts now
  close(go[0]);
  std::vector<Tally> tallies(size_t(c.readers));
  Tally writer;
  if (unavailable.empty()) {
    for (int k = 0; k < c.readers; ++k) {
      Message m;
      if (!ReadMessage(to_parent[0], &m)) die("a reader ended without a result");
      tallies[size_t(m.index)] = m.tally;
    }
    if (c.readers == 0) usleep(useconds_t((WarmSeconds(c.seconds) + c.seconds) * 1e6));
    stop->store(1);
    if (c.writer) {
      Message m;
      if (!ReadMessage(to_parent[0], &m)) die("the writer ended without a result");
      writer = m.tally;
    }
  }
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  if (!unavailable.empty()) {
    PrintUnavailable(c, store, unavailable);
    return 0;
  }
  for (const Tally &t : tallies)
    if (t.status) Fail(c.engine, t.reason);
  if (writer.status) Fail(c.engine, writer.reason);
  PrintResult(c, store, tallies, c.writer ? &writer : nullptr);
  return 0;
}

std::vector<int> Cores(const std::string &text) {
  std::vector<int> cores;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    cores.push_back(atoi(text.substr(at, end - at).c_str()));
    at = end + 1;
  }
  return cores;
}

int Usage() {
  fprintf(stderr,
          "usage: kesh_sharing --list\n"
          "       kesh_sharing --engine ID --dir DIR --load N [--seed S]\n"
          "       kesh_sharing --engine ID --dir DIR --records N --mode processes|threads\n"
          "                    --readers R --writer none|yes --seconds T\n"
          "                    [--reader-cores C,C,...] [--writer-core C] [--kesh-threads]\n"
          "                    [--seed S]\n");
  return 2;
}

}  // namespace
}  // namespace kesh_bench

int main(int argc, char **argv) {
  using namespace kesh_bench;
  Config c;
  uint64_t load = 0;
  std::string mode;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--list") {
      list = true;
    } else if (arg == "--kesh-threads") {
      c.kesh_threads = true;
    } else if (arg == "--engine" && has_value) {
      c.engine = argv[++i];
    } else if (arg == "--dir" && has_value) {
      c.dir = argv[++i];
    } else if (arg == "--load" && has_value) {
      if ((load = Count(argv[++i])) == 0) return Usage();
    } else if (arg == "--records" && has_value) {
      if ((c.records = Count(argv[++i])) == 0) return Usage();
    } else if (arg == "--mode" && has_value) {
      mode = argv[++i];
    } else if (arg == "--readers" && has_value) {
      c.readers = atoi(argv[++i]);
    } else if (arg == "--writer" && has_value) {
      std::string w = argv[++i];
      if (w != "none" && w != "yes") return Usage();
      c.writer = w == "yes";
    } else if (arg == "--seconds" && has_value) {
      c.seconds = atof(argv[++i]);
    } else if (arg == "--reader-cores" && has_value) {
      c.reader_cores = Cores(argv[++i]);
    } else if (arg == "--writer-core" && has_value) {
      c.writer_core = atoi(argv[++i]);
    } else if (arg == "--seed" && has_value) {
      c.seed = strtoull(argv[++i], nullptr, 10);
    } else {
      return Usage();
    }
  }
  if (list) {
    for (const char *id : kIds) {
      std::unique_ptr<SharedStore> store = MakeStore(id, false);
      if (store)
        printf("built %s%s%s\n", id, store->Processes() ? " processes" : "",
               store->Threads() ? " threads" : "");
      else
        printf("missing %s\n", id);
    }
    return 0;
  }
  std::unique_ptr<SharedStore> store = MakeStore(c.engine, c.kesh_threads);
  if (!store || c.dir.empty()) return Usage();
  Generator gen{c.seed};
  if (load) {
    if (!store->Load(c.dir, gen, load)) Fail(c.engine, "load failed");
    return 0;
  }
  if (c.records == 0 || c.readers < 0 || c.readers > 64 || c.seconds <= 0 ||
      (c.readers == 0 && !c.writer))
    return Usage();
  if (mode == "threads") {
    c.threads = true;
    return RunThreads(c, store.get(), gen);
  }
  if (mode == "processes") return RunProcesses(c, store.get(), gen);
  return Usage();
}
