// Tokyo Cabinet's hash database, through its C interface.
//
// Debian builds this library with a race-testing switch that makes it yield
// the processor every few hundred branches, so it runs several times slower
// than the same release built plainly; the report says so.
//
// Promise: a change is written to the mapped region or the file when the call
// returns (in the operating system). Sync: tchdbsync after each change.
// Tuning, as its documentation advises: bnum about twice the record count,
// the extra mapped memory (xmsiz) as large as the file will grow (256 B per
// record at the 100-byte contents, 2 x (content + 28) B at other sizes),
// HDBTLARGE when the file may pass 2 GiB.
#include <tchdb.h>

#include <cstdio>
#include <vector>

#include "engine.h"

namespace kesh_bench {
namespace {

class TokyoEngine final : public Engine {
 public:
  ~TokyoEngine() override {
    if (db_) tchdbdel(db_);
  }
  std::string Name() const override { return "Tokyo Cabinet HDB"; }
  std::string Setting() const override {
    return "Debian build (yields the CPU every few hundred branches); bnum=2N, apow=4, fpow=10, "
           "xmsiz=2 x (content + 28) B x N (256 B x N at 100-byte contents; at least 64 MiB), no "
           "record cache; sync: tchdbsync after each change";
  }

  bool Open(const EngineOptions &options) override {
    sync_ = options.sync;
    value_.resize(options.value_size + 1);
    db_ = tchdbnew();
    int64_t map = int64_t(options.records) * 2 * int64_t(options.value_size + 28);
    uint8_t opts = uint64_t(map) > (uint64_t(1) << 31) ? HDBTLARGE : 0;
    if (!tchdbtune(db_, int64_t(options.records) * 2, 4, 10, opts) ||
        !tchdbsetxmsiz(db_, map < (64 << 20) ? (64 << 20) : map))
      return Check(false);
    std::string path = options.dir + "/db.tch";
    return Check(tchdbopen(db_, path.c_str(), HDBOWRITER | HDBOCREAT | HDBOTRUNC));
  }
  bool Close() override { return Check(tchdbclose(db_)); }
  bool Insert(std::string_view key, std::string_view value) override {
    return Check(tchdbputkeep(db_, key.data(), int(key.size()), value.data(), int(value.size()))) &&
           Flush();
  }
  bool Replace(std::string_view key, std::string_view value) override {
    return Check(tchdbput(db_, key.data(), int(key.size()), value.data(), int(value.size()))) &&
           Flush();
  }
  Found Fetch(std::string_view key, std::string_view expect) override {
    int size = tchdbget3(db_, key.data(), int(key.size()), value_.data(), int(value_.size()));
    if (size < 0) {
      if (tchdbecode(db_) == TCENOREC) return Found::kNo;
      Check(false);
      return Found::kError;
    }
    if (size_t(size) > value_.size()) return Found::kWrong;
    return Compare(value_.data(), size_t(size), expect);
  }
  bool Delete(std::string_view key) override {
    return Check(tchdbout(db_, key.data(), int(key.size()))) && Flush();
  }
  bool Walk(WalkTotals *totals) override {
    auto visit = [](const void *key, int size, const void *, int, void *op) -> bool {
      static_cast<WalkTotals *>(op)->Add(key, size_t(size));
      return true;
    };
    return Check(tchdbforeach(db_, visit, totals));
  }
  bool WalkContents(WalkTotals *totals) override {
    auto visit = [](const void *key, int size, const void *value, int value_size,
                    void *op) -> bool {
      static_cast<WalkTotals *>(op)->Add(key, size_t(size));
      static_cast<WalkTotals *>(op)->AddContent(value, size_t(value_size));
      return true;
    };
    return Check(tchdbforeach(db_, visit, totals));
  }
  std::string WalkNote() const override {
    return "tchdbforeach(): one pass over the file handing a copy of each key and content; keys: "
           "the same pass, the content left unread";
  }
  bool Compact(bool *offered) override {
    *offered = true;
    return Check(tchdboptimize(db_, -1, -1, -1, UINT8_MAX));  // keep every tuning
  }

 private:
  bool Flush() { return !sync_ || Check(tchdbsync(db_)); }
  bool Check(bool ok) {
    if (!ok) fprintf(stderr, "tokyocabinet: %s\n", tchdberrmsg(tchdbecode(db_)));
    return ok;
  }

  TCHDB *db_ = nullptr;
  bool sync_ = false;
  std::vector<char> value_;  // fetched content: one byte more than the workload's
};

}  // namespace

std::unique_ptr<Engine> MakeTokyo() { return std::make_unique<TokyoEngine>(); }

}  // namespace kesh_bench
