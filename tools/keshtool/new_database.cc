#include "new_database.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages.h"

namespace keshtool {

// ---------------------------------------------------------------- records

NewRecords::Added NewRecords::Add(std::string_view key, std::string_view content) {
  const uint64_t bytes = key.size() + content.size();
  // A record larger than a batch holds is stored alone, as its own change.
  const bool alone = bytes > kBatchBytes;
  const bool full = batch_records_ >= kBatchRecords || batch_bytes_ + bytes > kBatchBytes;
  if (open_ && (alone || full) && !Commit()) return Added::kFailed;
  if (!open_ && !alone) {
    if (kesh_begin(db_) != 0) {
      code_ = kesh_errno;
      return Added::kFailed;
    }
    open_ = true;
  }
  datum k = {const_cast<char *>(key.data()), static_cast<int>(key.size())};
  datum c = {const_cast<char *>(content.data()), static_cast<int>(content.size())};
  // A key stored earlier in this batch is found too: the handle sees its
  // own batch.
  const int r = kesh_store(db_, k, c, KESH_STORE_INSERT);
  if (r == 1) return Added::kKeyTwice;
  if (r != 0) {
    code_ = kesh_errno;
    return Added::kFailed;
  }
  ++count_;
  if (open_) {
    ++batch_records_;
    batch_bytes_ += bytes;
  }
  return Added::kStored;
}

bool NewRecords::Commit() {
  open_ = false;
  batch_records_ = batch_bytes_ = 0;
  if (kesh_commit(db_) != 0) {
    code_ = kesh_errno;
    return false;
  }
  return true;
}

bool NewRecords::Finish() { return code_ == 0 && (!open_ || Commit()); }

// ---------------------------------------------------------------- the file

namespace {

// The temporary database of the work in progress, removed by the signal
// handler when the work is interrupted (unlink is async-signal-safe).
char temp_path[PATH_MAX + 32];
volatile sig_atomic_t temp_live = 0;

void RemoveTempAndDie(int sig) {
  if (temp_live) ::unlink(temp_path);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// A signal that the command's caller ignores stays ignored: under nohup,
// or with SIGPIPE ignored (the closed pipe is then a failed write, exit 1).
void RemoveTempOnSignals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::signal(sig, RemoveTempAndDie);
  }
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

}  // namespace

// Whether an existing target may be replaced without --replace: only an
// empty file or a native database that holds no records. (A file that does
// not open as one, for whatever cause, holds something.)
bool HoldsNothing(const std::string &file, uint64_t size) {
  if (size == 0) return true;
  kesh_db db = kesh_open(file.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  if (db == nullptr) return false;
  datum first = kesh_firstkey(db);
  const bool empty = first.dptr == nullptr && kesh_errno == KESH_ERR_NOT_FOUND;
  std::free(first.dptr);
  kesh_close(db);
  return empty;
}

int MakeInPlaceOf(const std::string &given, const NewDatabase &how, const Fill &fill) {
  RemoveTempOnSignals();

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
  // holding it now makes the command refuse before reading anything.
  struct stat st;
  bool exists = ::stat(target.c_str(), &st) == 0;
  Descriptor old;
  mode_t mode = 0666;
  if (exists) {
    if (!S_ISREG(st.st_mode)) {
      Complain(given, "%s", Cause(KESH_ERR_NOT_REGULAR));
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
      Complain(given, "%s", Cause(KESH_ERR_NOT_REGULAR));
      return kExitUnusable;
    }
    if (::flock(old.fd(), LOCK_SH | LOCK_NB) != 0) {
      Complain(given, "%s", Cause(KESH_ERR_LOCKED));
      return kExitUnusable;
    }
    if (!how.replace && !HoldsNothing(target, static_cast<uint64_t>(st.st_size))) {
      Complain(given, "exists and holds data; --replace to overwrite it");
      return kExitUnusable;
    }
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  // How a failure after this point ends: the target as it was.
  const std::string not_done = std::string("not ") + how.done + ", " +
                               (exists ? "left as it was" : "not made");

  // The directory is opened first: the rename is made durable by flushing
  // it, and work that could not do so is refused before it starts.
  const std::string dir = DirectoryOf(target);
  Descriptor directory;
  if (!directory.Open(dir, O_RDONLY | O_DIRECTORY)) {
    Complain(dir, "cannot open the directory to flush it: %s", ExplainErrno(errno).c_str());
    return kExitUnusable;
  }
  std::snprintf(temp_path, sizeof temp_path, "%s/.keshtool-%s-XXXXXX", dir.c_str(), how.command);
  Descriptor temp;
  {
    // The file exists from inside mkostemp on, and a signal delivered as
    // it returns would find temp_live still 0 and leave the file behind:
    // the signals that remove it wait until it is marked live.
    sigset_t removing, before;
    sigemptyset(&removing);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&removing, sig);
    ::sigprocmask(SIG_BLOCK, &removing, &before);
    int fd = ::mkostemp(temp_path, O_CLOEXEC);
    const int made = errno;
    if (fd >= 0) temp_live = 1;
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    if (fd < 0) {
      Complain(dir, "cannot make a file for the new database: %s", std::strerror(made));
      return kExitUnusable;
    }
    (void)temp.Adopt(fd);
  }
  auto give_up = [&](int status) {
    // Removed before it is marked gone, so that a signal in between finds
    // it live and removes it again (harmless) rather than leaving it.
    ::unlink(temp_path);
    temp_live = 0;
    return status;
  };
  if (::fchmod(temp.fd(), mode) != 0 ||
      (exists && ::fchown(temp.fd(), st.st_uid, st.st_gid) != 0 && errno != EPERM)) {
    Complain(given, "cannot give the new database the old one's mode and owner: %s",
             std::strerror(errno));
    return give_up(kExitUnusable);
  }
  kesh_db db = kesh_open(temp_path, how.block_size, KESH_OPEN_NEW, static_cast<int>(mode), nullptr);
  if (db == nullptr) {
    Complain(given, "%s: the new database cannot be made: %s", not_done.c_str(),
             Cause(kesh_errno));
    return give_up(kExitUnusable);
  }

  NewRecords records(db);
  std::string error;
  bool ok = fill(&records, &error) && records.Finish();
  kesh_close(db);
  if (!ok) {
    if (records.code() != 0)
      Complain(given, "%s: %s", not_done.c_str(), error.c_str());
    else
      Complain(how.input, "%s; %s is unchanged", error.c_str(), given.c_str());
    return give_up(kExitFailed);
  }
  // The new file reaches the disk before its name does, so a power cut
  // leaves the old database or the whole new one.
  if (!temp.Sync()) {
    Complain(given, "%s: the new database could not be flushed to disk: %s", not_done.c_str(),
             ExplainErrno(errno).c_str());
    return give_up(kExitFailed);
  }
  // Without a target, link(2) gives the name only if nobody took it since:
  // a file made meanwhile is never replaced unasked.
  int r = exists ? ::rename(temp_path, target.c_str()) : ::link(temp_path, target.c_str());
  if (r != 0) {
    if (errno == EEXIST)
      Complain(given, "made by someone else meanwhile; nothing replaced");
    else
      Complain(given, "%s: the new database cannot take its name: %s", not_done.c_str(),
               std::strerror(errno));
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
  std::printf("%s: %llu records %s\n", given.c_str(),
              static_cast<unsigned long long>(records.count()), how.done);
  return kExitDone;
}

}  // namespace keshtool
