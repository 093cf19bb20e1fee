// keshtool copy [--replace] [-b SIZE] SRC DEST: a consistent copy of the
// native database SRC as a new database DEST, made as load makes its
// target (new_database.h). The copy holds SRC's writer lock while it reads
// every record, so no change can land in the middle of it: readers of SRC
// go on beside it, and a writer that opens meanwhile waits (or is refused)
// as it would beside any other writer.
#include <sys/stat.h>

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

}  // namespace

int Copy(const std::string &src, const std::string &dest, bool replace, int block_size) {
  struct stat s, d;
  if (::stat(src.c_str(), &s) == 0 && ::stat(dest.c_str(), &d) == 0 && s.st_dev == d.st_dev &&
      s.st_ino == d.st_ino) {
    Complain(dest, "is the database being copied; give another name");
    return kExitUnusable;
  }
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
