// std::unordered_map in memory: the ceiling, with no file and no promise
// beyond the process. Keys and contents are held inline in the map's nodes
// (fixed-size arrays of the workload's sizes, one map type per content size
// the runs use), so a lookup costs the bucket and one node, not two more
// heap blocks.
#include <array>
#include <cstdio>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "engine.h"

namespace kesh_bench {
namespace {

using Key = std::array<char, 16>;

// The standard library has no std::hash for std::array, so the map needs this one. It hashes a
// view of the 16 bytes, copying nothing, and equal arrays hash alike as the map requires.
struct KeyHash {
  size_t operator()(const Key &k) const {
    return std::hash<std::string_view>()(std::string_view(k.data(), k.size()));
  }
};

// Copies a key into the fixed array the map uses. A key of any length but 16 returns false and
// leaves *k unset, so callers must test the result before using it.
bool Load(std::string_view key, Key *k) {
  if (key.size() != k->size()) return false;
  memcpy(k->data(), key.data(), k->size());
  return true;
}

// The map operations for one content size, behind a small interface so that
// the engine can choose the size at Open.
class Table {
 public:
  // Virtual because the engine destroys a SizedTable through a pointer to Table.
  virtual ~Table() = default;
  virtual bool Insert(std::string_view key, std::string_view value) = 0;
  virtual bool Replace(std::string_view key, std::string_view value) = 0;
  virtual Found Fetch(std::string_view key, std::string_view expect) = 0;
  virtual bool Delete(std::string_view key) = 0;
  virtual void Walk(WalkTotals *totals, bool contents) = 0;
};

template <size_t kValue>
class SizedTable final : public Table {
 public:
  using Value = std::array<char, kValue>;
  // Buckets for the expected records are allocated up front, so inserting that many causes no
  // rehash; each node is still allocated by its own insert.
  explicit SizedTable(uint64_t records) { map_.reserve(records); }

  bool Insert(std::string_view key, std::string_view value) override {
    Key k;
    Value v;
    // The length must match exactly, since the copy below reads v.size() bytes from value.
    if (!Load(key, &k) || value.size() != v.size()) return false;
    memcpy(v.data(), value.data(), v.size());
    // A key already present keeps its old content and gives false, so a duplicate insert counts as
    // a failure.
    return map_.try_emplace(k, v).second;
  }
  bool Replace(std::string_view key, std::string_view value) override {
    Key k;
    if (!Load(key, &k) || value.size() != kValue) return false;
    auto it = map_.find(k);
    if (it == map_.end()) return false;
    // Overwrites the content inside the existing node, so a replace allocates nothing.
    memcpy(it->second.data(), value.data(), value.size());
    return true;
  }
  Found Fetch(std::string_view key, std::string_view expect) override {
    Key k;
    // A key of the wrong length is an error, kept apart from kNo, which means a well-formed key
    // that is not stored.
    if (!Load(key, &k)) return Found::kError;
    auto it = map_.find(k);
    if (it == map_.end()) return Found::kNo;
    return Compare(it->second.data(), it->second.size(), expect);
  }
  bool Delete(std::string_view key) override {
    Key k;
    return Load(key, &k) && map_.erase(k) == 1;
  }
  void Walk(WalkTotals *totals, bool contents) override {
    for (const auto &[key, value] : map_) {
      totals->Add(key.data(), key.size());
      if (contents) totals->AddContent(value.data(), value.size());
    }
  }

 private:
  std::unordered_map<Key, Value, KeyHash> map_;
};

class MemoryEngine final : public Engine {
 public:
  std::string Name() const override { return "std::unordered_map"; }
  std::string Setting() const override {
    return "in memory, no file: the ceiling; 16-byte keys and the contents inline in the "
           "nodes, std::hash of the key bytes, reserve(N) before the inserts";
  }
  // The workload's sync run stops on this answer before it opens the engine, so Open ignores
  // options.sync.
  bool CanSync() const override { return false; }

  bool Open(const EngineOptions &options) override {
    // The content size is a template argument, so each size needs its own case. For example, 100
    // builds SizedTable<100>, while 64 reaches the default and fails the open.
    switch (options.value_size) {
      case 8: table_ = std::make_unique<SizedTable<8>>(options.records); break;
      case 100: table_ = std::make_unique<SizedTable<100>>(options.records); break;
      case 1000: table_ = std::make_unique<SizedTable<1000>>(options.records); break;
      case 4000: table_ = std::make_unique<SizedTable<4000>>(options.records); break;
      default:
        fprintf(stderr, "memory: contents of 8, 100, 1000 or 4000 bytes only\n");
        return false;
    }
    return true;
  }
  bool Close() override {
    // Frees the map and its records. The operations below use table_ unchecked, so they need a
    // successful Open first and must not follow Close.
    table_.reset();
    return true;
  }
  bool Insert(std::string_view key, std::string_view value) override {
    return table_->Insert(key, value);
  }
  bool Replace(std::string_view key, std::string_view value) override {
    return table_->Replace(key, value);
  }
  Found Fetch(std::string_view key, std::string_view expect) override {
    return table_->Fetch(key, expect);
  }
  bool Delete(std::string_view key) override { return table_->Delete(key); }
  bool Walk(WalkTotals *totals) override {
    table_->Walk(totals, false);
    return true;
  }
  bool WalkContents(WalkTotals *totals) override {
    table_->Walk(totals, true);
    return true;
  }
  std::string WalkNote() const override {
    return "the map's own iteration, node by node; keys: the same, the content left unread";
  }

 private:
  std::unique_ptr<Table> table_;
};

}  // namespace

std::unique_ptr<Engine> MakeMemory() { return std::make_unique<MemoryEngine>(); }

}  // namespace kesh_bench
