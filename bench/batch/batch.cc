// kesh_batch: N inserts committed in batches of B changes, on one engine,
// printing one JSON object with the result on stdout. batch.py runs it once
// per engine, batch size and mode, each in a process of its own, and builds
// the tables.
//
//   kesh_batch --list
//   kesh_batch --engine ID --dir DIR --inserts N --batch B [--sync] [--no-floor]
//              [--seed S]
//
// The drivers are the comparison's (bench/compare), with their tunings; a
// batch is Begin(), B inserts of new keys in a random order, Commit(). B = 0
// runs no batch calls at all: every insert is its own commit, as in the
// comparison. The last batch may hold fewer than B. With --sync every
// commit is on stable storage when it returns, and each batch is paired with
// one round of the floor (one 4 KiB overwrite and fdatasync of a file beside
// the database) just before it, untimed in the batch's own figure, as
// compare.py pairs every sync insert; --no-floor leaves the floor out (for
// the runs under strace that count the flushes).
//
// Afterwards, untimed: a batch of one insert is aborted and its key must be
// absent, and a walk must find the N records.
//
// An engine without batches (or kesh before kesh_begin exists) prints
// {"available": false, "reason": ...} and exits 0, so that the report shows
// it as not available rather than failed.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "engine.h"
#include "measure.h"

namespace kesh_bench {
namespace {

int Usage() {
  fprintf(stderr,
          "usage: kesh_batch --list\n"
          "       kesh_batch --engine ID --dir DIR --inserts N --batch B [--sync] [--no-floor]\n"
          "                  [--seed S]\n");
  return 2;
}

void Unavailable(const std::string &id, Engine *engine, const std::string &reason) {
  printf("{\"engine\":%s,\"name\":%s,\"available\":false,\"reason\":%s}\n", Quote(id).c_str(),
         Quote(engine->Name()).c_str(), Quote(reason).c_str());
}

void RunBatches(const std::string &id, Engine *engine, const std::string &dir, uint64_t n,
                uint64_t batch, bool sync, bool floor, uint64_t seed) {
  Generator gen{seed};
  EngineOptions options{dir, n + 1, sync};
  options.batches = batch > 0;
  if (!engine->Open(options)) Fail(id, "open failed");
  std::vector<uint32_t> order(n);
  for (uint64_t i = 0; i < n; ++i) order[i] = uint32_t(i);
  Shuffle(&order, Mix(seed + 6));
  char key[kKeySize];
  std::vector<char> value(gen.value_size);
  auto insert = [&](uint64_t i) {
    gen.Key(i, key);
    gen.Value(i, 0, value.data());
    if (!engine->Insert({key, kKeySize}, {value.data(), value.size()}))
      Fail(id, "insert failed", engine->TooLarge() ? 3 : 1);
  };

  uint64_t total = 0, floor_ns = 0, batches = 0;
  {
    std::unique_ptr<FlushProbe> probe;
    if (sync && floor) probe = std::make_unique<FlushProbe>(dir);
    size_t step = batch ? batch : 1;
    for (size_t at = 0; at < order.size(); at += step) {
      size_t end = std::min(order.size(), at + step);
      if (probe) floor_ns += probe->One();
      uint64_t start = NowNs();
      if (batch && !engine->Begin()) Fail(id, "begin failed");
      for (size_t k = at; k < end; ++k) insert(order[k]);
      if (batch && !engine->Commit()) Fail(id, "commit failed");
      total += NowNs() - start;
      ++batches;
    }
  }

  // An aborted batch leaves nothing behind; the committed ones are whole.
  if (batch) {
    if (!engine->Begin()) Fail(id, "begin failed");
    insert(n);
    if (!engine->Abort()) Fail(id, "abort failed");
    gen.Key(n, key);
    gen.Value(n, 0, value.data());
    engine->BeginReads();
    Found found = engine->Fetch({key, kKeySize}, {value.data(), value.size()});
    engine->EndReads();
    if (found != Found::kNo) Fail(id, "an aborted insert is stored");
  }
  WalkTotals totals;
  if (!engine->Walk(&totals) || totals.count != n)
    Fail(id, "walk after the batches saw " + std::to_string(totals.count) + " records, not " +
                 std::to_string(n));
  if (!engine->Close()) Fail(id, "close failed");

  printf("{\"engine\":%s,\"name\":%s,\"setting\":%s,\"batch_note\":%s,\"available\":true,"
         "\"inserts\":%" PRIu64 ",\"batch\":%" PRIu64 ",\"batches\":%" PRIu64
         ",\"sync\":%s,\"ns\":%" PRIu64 ",\"ns_per_change\":%.1f,\"ns_per_batch\":%.1f",
         Quote(id).c_str(), Quote(engine->Name()).c_str(), Quote(engine->Setting()).c_str(),
         Quote(engine->BatchNote()).c_str(), n, batch, batches, sync ? "true" : "false", total,
         double(total) / double(n), double(total) / double(batches));
  if (sync && floor) printf(",\"floor_ns\":%.1f", double(floor_ns) / double(batches));
  printf("}\n");
}

}  // namespace
}  // namespace kesh_bench

int main(int argc, char **argv) {
  using namespace kesh_bench;
  std::string engine_id, dir;
  uint64_t inserts = 0, batch = 0, seed = 20261222;
  bool list = false, sync = false, floor = true, have_batch = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--list") {
      list = true;
    } else if (arg == "--sync") {
      sync = true;
    } else if (arg == "--no-floor") {
      floor = false;
    } else if (arg == "--engine" && has_value) {
      engine_id = argv[++i];
    } else if (arg == "--dir" && has_value) {
      dir = argv[++i];
    } else if (arg == "--inserts" && has_value) {
      if ((inserts = Count(argv[++i])) == 0) return Usage();
    } else if (arg == "--batch" && has_value) {
      std::string text = argv[++i];
      batch = text == "0" ? 0 : Count(text.c_str());
      if (batch == 0 && text != "0") return Usage();
      have_batch = true;
    } else if (arg == "--seed" && has_value) {
      seed = strtoull(argv[++i], nullptr, 10);
    } else {
      return Usage();
    }
  }
  if (list) {
    for (const auto &e : BuiltEngines()) {
      std::unique_ptr<Engine> engine = e.make();
      printf("built %s %s\n", e.id, engine->CanBatch() ? "batch" : "nobatch");
    }
    return 0;
  }
  if (engine_id.empty() || dir.empty() || inserts == 0 || !have_batch) return Usage();
  for (const auto &e : BuiltEngines()) {
    if (engine_id != e.id) continue;
    std::unique_ptr<Engine> engine = e.make();
    if (sync && !engine->CanSync()) {
      Unavailable(engine_id, engine.get(), "no sync setting");
      return 0;
    }
    if (batch > 0 && !engine->CanBatch()) {
      Unavailable(engine_id, engine.get(),
                  engine_id == "kesh" ? "not available in this build (kesh_begin, kesh_commit "
                                        "and kesh_abort are not declared in kesh.h)"
                                      : "the driver offers no batches");
      return 0;
    }
    RunBatches(engine_id, engine.get(), dir, inserts, batch, sync, floor, seed);
    return 0;
  }
  fprintf(stderr, "kesh_batch: no engine %s in this build\n", engine_id.c_str());
  return 2;
}
