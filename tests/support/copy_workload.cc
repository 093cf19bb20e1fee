/*
 * Runs a seeded sequence of changes against a database and an in-memory map together, keeping a
 * running fingerprint of the map. The constructor puts the fill records in the map only, so Fill
 * must store the same ones in the database before the first Step. StatesOf replays a seed without
 * a database and records the fingerprint after each step. FingerprintOf computes the same sum from
 * a walk, and StateIn looks it up in that list.
 */
#include "support/copy_workload.h"

#include <algorithm>
#include <functional>

namespace kesh_test::copy {

namespace {

datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Record hashes are summed, so walk order does not matter. std::hash is only stable within one run
// of a program, so fingerprints must not be kept from one run to another.
uint64_t RecordHash(std::string_view key, std::string_view content) {
  const std::hash<std::string_view> h;
  return Mix(h(key) * 0x100000001b3ull ^ Mix(h(content) + content.size()));
}

}  // namespace

static std::string FillKey(uint32_t i) { return "fill-" + std::to_string(i); }
static std::string FillContent(uint32_t i) { return std::string(1024, static_cast<char>('A' + i % 26)); }

Workload::Workload(const WorkloadOptions &options) : options_(options), rng_(options.seed) {
  for (uint32_t i = 0; i < options.fill; ++i) Put(FillKey(i), FillContent(i));
}

bool Workload::Fill(kesh_db db) const {
  for (uint32_t i = 0; i < options_.fill; i += 5000) {
    if (kesh_begin(db) != 0) return false;
    for (uint32_t j = i; j < std::min(options_.fill, i + 5000); ++j)
      if (kesh_store(db, D(FillKey(j)), D(FillContent(j)), KESH_STORE_REPLACE) != 0) return false;
    if (kesh_commit(db) != 0) return false;
  }
  return true;
}

std::string Workload::Key() {
  // The key range grows by one every four steps: 500 at the start, 1500 at step 4000, and the
  // default cap of 20000 from step 78000. max_keys must be at least 1, or the modulo below divides
  // by zero.
  const uint64_t span = std::min<uint64_t>(options_.max_keys, 500 + steps_ / 4);
  return "key-" + std::to_string(rng_() % span);
}

std::string Workload::Content(uint32_t salt) {
  const uint64_t r = rng_();
  // One in 128 long: 70 to 200 KiB, across two to four regions.
  const size_t n = r % 128 == 0 ? 70000 + (r >> 8) % 130000 : 1 + (r >> 8) % 300;
  std::string c(n, static_cast<char>('a' + salt % 26));
  // The step number at the front makes contents from different steps differ even when length and
  // letter agree. A shorter content keeps only what fits: step 1234 with n = 3 gives "123".
  const std::string tag = std::to_string(steps_) + ":";
  std::copy(tag.begin(), tag.begin() + static_cast<std::ptrdiff_t>(std::min(tag.size(), n)), c.begin());
  if (n > 64) c[n - 1] = static_cast<char>(r >> 40);
  return c;
}

void Workload::Put(const std::string &key, std::string content) {
  auto it = model_.find(key);
  if (it != model_.end()) {
    // Unsigned arithmetic wraps, so this takes out exactly what was added for the old content. It
    // must come before the content is overwritten.
    hash_ -= RecordHash(key, it->second);
    it->second = std::move(content);
    hash_ += RecordHash(key, it->second);
  } else {
    // Hashed first, because the next line moves the content away.
    hash_ += RecordHash(key, content);
    model_.emplace(key, std::move(content));
  }
}

void Workload::Erase(const std::string &key) {
  auto it = model_.find(key);
  if (it == model_.end()) return;
  hash_ -= RecordHash(key, it->second);
  model_.erase(it);
}

bool Workload::Step(kesh_db db) {
  ++steps_;
  // A reorganize step draws nothing from rng_ and leaves the model alone, so its state has the
  // same fingerprint as the one before.
  if (options_.reorganize_every != 0 && steps_ % options_.reorganize_every == 0)
    return db == nullptr || kesh_reorganize(db) == 0;
  const uint64_t kind = rng_() % 100;
  // The model changes only after the database has given the expected answer. The random draws are
  // the same with a null db, which keeps a replay in line with the real run.
  auto one = [&](uint64_t what) {
    const std::string key = Key();
    if (what < 55) {
      std::string c = Content(static_cast<uint32_t>(what));
      if (db != nullptr && kesh_store(db, D(key), D(c), KESH_STORE_REPLACE) != 0) return false;
      Put(key, std::move(c));
    } else if (what < 70) {
      std::string c = Content(static_cast<uint32_t>(what));
      const bool stored = model_.count(key) != 0;
      // An insert must answer 1 for a key the model holds and 0 for a new one; anything else fails
      // the step.
      if (db != nullptr && kesh_store(db, D(key), D(c), KESH_STORE_INSERT) != (stored ? 1 : 0)) return false;
      if (!stored) Put(key, std::move(c));
    } else {
      const bool stored = model_.count(key) != 0;
      if (db != nullptr && (kesh_delete(db, D(key)) == 0) != stored) return false;
      Erase(key);
    }
    return true;
  };
  if (kind < 90) return one(rng_() % 100);
  // A batch of 2 to 40 changes: one step, wholly in a state or out.
  const uint64_t n = 2 + rng_() % 39;
  if (db != nullptr && kesh_begin(db) != 0) return false;
  for (uint64_t i = 0; i < n; ++i)
    if (!one(rng_() % 100)) return false;
  return db == nullptr || kesh_commit(db) == 0;
}

std::vector<Fingerprint> StatesOf(const WorkloadOptions &options, uint64_t steps) {
  Workload w(options);
  // The state before step 1 goes in first, so that an index in the vector is a step number.
  std::vector<Fingerprint> states{w.fingerprint()};
  states.reserve(steps + 1);
  while (w.steps() < steps) {
    w.Step(nullptr);
    states.push_back(w.fingerprint());
  }
  return states;
}

bool FingerprintOf(kesh_db db, Fingerprint *out) {
  *out = Fingerprint{};
  const int r = kesh_walk(
      db,
      [](void *arg, datum key, datum content) {
        auto *f = static_cast<Fingerprint *>(arg);
        f->hash += RecordHash(std::string_view(key.dptr, static_cast<size_t>(key.dsize)),
                              std::string_view(content.dptr, static_cast<size_t>(content.dsize)));
        ++f->count;
        return 0;
      },
      out);
  return r == 0;
}

long long StateIn(const std::vector<Fingerprint> &states, const Fingerprint &f, uint64_t lo,
                  uint64_t hi) {
  for (uint64_t s = lo; s <= hi && s < states.size(); ++s)
    if (states[s] == f) return static_cast<long long>(s);
  return -1;
}

}  // namespace kesh_test::copy
