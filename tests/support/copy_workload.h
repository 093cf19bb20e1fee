// A writer's workload for the online copy's tests, and the model of the
// states it goes through: step i (from 1) of a seed is one change (a store
// that replaces or inserts, an insert-only store, a delete, a batch of
// several of them) or a reorganize, decided by the seed alone, so a test
// replays the steps without the database to learn every state the writer
// went through. Contents are mostly short, some long enough to span
// several 64 KiB regions of the file; the keys grow in number as the steps
// go, so buckets split and the file grows.
//
// A state is told by its fingerprint: the record count and the sum of a
// hash of every (key, content), which a copy gives by one walk.
#ifndef KESH_TESTS_SUPPORT_COPY_WORKLOAD_H
#define KESH_TESTS_SUPPORT_COPY_WORKLOAD_H

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <kesh/kesh.h>

namespace kesh_test::copy {

struct Fingerprint {
  uint64_t hash = 0;
  uint64_t count = 0;
  bool operator==(const Fingerprint &o) const { return hash == o.hash && count == o.count; }
};

struct WorkloadOptions {
  uint64_t seed = 1;
  uint32_t reorganize_every = 0;  // steps; 0: never
  uint32_t max_keys = 20000;
  // Records of 1 KiB in the state before step 1 (a larger file to copy),
  // which Fill stores.
  uint32_t fill = 0;
};

class Workload {
 public:
  explicit Workload(const WorkloadOptions &options);

  // Stores the records of options.fill into a new database, in batches.
  bool Fill(kesh_db db) const;

  // Makes the next step on db, or only in the model when db is null. False
  // when the database refused it (kesh_errno tells).
  bool Step(kesh_db db);
  uint64_t steps() const { return steps_; }
  Fingerprint fingerprint() const { return {hash_, model_.size()}; }

 private:
  void Put(const std::string &key, std::string content);
  void Erase(const std::string &key);
  std::string Key();
  std::string Content(uint32_t salt);

  WorkloadOptions options_;
  std::mt19937_64 rng_;
  uint64_t steps_ = 0;
  uint64_t hash_ = 0;
  std::unordered_map<std::string, std::string> model_;
};

// The fingerprints of the states after steps 0..steps of a seed.
std::vector<Fingerprint> StatesOf(const WorkloadOptions &options, uint64_t steps);
// The fingerprint of what db holds, by a walk; false when the walk failed.
bool FingerprintOf(kesh_db db, Fingerprint *out);
// The first state in [lo, hi] with that fingerprint, or -1.
long long StateIn(const std::vector<Fingerprint> &states, const Fingerprint &f, uint64_t lo,
                  uint64_t hi);

}  // namespace kesh_test::copy

#endif  // KESH_TESTS_SUPPORT_COPY_WORKLOAD_H
