// keshtool copy [--replace] [-b SIZE] SRC DEST: a consistent copy of the
// native database SRC as a new database DEST.
//
// Without -b it is the library's online copy (kesh_copy) through a
// read-only handle: the file as it stood at one instant, beside a writer
// that keeps working. With -b the records are stored one by one into a new
// database of that block size, made as load makes its target
// (new_database.h), while the copy holds SRC's writer lock, so that no
// change lands in the middle of it: a writer open elsewhere makes it
// refuse.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <kesh/kesh.h>

#include "commands.h"
#include "handle.h"
#include "messages.h"
#include "new_database.h"
#include "progress.h"

namespace keshtool {

namespace {

// What the walk's callback needs.
struct CopyWalk {
  NewRecords *records;
  Progress *progress;
  uint64_t total;
  int failed_code = 0;  // the store's failure, or 0
  bool twice = false;   // the walk gave a key twice: the source is damaged
};

int CopyOne(void *arg, datum key, datum content) {
  auto *w = static_cast<CopyWalk *>(arg);
  switch (w->records->Add({key.dptr, static_cast<size_t>(key.dsize)},
                          {content.dptr, static_cast<size_t>(content.dsize)})) {
    case NewRecords::Added::kStored:
      break;
    case NewRecords::Added::kKeyTwice:
      w->twice = true;
      return 1;
    case NewRecords::Added::kFailed:
      w->failed_code = w->records->code();
      return 1;
  }
  w->progress->Tick(w->records->count(), w->records->count(), w->total);
  return 0;
}

// The image of SRC at one instant, beside its writer.
int CopyOnline(const std::string &src, const std::string &dest, bool replace) {
  Handle source;
  int status = kExitDone;
  if (!OpenOrSay(src, Access::kRead, &source, &status)) return status;
  int flags = 0;
  struct stat d;
  if (::stat(dest.c_str(), &d) == 0) {
    if (!S_ISREG(d.st_mode)) {
      Complain(dest, "%s", Cause(KESH_ERR_NOT_REGULAR));
      return kExitUnusable;
    }
    if (!replace && !HoldsNothing(dest, static_cast<uint64_t>(d.st_size))) {
      Complain(dest, "exists and holds data; --replace to overwrite it");
      return kExitUnusable;
    }
    flags = KESH_COPY_REPLACE;
  }
  if (kesh_copy(source.get(), dest.c_str(), flags) != 0) {
    const int code = kesh_errno;
    if (code == KESH_ERR_BUSY)
      Complain(src, "its writer never paused long enough for a copy; try again");
    else if (code == KESH_ERR_DAMAGED)
      Complain(src, "%s", FailureIn(src, code).c_str());
    else
      Complain(dest, "%s", Cause(code));
    return kExitFailed;
  }
  Handle copied;
  if (!OpenOrSay(dest, Access::kRead, &copied, &status)) return kExitFailed;
  const long long count = kesh_count(copied.get());
  if (count < 0) {
    Complain(dest, "%s", FailureIn(dest, kesh_errno).c_str());
    return kExitFailed;
  }
  std::printf("%s: %lld records copied\n", dest.c_str(), count);
  return kExitDone;
}

}  // namespace

int Copy(const std::string &src, const std::string &dest, bool replace, int block_size) {
  struct stat s, d;
  if (::stat(src.c_str(), &s) == 0 && ::stat(dest.c_str(), &d) == 0 && s.st_dev == d.st_dev &&
      s.st_ino == d.st_ino) {
    Complain(dest, "is the database being copied; give another name");
    return kExitUnusable;
  }
  if (block_size == 0) return CopyOnline(src, dest, replace);
  Handle source;
  int status = kExitDone;
  if (!OpenOrSay(src, Access::kChange, &source, &status)) return status;
  const long long count = kesh_count(source.get());
  return MakeInPlaceOf(
      dest, NewDatabase{"copy", "copied", replace, block_size, src.c_str()},
      [&](NewRecords *records, std::string *error) {
        Progress progress("copy");
        CopyWalk walk{records, &progress, count > 0 ? static_cast<uint64_t>(count) : 0};
        const int r = kesh_walk(source.get(), CopyOne, &walk);
        progress.Finish();
        if (walk.failed_code != 0) {
          *error = "a record could not be stored: " + std::string(Cause(walk.failed_code));
          return false;
        }
        if (walk.twice || r < 0) {
          *error = walk.twice ? FailureIn(src, KESH_ERR_DAMAGED) : FailureIn(src, kesh_errno);
          return false;
        }
        return true;
      });
}

}  // namespace keshtool
