// Fuzz target: a mutated native database file, opened and used.
//
// Input: byte 0 is n, the number of operation bytes, which are the last n
// bytes of the input; the bytes between are the file. Operations come in
// pairs (kind, key): fetch, insert, replace, delete, walk or reorganize a key
// the first walk found or one of 32 made-up keys, with contents up to 4 KiB.
//
// Oracle: no crash, no read outside the file (under the sanitizers), no
// internal error; the walk ends; a key the harness stored or deleted
// fetches as it left it, and a refused change changes nothing. A file that
// passes the full structure check at open passes it after the operations,
// meets no damage on the way, and reopens with every record as the harness
// left it.
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <kesh/kesh.h>

#include "api/handle_engine.h"
#include "fuzz_support.h"
#include "native/examine.h"

namespace kesh_fuzz {
namespace native_file {

datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

std::optional<std::string> Take(datum d) {
  if (d.dptr == nullptr) return std::nullopt;
  std::string s(d.dptr, static_cast<size_t>(d.dsize));
  std::free(d.dptr);
  return s;
}

// What the harness knows of each key it has met: its content, or absent.
using Model = std::map<std::string, std::optional<std::string>>;

// Errors a sound file may give: answers and limits, never damage.
bool IsAnswer(int code) {
  return code == KESH_ERR_EXISTS || code == KESH_ERR_NOT_FOUND || code == KESH_ERR_HASH_CLUSTER ||
         code == KESH_ERR_KEY_SIZE || code == KESH_ERR_DATA_SIZE || code == KESH_ERR_DB_FULL ||
         code == KESH_ERR_NO_SPACE || code == KESH_ERR_FILE_SIZE;
}

struct Run {
  kesh_db db = nullptr;
  bool sound = false;  // passed the structure check at open
  Model model;
  std::vector<std::string> walked;
  uint64_t limit = 0;  // no walk can give more keys than this

  void Check(bool ok, const std::string &what) {
    if (!ok) Fault(what);
  }
  // After a failed call: an internal error is always a fault; damage is
  // one in a sound file.
  void Failed(const char *call) {
    int code = kesh_errno;
    Check(code != KESH_ERR_INTERNAL, std::string(call) + ": internal error");
    if (sound) Check(IsAnswer(code), std::string(call) + " on a sound file: " + kesh_strerror(code));
  }

  // The known faults (fuzz/faults/native_file/) all need a file that fails
  // the structure check: while they are open, a run that steps around them
  // checks contents only on sound files.
  bool ContentOracle() const { return sound || !SkipKnownFaults(); }

  void Expect(const std::string &key) {
    auto known = model.find(key);
    if (known == model.end() || !ContentOracle()) return;
    auto got = Take(kesh_fetch(db, D(key)));
    if (Tracing())
      std::fprintf(stderr, "  fetch %s: %s (%zu bytes), expected %zu bytes\n", key.c_str(),
                   got ? got->substr(0, 8).c_str() : kesh_strerror(kesh_errno), got ? got->size() : 0,
                   known->second ? known->second->size() : 0);
    if (got) {
      Check(known->second && *known->second == *got, "fetch of " + key + " gave a content never stored");
    } else if (kesh_errno == KESH_ERR_NOT_FOUND) {
      Check(!known->second, "fetch lost " + key);
    } else {
      Failed("fetch");
    }
  }

  void Walk(bool remember) {
    uint64_t steps = 0;
    datum k = kesh_firstkey(db);
    while (k.dptr != nullptr) {
      Check(++steps <= limit, "the walk does not end");
      std::string key(k.dptr, static_cast<size_t>(k.dsize));
      auto known = model.find(key);
      if (ContentOracle()) Check(known == model.end() || known->second, "the walk gave deleted key " + key);
      if (remember && walked.size() < 64) walked.push_back(key);
      datum next = kesh_nextkey(db, k);
      std::free(k.dptr);
      k = next;
    }
    if (Tracing()) std::fprintf(stderr, "  walk: %llu keys, then %s\n", static_cast<unsigned long long>(steps), kesh_strerror(kesh_errno));
    if (kesh_errno != KESH_ERR_NOT_FOUND) Failed("walk");
  }

