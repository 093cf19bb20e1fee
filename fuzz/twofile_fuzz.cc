// Fuzz target: a mutated database in the two-file form, opened through the
// handle interface and used.
//
// Input: byte 0 is n, the number of operation bytes at the end of the
// input; bytes 1-2 (little-endian) the length of NAME.dir, which follows;
// NAME.pag is the rest. Operations come in pairs (kind, key) as for the
// native target, without reorganize; contents up to 1008 bytes, so that
// some are refused as too large.
//
// Oracle: no crash, no read outside the files, the walk ends, a key the
// harness stored or deleted fetches as it left it, a refused change
// changes nothing, and the records reopen as the harness left them.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <kesh/ndbm.h>

#include "fuzz_support.h"

namespace kesh_fuzz {
namespace twofile {

datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

std::optional<std::string> Take(datum d) {
  if (d.dptr == nullptr) return std::nullopt;
  return std::string(d.dptr, static_cast<size_t>(d.dsize));
}

using Model = std::map<std::string, std::optional<std::string>>;

struct Run {
  DBM *db = nullptr;
  Model model;
  std::vector<std::string> walked;
  std::set<std::string> seen, twice;  // keys of the first walk; those it gave twice
  uint64_t limit = 0;

  void Check(bool ok, const std::string &what) {
    if (!ok) Fault(what);
  }

  void Expect(const std::string &key) {
    auto known = model.find(key);
    if (known == model.end()) return;
    dbm_clearerr(db);
    auto got = Take(dbm_fetch(db, D(key)));
    if (Tracing())
      std::fprintf(stderr, "  fetch %s: %zu bytes%s, expected %s\n", key.c_str(), got ? got->size() : 0,
                   dbm_error(db) ? " (error)" : "", known->second ? std::to_string(known->second->size()).c_str() : "none");
    if (got) Check(known->second && *known->second == *got, "fetch of " + key + " gave a content never stored");
    else if (!dbm_error(db)) Check(!known->second, "fetch lost " + key);
  }

  void Walk(bool remember) {
    uint64_t steps = 0;
    for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db)) {
      Check(++steps <= limit, "the walk does not end");
      std::string key(k.dptr, static_cast<size_t>(k.dsize));
      auto known = model.find(key);
      Check(known == model.end() || known->second, "the walk gave deleted key " + key);
      if (remember && !seen.insert(key).second) twice.insert(key);
      if (remember && walked.size() < 64) walked.push_back(key);
    }
  }

  void Operate(uint8_t kind_byte, uint8_t key_byte, uint32_t index) {
    std::string key = key_byte < 128 && !walked.empty() ? walked[key_byte % walked.size()]
                                                        : "k" + std::to_string(key_byte % 32);
    // Known fault (fuzz/faults/twofile/delete-exposes-duplicate): a key on
    // its page twice is left out of the oracle.
    if (SkipKnownFaults() && twice.count(key)) {
      model.erase(key);
      return;
    }
    std::string content = ContentFor(index, (kind_byte / 8u) * 37u % 1013u);
    if (Tracing()) std::fprintf(stderr, "op %u: kind %d key %s size %zu\n", index, kind_byte % 6, key.c_str(), content.size());
    switch (kind_byte % 6) {
      case 0:
        Expect(key);
        break;
      case 1:
      case 2: {
        int r = dbm_store(db, D(key), D(content), kind_byte % 6 == 1 ? DBM_INSERT : DBM_REPLACE);
        if (Tracing()) std::fprintf(stderr, "  store: %d (%s)\n", r, r < 0 ? std::strerror(errno) : "");
        if (r == 0) model[key] = content;
        else Check(r < 0 || kind_byte % 6 == 1, "replace answered 1");
        Expect(key);
        break;
      }
      case 3:
      case 4:
        errno = 0;
        if (dbm_delete(db, D(key)) == 0) model[key] = std::nullopt;
        Expect(key);
        break;
      case 5:
        Walk(false);
        break;
    }
  }
};

// True when a split bit is set below a node that is not split: no writer
// makes such bits, and a split of the node above them brings them to life.
bool HasOrphanBits(std::string_view dir) {
  for (uint64_t b = 1; b < dir.size() * 8; ++b) {
    auto bit = [&](uint64_t n) { return (static_cast<uint8_t>(dir[n / 8]) >> (n % 8)) & 1; };
    if (bit(b) && !bit((b - 1) / 2)) return true;
  }
  return false;
}

uint64_t FileSize(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace twofile

int Twofile(const uint8_t *data, size_t size) {
  using namespace twofile;
  Bytes in(data, size);
  size_t n = in.Byte();
  size_t dir_size = in.Short();
  std::string_view ops = in.TakeBack(n);
  std::string_view dir = in.Take(dir_size);
  std::string_view pag = in.Take(in.left());
  const std::string name = ScratchDir() + "/twofile";
  WriteFile(name + ".dir", dir);
  WriteFile(name + ".pag", pag);

  // Known fault (fuzz/faults/twofile/split-exposes-orphan-bits).
  if (SkipKnownFaults() && HasOrphanBits(dir)) ops = ops.substr(0, 0);

  Run run;
  run.db = dbm_open(name.c_str(), O_RDWR, 0600);
  if (run.db == nullptr) return 0;
  // A page of 1024 bytes holds at most 255 pairs (each needs two shorts);
  // stores add at most one key each.
  auto limit = [&] { return (FileSize(name + ".pag") / 1024 + 1) * 255 + ops.size(); };
  run.limit = limit();
  run.Walk(true);
  for (const std::string &key : run.walked) {
    dbm_clearerr(run.db);
    auto got = Take(dbm_fetch(run.db, D(key)));
    if (got) run.model[key] = *got;
  }
  for (size_t i = 0; i + 1 < ops.size(); i += 2) {
    run.Operate(static_cast<uint8_t>(ops[i]), static_cast<uint8_t>(ops[i + 1]), static_cast<uint32_t>(i));
    // While tracing, every known key after every operation: the first
    // operation that breaks one is named.
    if (Tracing())
      for (const auto &entry : run.model) run.Expect(entry.first);
  }
  run.limit = limit();
  run.Walk(false);
  dbm_close(run.db);

  run.db = dbm_open(name.c_str(), O_RDONLY, 0600);
  run.Check(run.db != nullptr, "the files no longer open");
  for (const auto &entry : run.model) run.Expect(entry.first);
  dbm_close(run.db);
  return 0;
}

}  // namespace kesh_fuzz

#ifdef KESH_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return kesh_fuzz::Twofile(data, size);
}
#endif
