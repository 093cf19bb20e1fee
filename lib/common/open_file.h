// OpenFile: the one way either engine opens a database file: the file
// opened without blocking and refused unless regular (File::Open), made if
// missing without ever truncating one that exists, and locked at once.
//
// Creation never truncates: a file that exists is opened as it is, and one
// that is missing is made with O_EXCL, so that *created is true exactly
// when this call made the file (a caller that fails later removes only
// what it made). A file made by another process between the two opens is
// opened as theirs. The lock is taken before OpenFile returns and never
// waited for (common/lock.h); a file this call made but another handle
// locked first is theirs now: *created is then false, and nothing is to be
// removed.
#ifndef KESH_COMMON_OPEN_FILE_H
#define KESH_COMMON_OPEN_FILE_H

#include <optional>
#include <string>

#include "common/file.h"
#include "common/lock.h"
#include "common/status.h"

namespace kesh {

struct OpenRequest {
  enum class Create {
    kNo,         // a missing file fails the open (KESH_ERR_NO_FILE, ENOENT)
    kIfMissing,  // a missing file is made
    kExclusive,  // the file is made, and one that exists fails (EEXIST)
  };
  bool writable = false;  // O_RDWR, else O_RDONLY
  Create create = Create::kNo;
  int mode = 0644;  // of a file this call makes, less the umask
  std::optional<LockKind> lock;  // none: the file carries no lock
};

// Opens path as request says into *out; *created tells whether this call
// made the file. On failure *out is closed and *created false.
Status OpenFile(const std::string &path, const OpenRequest &request, File *out, bool *created);

}  // namespace kesh

#endif  // KESH_COMMON_OPEN_FILE_H
