// keshtool compact FILE: kesh_reorganize of an existing native file, with
// its size before and after and the records it holds.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <kesh/kesh.h>

#include "commands.h"
#include "messages.h"

namespace keshtool {

namespace {

// The records of db, counted by a walk; false (kesh_errno telling why)
// when the walk ended before its end. Each key is freed only once its
// successor has been returned.
bool CountRecords(kesh_db db, uint64_t *count) {
  *count = 0;
  datum key = kesh_firstkey(db);
  while (key.dptr != nullptr) {
    datum next = kesh_nextkey(db, key);
    ++*count;
    std::free(key.dptr);
    key = next;
  }
  return kesh_errno == KESH_ERR_NOT_FOUND;
}

}  // namespace

int Compact(const std::string &file) {
  // kesh_open would make a missing file; compaction works on one that is.
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    Complain(file, "%s", std::strerror(errno));
    return kExitUnusable;
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0) {
    Complain(file, "%s", kesh_strerror(KESH_ERR_NOT_KESH));
    return kExitUnusable;
  }
  kesh_db db = kesh_open(file.c_str(), 0, KESH_OPEN_CREATE, 0664, nullptr);
  if (db == nullptr) {
    int code = kesh_errno;
    Complain(file, "%s", kesh_strerror(code));
    return code == KESH_ERR_DAMAGED ? kExitFailed : kExitUnusable;
  }
  // The size before is the file's size as it stands on disk, preallocated
  // tail included, since that is what compaction gives back.
  unsigned long long before = static_cast<unsigned long long>(st.st_size);
  if (kesh_reorganize(db) != 0) {
    int code = kesh_errno;
    kesh_close(db);
    // A failed flush of the directory comes after the rename: the file
    // under the name is then the compact one, though not for certain on
    // disk. (Another file under the name, made by someone else, is the
    // refusal KESH_ERR_MOVED.)
    struct stat now;
    if (code != KESH_ERR_MOVED && ::stat(file.c_str(), &now) == 0 &&
        (now.st_ino != st.st_ino || now.st_dev != st.st_dev))
      Complain(file,
               "compacted, but the directory was not flushed (%s): "
               "a power cut may bring back the file as it was",
               kesh_strerror(code));
    else
      Complain(file, "not compacted: %s", kesh_strerror(code));
    return kExitFailed;
  }
  // The count of the new file: the records copied, whatever the old
  // header said.
  uint64_t records = 0;
  if (!CountRecords(db, &records)) {
    int code = kesh_errno;
    kesh_close(db);
    Complain(file, "compacted, but its records could not be counted: %s", kesh_strerror(code));
    return kExitFailed;
  }
  kesh_close(db);
  unsigned long long after = 0;
  if (::stat(file.c_str(), &st) == 0) after = static_cast<unsigned long long>(st.st_size);
  std::printf("%s: %llu bytes before, %llu after, %llu records\n", file.c_str(), before, after,
              static_cast<unsigned long long>(records));
  return kExitDone;
}

}  // namespace keshtool