  void Operate(uint8_t kind_byte, uint8_t key_byte, uint32_t index) {
    std::string key = key_byte < 128 && !walked.empty() ? walked[key_byte % walked.size()]
                                                        : "k" + std::to_string(key_byte % 32);
    std::string content = ContentFor(index, (kind_byte / 8u) * 131u % 4097u);
    if (Tracing()) std::fprintf(stderr, "op %u: kind %d key %s size %zu\n", index, kind_byte % 8, key.c_str(), content.size());
    switch (kind_byte % 8) {
      case 0:
      case 1:
        Expect(key);
        break;
      case 2:
      case 3: {
        int r = kesh_store(db, D(key), D(content), kind_byte % 8 == 2 ? KESH_STORE_INSERT : KESH_STORE_REPLACE);
        if (r == 0) model[key] = content;
        else if (r < 0) Failed("store");
        else Check(kind_byte % 8 == 2, "replace answered 1");
        Expect(key);
        break;
      }
      case 4:
      case 5:
        if (kesh_delete(db, D(key)) == 0) model[key] = std::nullopt;
        else if (kesh_errno != KESH_ERR_NOT_FOUND) Failed("delete");
        Expect(key);
        break;
      case 6:
        Walk(false);
        break;
      case 7:
        if (kesh_reorganize(db) != 0) Failed("reorganize");
        for (const auto &entry : model) Expect(entry.first);
        break;
    }
  }
};

uint64_t FileSize(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace native_file

int NativeFile(const uint8_t *data, size_t size) {
  using namespace native_file;
  Bytes in(data, size);
  size_t n = in.Byte();
  std::string_view ops = in.TakeBack(n);
  std::string_view image = in.Take(in.left());
  const std::string path = ScratchDir() + "/native.kesh";
  WriteFile(path, image);

  Run run;
  run.db = kesh_open(path.c_str(), 0, KESH_OPEN_CREATE, 0600, nullptr);
  if (run.db == nullptr) {
    if (Tracing()) std::fprintf(stderr, "open: %s\n", kesh_strerror(kesh_errno));
    run.Check(kesh_errno != KESH_ERR_INTERNAL, "open: internal error");
    return 0;
  }
  std::vector<std::string> problems;
  run.sound = kesh::examine::CheckStructure(kesh::api::HandleEngine(run.db), &problems);
  if (Tracing()) std::fprintf(stderr, "open: %s\n", run.sound ? "sound" : problems[0].c_str());
  // Records need at least a byte of the file each, stores add at most one
  // key each.
  run.limit = FileSize(path) + ops.size() + 1;
  run.Walk(true);
  for (const std::string &key : run.walked) {
    auto got = Take(kesh_fetch(run.db, D(key)));
    if (got) run.model[key] = *got;
    else run.Failed("fetch of a walked key");
  }
  for (size_t i = 0; i + 1 < ops.size(); i += 2) {
    run.Operate(static_cast<uint8_t>(ops[i]), static_cast<uint8_t>(ops[i + 1]), static_cast<uint32_t>(i));
    // While tracing, every known key after every operation: the first
    // operation that breaks one is named.
    if (Tracing()) {
      for (const auto &entry : run.model) run.Expect(entry.first);
      problems.clear();
      kesh::examine::CheckStructure(kesh::api::HandleEngine(run.db), &problems);
      for (const std::string &p : problems) std::fprintf(stderr, "  check: %s\n", p.c_str());
    }
  }
  run.limit = FileSize(path) + 1;
  run.Walk(false);
  if (run.sound) {
    problems.clear();
    run.Check(kesh::examine::CheckStructure(kesh::api::HandleEngine(run.db), &problems),
              "a sound file is damaged after the operations: " + (problems.empty() ? "" : problems[0]));
  }
  kesh_close(run.db);

  run.db = kesh_open(path.c_str(), 0, KESH_OPEN_READ, 0600, nullptr);
  if (run.db == nullptr) {
    run.Check(!run.sound, std::string("a sound file no longer opens: ") + kesh_strerror(kesh_errno));
    return 0;
  }
  for (const auto &entry : run.model) run.Expect(entry.first);
  kesh_close(run.db);
  return 0;
}

}  // namespace kesh_fuzz

#ifdef KESH_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return kesh_fuzz::NativeFile(data, size);
}
#endif
