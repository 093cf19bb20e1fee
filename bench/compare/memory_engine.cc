// std::unordered_map in memory: the ceiling, with no file and no promise
// beyond the process. Keys and contents are held inline in the map's nodes
// (fixed-size arrays, the workload's sizes), so a lookup costs the bucket
// and one node, not two more heap blocks.
#include <array>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "engine.h"

namespace kesh_bench {
namespace {

using Key = std::array<char, 16>;
using Value = std::array<char, 100>;

struct KeyHash {
  size_t operator()(const Key &k) const {
    return std::hash<std::string_view>()(std::string_view(k.data(), k.size()));
  }
};

class MemoryEngine final : public Engine {
 public:
  std::string Name() const override { return "std::unordered_map"; }
  std::string Setting() const override {
    return "in memory, no file: the ceiling; 16-byte keys and 100-byte contents inline in the "
           "nodes, std::hash of the key bytes, reserve(N) before the inserts";
  }
  bool CanSync() const override { return false; }

  bool Open(const EngineOptions &options) override {
    map_.reserve(options.records);
    return true;
  }
  bool Close() override {
    map_.clear();
    return true;
  }
  bool Insert(std::string_view key, std::string_view value) override {
    Key k;
    Value v;
    if (!Load(key, &k) || value.size() != v.size()) return false;
    memcpy(v.data(), value.data(), v.size());
    return map_.try_emplace(k, v).second;
  }
  bool Replace(std::string_view key, std::string_view value) override {
    Key k;
    if (!Load(key, &k) || value.size() != Value().size()) return false;
    auto it = map_.find(k);
    if (it == map_.end()) return false;
    memcpy(it->second.data(), value.data(), value.size());
    return true;
  }
  Found Fetch(std::string_view key, std::string_view expect) override {
    Key k;
    if (!Load(key, &k)) return Found::kError;
    auto it = map_.find(k);
    if (it == map_.end()) return Found::kNo;
    return Compare(it->second.data(), it->second.size(), expect);
  }
  bool Delete(std::string_view key) override {
    Key k;
    return Load(key, &k) && map_.erase(k) == 1;
  }
  bool Walk(WalkTotals *totals) override {
    for (const auto &[key, value] : map_) totals->Add(key.data(), key.size());
    return true;
  }

 private:
  static bool Load(std::string_view key, Key *k) {
    if (key.size() != k->size()) return false;
    memcpy(k->data(), key.data(), k->size());
    return true;
  }

  std::unordered_map<Key, Value, KeyHash> map_;
};

}  // namespace

std::unique_ptr<Engine> MakeMemory() { return std::make_unique<MemoryEngine>(); }

}  // namespace kesh_bench
