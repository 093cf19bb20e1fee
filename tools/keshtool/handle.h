// The record commands' way to a database: through the public interface
// alone (<kesh/kesh.h>, and <kesh/view.h> for how far a walk has gone).
// A handle that closes itself, the open that says why it failed, the walk
// of every key, and the words for a failure met on the way.
#ifndef KESH_TOOLS_KESHTOOL_HANDLE_H
#define KESH_TOOLS_KESHTOOL_HANDLE_H

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <kesh/kesh.h>

namespace keshtool {

// What a command does to its database.
enum class Access {
  kRead,    // reads only, with a shared lock
  kChange,  // changes a database that must exist already
  kCreate,  // changes it, making it if it is missing
};

// A handle closed with this object.
class Handle {
 public:
  Handle() = default;
  ~Handle() {
    if (db_ != nullptr) kesh_close(db_);
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;

  kesh_db get() const { return db_; }
  void Reset(kesh_db db) {
    if (db_ != nullptr) kesh_close(db_);
    db_ = db;
  }

 private:
  kesh_db db_ = nullptr;
};

// Opens FILE for access. On failure it says why on standard error and
// answers false, with *status the exit status: kExitFailed for a damaged
// file, kExitUnusable for any other.
bool OpenOrSay(const std::string &file, Access access, Handle *out, int *status);

// The cause of a failure (a kesh_errno code) met in FILE, for a message:
// Cause(code), and for damage the command that tells where it is.
std::string FailureIn(const std::string &file, int code);

// "key K not found" for a key of a command with the NUL switch at nul,
// and a hint when the key with the switch the other way is stored (a
// record made by a tester, looked for without the switch, say).
std::string NotFound(kesh_db db, std::string_view key, bool nul);

// A block the library handed out (a fetched content, a key), freed with
// this object.
class Block {
 public:
  explicit Block(datum d) : d_(d) {}
  ~Block() { std::free(d_.dptr); }
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
  bool found() const { return d_.dptr != nullptr; }
  std::string_view bytes() const { return {d_.dptr, static_cast<size_t>(d_.dsize)}; }

 private:
  datum d_;
};

// bytes as a datum for the library, which reads but never writes them.
inline datum AsDatum(std::string_view bytes) {
  return datum{const_cast<char *>(bytes.data()), static_cast<int>(bytes.size())};
}

// The keys of a database, in the order of kesh_firstkey and kesh_nextkey.
// Each key is freed once its successor has been returned.
class Walk {
 public:
  explicit Walk(kesh_db db);
  ~Walk() { std::free(key_.dptr); }
  Walk(const Walk &) = delete;
  Walk &operator=(const Walk &) = delete;

  // The next key; false at the end, or when the walk stopped before it
  // (failure() then holds the kesh_errno code).
  bool Next();
  std::string_view key() const { return {key_.dptr, static_cast<size_t>(key_.dsize)}; }
  int failure() const { return failure_; }
  // How far the walk is: directory entries behind it, of total() (0 when
  // the view does not tell), for a progress line's percentage.
  uint64_t done() const;
  uint64_t total() const { return entries_; }

 private:
  kesh_db db_;
  datum key_{nullptr, 0};
  bool started_ = false;
  bool ended_ = false;
  int failure_ = 0;
  uint64_t entries_ = 0;
};

}  // namespace keshtool

#endif  // KESH_TOOLS_KESHTOOL_HANDLE_H
