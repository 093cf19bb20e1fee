// std::unordered_map in memory: the ceiling, with no file and no promise
// beyond the process.
#include <string>
#include <unordered_map>

#include "engine.h"

namespace kesh_bench {
namespace {

class MemoryEngine final : public Engine {
 public:
  std::string Name() const override { return "std::unordered_map"; }
  std::string Setting() const override {
    return "in memory, no file: the ceiling; reserve(N) before the inserts";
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
    return map_.try_emplace(std::string(key), value).second;
  }
  bool Replace(std::string_view key, std::string_view value) override {
    scratch_.assign(key);
    auto it = map_.find(scratch_);
    if (it == map_.end()) return false;
    it->second.assign(value);
    return true;
  }
  Found Fetch(std::string_view key, std::string_view expect) override {
    scratch_.assign(key);
    auto it = map_.find(scratch_);
    if (it == map_.end()) return Found::kNo;
    return Compare(it->second.data(), it->second.size(), expect);
  }
  bool Delete(std::string_view key) override {
    scratch_.assign(key);
    return map_.erase(scratch_) == 1;
  }
  bool Walk(WalkTotals *totals) override {
    for (const auto &[key, value] : map_) totals->Add(key.data(), key.size());
    return true;
  }

 private:
  std::unordered_map<std::string, std::string> map_;
  std::string scratch_;  // the probe key, reused so a lookup allocates nothing
};

}  // namespace

std::unique_ptr<Engine> MakeMemory() { return std::make_unique<MemoryEngine>(); }

}  // namespace kesh_bench
