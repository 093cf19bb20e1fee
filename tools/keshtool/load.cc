// keshtool load [--replace] [-b SIZE] FILE: a dump from standard input
// into a native database.
//
// load never changes the target in place: it builds a new database under a
// temporary name in the target's directory, flushes it, and renames it over
// the target only after the whole input was read and stored. Any failure
// removes the temporary and leaves the target as it was; so does SIGINT,
// SIGTERM, SIGHUP or SIGPIPE during the load.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include <kesh/kesh.h>

#include "commands.h"
#include "dump_format.h"
#include "format_limits.h"
#include "messages.h"
#include "native_file.h"
#include "progress.h"

namespace keshtool {

namespace {

// The temporary database of a load in progress, removed by the signal
// handler when the load is interrupted (unlink is async-signal-safe).
char temp_path[PATH_MAX + 32];
volatile sig_atomic_t temp_live = 0;

void RemoveTempAndDie(int sig) {
  if (temp_live) ::unlink(temp_path);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// One open descriptor, closed with this object. A descriptor the system
// hands out as 0, 1 or 2 (when one of them was closed) is moved above
// them: a report printed to standard output must never land in the new
// database.
class Descriptor {
 public:
  Descriptor() = default;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;

  // Takes fd; false with errno set if it could not be moved.
  bool Adopt(int fd) {
    if (fd >= 0 && fd <= 2) {
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      int e = errno;
      ::close(fd);
      errno = e;
      if (moved < 0) return false;
      fd = moved;
    }
    fd_ = fd;
    return true;
  }
  // open(2) with O_CLOEXEC, retried after EINTR; false with errno set.
  bool Open(const std::string &path, int flags) {
    int fd;
    do {
      fd = ::open(path.c_str(), flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd >= 0 && Adopt(fd);
  }
  // fsync(2), retried after EINTR; false with errno set.
  bool Sync() {
    int r;
    do {
      r = ::fsync(fd_);
    } while (r != 0 && errno == EINTR);
    return r == 0;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The directory part of path ("." when it has none).
std::string DirectoryOf(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Whether an existing target may be replaced without --replace: only an
// empty file or a native database that holds no records.
bool HoldsNothing(const std::string &file, uint64_t size) { return size == 0 || OpensEmpty(file); }

// Stores every record of the dump on standard input into db. True when
// the whole input was a well-formed dump and every record was stored;
// otherwise *error says why, naming the line.
bool StoreDump(kesh_db db, uint64_t *records, std::string *error) {
  DumpReader reader(MaxKeySize(), MaxContentSize());
  Progress progress("load");
  bool ok = reader.ReadHeader();
  while (ok) {
    DumpReader::Step step = reader.Next();
    if (step == DumpReader::Step::kEnd) break;
    if (step == DumpReader::Step::kRefused) {
      ok = false;
      break;
    }
    const std::string &k = reader.key(), &c = reader.content();
    datum key = {const_cast<char *>(k.data()), static_cast<int>(k.size())};
    datum content = {const_cast<char *>(c.data()), static_cast<int>(c.size())};
    int r = kesh_store(db, key, content, KESH_STORE_INSERT);
    if (r == 1)
      ok = reader.Refuse(reader.line(), 0, "the key of this line was on an earlier line too");
    else if (r != 0)
      ok = reader.Refuse(reader.line(), 0, "not stored: %s", kesh_strerror(kesh_errno));
    if (!ok) break;
    ++*records;
    progress.Tick(*records, reader.bytes_read());
  }
  if (!ok) *error = reader.error();
  return ok;
}

}  // namespace

int Load(const std::string &given, bool replace, int block_size) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, RemoveTempAndDie);

  // A symbolic link stays a link: the new file takes the name it points at.
  std::string target = given;
  char resolved[PATH_MAX];
  struct stat lst;
  if (::lstat(given.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (::realpath(given.c_str(), resolved) == nullptr) {
      Complain(given, "cannot follow the link: %s", std::strerror(errno));
      return kExitUnusable;
    }
    target = resolved;
  }

  // An existing target is held with a shared lock while the new file is
  // built: no writer can change what is about to be replaced, and a writer
  // holding it now makes the load refuse before reading anything.
  struct stat st;
  bool exists = ::stat(target.c_str(), &st) == 0;
  Descriptor old;
  mode_t mode = 0666;
  if (exists) {
    if (!S_ISREG(st.st_mode)) {
      Complain(given, "not a regular file");
      return kExitUnusable;
    }
    // Without blocking: a FIFO put under the name since the stat must not
    // make the open wait for a writer.
    if (!old.Open(target, O_RDONLY | O_NONBLOCK | O_NOCTTY)) {
      Complain(given, "%s", ExplainErrno(errno).c_str());
      return kExitUnusable;
    }
    struct stat opened;
    if (::fstat(old.fd(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
      Complain(given, "not a regular file");
      return kExitUnusable;
    }
    if (::flock(old.fd(), LOCK_SH | LOCK_NB) != 0) {
      Complain(given, "in use by another process");
      return kExitUnusable;
    }
    if (!replace && !HoldsNothing(target, static_cast<uint64_t>(st.st_size))) {
      Complain(given, "exists and holds data; --replace to overwrite it");
      return kExitUnusable;
    }
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }

  // The directory is opened first: the rename is made durable by flushing
  // it, and a load that could not do so is refused before it starts.
  const std::string dir = DirectoryOf(target);
  Descriptor directory;
  if (!directory.Open(dir, O_RDONLY | O_DIRECTORY)) {
    Complain(dir, "cannot open the directory to flush it: %s", ExplainErrno(errno).c_str());
    return kExitUnusable;
  }
  std::snprintf(temp_path, sizeof temp_path, "%s/.keshtool-load-XXXXXX", dir.c_str());
  Descriptor temp;
  {
    int fd = ::mkostemp(temp_path, O_CLOEXEC);
    if (fd < 0) {
      Complain(dir, "cannot make a temporary file: %s", std::strerror(errno));
      return kExitUnusable;
    }
    temp_live = 1;
    (void)temp.Adopt(fd);
  }
  auto give_up = [&](int status) {
    temp_live = 0;
    ::unlink(temp_path);
    return status;
  };
  if (::fchmod(temp.fd(), mode) != 0 ||
      (exists && ::fchown(temp.fd(), st.st_uid, st.st_gid) != 0 && errno != EPERM)) {
    Complain(temp_path, "%s", std::strerror(errno));
    return give_up(kExitUnusable);
  }
  kesh_db db = kesh_open(temp_path, block_size, KESH_OPEN_NEW, static_cast<int>(mode), nullptr);
  if (db == nullptr) {
    Complain(temp_path, "%s", kesh_strerror(kesh_errno));
    return give_up(kExitUnusable);
  }

  uint64_t records = 0;
  std::string error;
  bool ok = StoreDump(db, &records, &error);
  kesh_close(db);
  if (!ok) {
    Complain("standard input", "%s; %s is unchanged", error.c_str(), given.c_str());
    return give_up(kExitFailed);
  }
  // The new file reaches the disk before its name does, so a power cut
  // leaves the old database or the whole new one.
  if (!temp.Sync()) {
    Complain(temp_path, "%s", ExplainErrno(errno).c_str());
    return give_up(kExitFailed);
  }
  // Without a target, link(2) gives the name only if nobody took it since:
  // a file made meanwhile is never replaced unasked.
  int r = exists ? ::rename(temp_path, target.c_str()) : ::link(temp_path, target.c_str());
  if (r != 0) {
    Complain(given, "%s", errno == EEXIST ? "made by someone else during the load; nothing replaced"
                                          : std::strerror(errno));
    return give_up(kExitFailed);
  }
  if (!exists) ::unlink(temp_path);
  temp_live = 0;
  // Until the directory is on disk, a power cut can undo the rename.
  if (!directory.Sync()) {
    Complain(given,
             "the new database is in place, but its directory was not flushed (%s): "
             "a power cut may bring back what was there before",
             ExplainErrno(errno).c_str());
    return kExitFailed;
  }
  std::printf("%s: %llu records loaded\n", given.c_str(), static_cast<unsigned long long>(records));
  return kExitDone;
}

}  // namespace keshtool
