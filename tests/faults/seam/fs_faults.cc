// The file-system fault seam (fs_faults.h). Each function below has the
// name and type of the C library's; defined in a test program or in a
// preloaded object, it stands in front of the C library's for the whole
// process, and reaches the real one through dlsym(RTLD_NEXT). Under
// AddressSanitizer the next definition is the sanitizer's interceptor, which
// calls the C library in turn, so both see every call.
//
// The seam's own bookkeeping never calls a function it defines by its plain
// name (in a test program that would come back here): it uses the pointers
// from RTLD_NEXT, or functions the seam does not define.
#include "faults/seam/fs_faults.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace kesh_test::faults {

namespace {

// The next definition of a function in the chain, looked up once.
template <typename F>
F Next(const char *name) {
  // RTLD_NEXT searches the objects loaded after the one this code is in, so it never finds the
  // seam's own definition. The lookup is done at each call of Next; it is the static at the caller
  // that keeps the result.
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
// Declares real in the calling function, looked up at that function's first call. The commas
// within a function type stand inside parentheses, so the macro still sees one argument.
#define KESH_NEXT(type, name) static const auto real = Next<type>(name)

using OpenFn = int (*)(const char *, int, ...);
using OpenatFn = int (*)(int, const char *, int, ...);
using WriteFn = ssize_t (*)(int, const void *, size_t);

// WriteReport and FindMapping open their files through this, so that the seam's own opens are
// neither counted nor failed.
OpenFn RealOpen() {
  static const OpenFn real = Next<OpenFn>("open");
  return real;
}
WriteFn RealWrite() {
  static const WriteFn real = Next<WriteFn>("write");
  return real;
}

// Indexed by the value of Call, so the order has to follow the enumeration. The same names appear
// in the text of a fault and in the report, where ParseCall reads them back.
const char *const kCallNames[kCallClasses] = {"write",  "flush",  "dirflush", "truncate", "grow",
                                              "rename", "remove", "open",     "diropen"};

struct ErrnoName {
  const char *name;
  int value;
};
// A fault handed to a program as text needs its errno in this table: FaultText writes any other as
// a number, which ParseFault does not accept.
const ErrnoName kErrnos[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EFBIG", EFBIG},
                             {"EINTR", EINTR},   {"EDQUOT", EDQUOT}, {"EROFS", EROFS},
                             {"ENOMEM", ENOMEM}, {"EACCES", EACCES}};

// What the seam knows. Allocated once and never freed, so that calls made
// while the process exits still find it.
struct State {
  // Guards all the fields below. It is not recursive, so nothing that takes it may be called while
  // it is held.
  std::mutex mu;
  std::string dir;  // resolved; empty: nothing watched
  // Calls on watched paths since the last Watch, whether or not a fault was armed.
  uint64_t counts[kCallClasses] = {};
  bool armed = false;
  Fault fault;
  // Calls failed, shortened or stopped since the last Arm; a sticky fault adds one for each call
  // it fails.
  uint64_t injected = 0;
  FlushObserver observer = nullptr;
  bool skip_flushes = false;
  bool refuse_allocation = false;
  std::string report;  // KESH_FAULT_REPORT
};
// Made at first use, so that a call from another object's constructor, before this one's has run,
// finds it too.
State &S() {
  static State *state = new State;
  return *state;
}
// Read without the lock on every call: a process that watches nothing pays
// one load per call.
std::atomic<bool> g_watching{false};

enum class Kind { kPass, kFail, kShort, kStop };
// The default value, pass and not watched, is the answer for any call the seam has no interest in.
struct Verdict {
  Kind kind = Kind::kPass;
  int error = 0;
  bool watched = false;  // the file is under the watched directory
  bool skip = false;     // a flush that passes is not to be made
  bool no_allocate = false;  // growth that passes answers EOPNOTSUPP
};

// The character after the prefix must be a slash or the end: with "/t/db" watched, "/t/db" and
// "/t/db/x" are under it, and "/t/db2/x" is not. An empty dir has nothing under it.
bool IsUnder(const std::string &dir, const std::string &path) {
  return !dir.empty() && path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

// The path the kernel gives for a descriptor, without the mark of a file
// that has no name (an O_TMPFILE file, or one unlinked since).
std::string FdPath(int fd) {
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink adds no terminating zero, so the string is built from the length it answers.
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  // An empty path is never under the watched directory, so a bad descriptor is passed to the real
  // call uncounted.
  if (n <= 0) return "";
  std::string path(target, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  // The kernel shows an unlinked "/t/db/tmp" as "/t/db/tmp (deleted)"; with the mark cut off, the
  // path names the file as it was.
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return path;
}

// An absolute path for a name given relative to dirfd, its directory part
// resolved (the last part may not exist yet).
std::string Resolve(int dirfd, const char *name) {
  // A null name is left for the real function to answer, as the empty path is not watched.
  if (name == nullptr) return "";
  std::string full;
  if (name[0] == '/') {
    full = name;
  } else {
    std::string base;
    if (dirfd == AT_FDCWD) {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd) == nullptr) return "";
      base = cwd;
    } else {
      base = FdPath(dirfd);
    }
    full = base + "/" + name;
  }
  // Only the directory part goes through realpath: Watch keeps a resolved path, and a name reached
  // through a symbolic link or ".." would not match it otherwise. With "/t/db/../db/new" the
  // parent "/t/db/../db" becomes "/t/db" and the result is "/t/db/new". A slash at 0, as in "/x",
  // makes the parent "/".
  size_t slash = full.rfind('/');
  std::string parent = slash == 0 ? "/" : full.substr(0, slash);
  char resolved[PATH_MAX];
  // A parent that does not resolve leaves the name as it was put together.
  if (::realpath(parent.c_str(), resolved) == nullptr) return full;
  std::string out = resolved;
  if (out != "/") out += "/";
  return out + full.substr(slash + 1);
}

// The text is put together under the lock and written after the lock is released. It runs from
// Stop and at the normal end of the process; without a report path it does nothing, and a failed
// write is given up silently.
void WriteReport() {
  std::string text, path;
  {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.report.empty()) return;
    path = s.report;
    for (int c = 0; c < kCallClasses; ++c)
      text += std::string(kCallNames[c]) + " " + std::to_string(s.counts[c]) + "\n";
    text += "injected " + std::to_string(s.injected) + "\n";
  }
  int fd = RealOpen()(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char *p = text.data();
  size_t left = text.size();
  // A write may take only part of the text, so the loop goes on from where the last one ended.
  while (left > 0) {
    ssize_t w = RealWrite()(fd, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
  ::close(fd);
}

// The report has to be written first, because SIGKILL lets no destructor run and no buffer be
// flushed: the files stay just as the calls so far have left them. The loop keeps the function
// from returning until the signal takes effect.
[[noreturn]] void Stop() {
  WriteReport();
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

// Counts a call of the class on path and says what to do with it. A stop
// does not return.
Verdict Judge(Call call, const std::string &path) {
  // The lock is held only for the inner block. Stop comes after it, since WriteReport takes the
  // same lock and would otherwise wait for ever.
  Verdict v;
  {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    // A path outside the directory is not counted, and the skip and no-allocate settings do not
    // reach it.
    if (!IsUnder(s.dir, path)) return v;
    v.watched = true;
    v.skip = s.skip_flushes;
    v.no_allocate = s.refuse_allocation;
    // Counted before the fault is looked at, so a run with nothing armed gives the counts a sweep
    // needs, and the first call has number 1.
    const uint64_t n = ++s.counts[static_cast<int>(call)];
    if (!s.armed || s.fault.call != call || n < s.fault.nth) return v;
    // Past N only a sticky failure goes on. With N of 3, calls 1 and 2 pass and call 3 fails; call
    // 4 fails too if the fault is sticky and passes if not. A short write or a stop acts on the
    // Nth call alone.
    if (n > s.fault.nth && !(s.fault.sticky && s.fault.action == Action::kFail)) return v;
    ++s.injected;
    switch (s.fault.action) {
      case Action::kFail: v.kind = Kind::kFail; v.error = s.fault.error; break;
      // The errno serves where the call cannot be shortened: a write of fewer than two bytes, or a
      // call that is no write.
      case Action::kShortWrite: v.kind = Kind::kShort; v.error = EINTR; break;
      case Action::kStop: v.kind = Kind::kStop; break;
    }
  }
  if (v.kind == Kind::kStop) Stop();
  return v;
}

// The flag is tested first so that the path is not read from /proc in a process that watches
// nothing. A relaxed load is enough, because Judge reads the directory itself under the lock.
Verdict JudgeFd(Call call, int fd) {
  if (!g_watching.load(std::memory_order_relaxed)) return Verdict();
  return Judge(call, FdPath(fd));
}

Verdict JudgeName(Call call, int dirfd, const char *name) {
  if (!g_watching.load(std::memory_order_relaxed)) return Verdict();
  return Judge(call, Resolve(dirfd, name));
}

// A call that names two paths counts when either is watched.
Verdict JudgeNames(Call call, int olddirfd, const char *oldname, int newdirfd, const char *newname) {
  if (!g_watching.load(std::memory_order_relaxed)) return Verdict();
  // The new name is preferred, and the old one is judged only if it alone is watched. The call is
  // counted once even when both are under the directory.
  std::string to = Resolve(newdirfd, newname);
  std::string from = Resolve(olddirfd, oldname);
  {
    // Taken for the comparison alone and released before Judge, which locks again.
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!IsUnder(s.dir, to) && IsUnder(s.dir, from)) to = from;
  }
  return Judge(call, to);
}

// A descriptor that fstat refuses is taken for no directory.
bool IsDirectory(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// The pointer is copied out so that the observer is called without the lock, and may itself ask
// for Count or Injected.
FlushObserver CurrentObserver() {
  State &s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.observer;
}

// The file mapped at addr, from /proc/self/maps: its path, device, inode,
// and the file offset of addr.
struct MappedFile {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t offset = 0;
};
// The last mapping found, kept until the next mmap, munmap or mremap: a
// workload that flushes after every change reads the map list once.
struct CachedMapping {
  // The range is half open: start belongs to the mapping, end does not.
  uintptr_t start = 0, end = 0;  // end 0: nothing kept
  MappedFile file;               // offset: that of start
};
CachedMapping g_cached;
std::mutex g_cached_mu;

void ForgetMapping() {
  std::lock_guard<std::mutex> lock(g_cached_mu);
  // With end at 0 no address is below it, so the next lookup has to read the map list again.
  g_cached.end = 0;
}

// Tries the kept mapping first and then reads the whole map list. It answers false when the list
// cannot be opened or addr is in no mapping of a file.
bool FindMapping(const void *addr, MappedFile *out) {
  const auto a = reinterpret_cast<uintptr_t>(addr);
  {
    std::lock_guard<std::mutex> lock(g_cached_mu);
    if (a >= g_cached.start && a < g_cached.end) {
      *out = g_cached.file;
      // The kept offset is that of start. With start 0x7000 at file offset 0x1000, the address
      // 0x7200 gives 0x1000 + 0x200 = 0x1200.
      out->offset += a - g_cached.start;
      return true;
    }
  }
  int fd = RealOpen()("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Read to the end before it is parsed, as a line may be split between two reads.
  std::string maps;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) maps.append(buf, static_cast<size_t>(n));
  ::close(fd);
  for (size_t at = 0; at < maps.size();) {
    size_t end = maps.find('\n', at);
    if (end == std::string::npos) end = maps.size();
    std::string line = maps.substr(at, end - at);
    at = end + 1;
    unsigned long start, stop, offset, inode;
    unsigned major, minor;
    char perms[8];
    // Set by %n to the column where the path begins. sscanf does not include %n in its answer, so
    // a full line gives 7.
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %x:%x %lu %n", &start, &stop, perms, &offset,
                    &major, &minor, &inode, &path_at) < 7)
      continue;
    // Inode 0 marks a mapping with no file behind it, such as anonymous memory.
    if (a < start || a >= stop || inode == 0) continue;
    out->path = path_at > 0 ? line.substr(static_cast<size_t>(path_at)) : "";
    const std::string deleted = " (deleted)";
    if (out->path.size() > deleted.size() &&
        out->path.compare(out->path.size() - deleted.size(), deleted.size(), deleted) == 0)
      out->path.resize(out->path.size() - deleted.size());
    // Built in the form of st_dev, with which FindDescriptor compares it.
    out->dev = makedev(major, minor);
    out->ino = static_cast<ino_t>(inode);
    out->offset = offset;
    {
      std::lock_guard<std::mutex> lock(g_cached_mu);
      g_cached.start = start;
      g_cached.end = stop;
      // Kept while offset is still that of start; were the distance to addr added first, a later
      // hit would add its own on top.
      g_cached.file = *out;
    }
    out->offset = offset + (a - start);
    return true;
  }
  return false;
}

// A descriptor this process holds on the file, or -1.
int FindDescriptor(dev_t dev, ino_t ino) {
  // The list of open descriptors is searched by device and inode, not by path, so a file renamed
  // or unlinked since is still found. The descriptor stays its owner's and is not to be closed. A
  // mapping outlives the descriptor it was made from, so -1 is an ordinary answer.
  DIR *d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int found = -1;
  const int own = ::dirfd(d);
  while (dirent *e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    // atoi would turn "." and ".." into 0, a real descriptor, so they are skipped; so is the
    // descriptor that reads this directory.
    if (e->d_name[0] == '.' || fd == own) continue;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino) {
      found = fd;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Sets up the seam in a preloaded program, where nobody can call Watch or Arm before main.
// Variables that are not set change nothing, and a fault text that does not parse arms nothing.
void FromEnvironment() {
  const char *report = std::getenv("KESH_FAULT_REPORT");
  if (report != nullptr) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().report = report;
  }
  const char *dir = std::getenv("KESH_FAULT_DIR");
  if (dir != nullptr) Watch(dir);
  if (std::getenv("KESH_FAULT_NO_FLUSH") != nullptr) SkipFlushes(true);
  if (std::getenv("KESH_FAULT_NO_ALLOCATE") != nullptr) RefuseAllocation(true);
  const char *text = std::getenv("KESH_FAULT");
  Fault fault;
  if (text != nullptr && ParseFault(text, &fault)) Arm(fault);
}

// Runs when the object is loaded, before main, so the program's first call is already judged.
__attribute__((constructor)) void AtStart() { FromEnvironment(); }
// Runs on a return from main or on exit, but not on _exit or a signal; Stop writes the report for
// itself.
__attribute__((destructor)) void AtExit() { WriteReport(); }

}  // namespace

const char *CallName(Call call) { return kCallNames[static_cast<int>(call)]; }

// *out is left alone when no name matches. RunProgram relies on the answer false for the report's
// "injected" line.
bool ParseCall(std::string_view text, Call *out) {
  for (int c = 0; c < kCallClasses; ++c)
    if (text == kCallNames[c]) {
      *out = static_cast<Call>(c);
      return true;
    }
  return false;
}

// Takes CALL:N:stop, CALL:N:short and CALL:N:fail:ERRNO, the last with an optional :sticky.
// "write:3:fail:ENOSPC:sticky" fails the third write and every later one with ENOSPC.
bool ParseFault(std::string_view text, Fault *out) {
  std::string_view parts[5];
  int count = 0;
  while (count < 5) {
    size_t colon = text.find(':');
    // Without a further colon, substr takes all that is left as the last part.
    parts[count++] = text.substr(0, colon);
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  // Filled in aside, so *out changes only when the whole text is good.
  Fault f;
  if (count < 3 || !ParseCall(parts[0], &f.call)) return false;
  char *end = nullptr;
  // strtoull needs a terminating zero, which a part of a string_view does not have.
  std::string nth(parts[1]);
  f.nth = std::strtoull(nth.c_str(), &end, 10);
  // Refuses an empty number, one with other characters after it such as "3x", and 0, since calls
  // are counted from 1.
  if (nth.empty() || *end != '\0' || f.nth == 0) return false;
  if (parts[2] == "stop" && count == 3) {
    f.action = Action::kStop;
  } else if (parts[2] == "short" && count == 3) {
    f.action = Action::kShortWrite;
  } else if (parts[2] == "fail" && count >= 4) {
    f.action = Action::kFail;
    bool known = false;
    for (const ErrnoName &e : kErrnos)
      if (parts[3] == e.name) {
        f.error = e.value;
        known = true;
      }
    if (!known) return false;
    if (count == 5 && parts[4] != "sticky") return false;
    f.sticky = count == 5;
  } else {
    return false;
  }
  *out = f;
  return true;
}

// The inverse of ParseFault for the errors in the table. RunProgram passes this text on to the
// program, and a table's messages begin with it, so a run that went wrong can be repeated from its
// line.
std::string FaultText(const Fault &f) {
  std::string text = std::string(CallName(f.call)) + ":" + std::to_string(f.nth) + ":";
  switch (f.action) {
    case Action::kStop: return text + "stop";
    case Action::kShortWrite: return text + "short";
    case Action::kFail: break;
  }
  std::string name = std::to_string(f.error);
  for (const ErrnoName &e : kErrnos)
    if (e.value == f.error) name = e.name;
  return text + "fail:" + name + (f.sticky ? ":sticky" : "");
}

// The path is resolved because those the kernel gives for descriptors and mappings are; a
// directory that realpath refuses is kept as given. The counts start again at 0, while an armed
// fault and its injected count stay.
void Watch(const std::string &dir) {
  char resolved[PATH_MAX];
  std::string path = ::realpath(dir.c_str(), resolved) != nullptr ? resolved : dir;
  State &s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.dir = path;
  for (uint64_t &c : s.counts) c = 0;
  g_watching.store(!path.empty());
}

// The counts stay readable and an armed fault stays armed, but no call is judged until the next
// Watch.
void Unwatch() {
  State &s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.dir.clear();
  g_watching.store(false);
}

// The call counts are not reset, so N counts from the last Watch and not from here. After 5
// writes, a fault on write 3 that is not sticky does not strike any more, and a sticky one strikes
// at the sixth.
void Arm(const Fault &fault) {
  State &s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.fault = fault;
  s.armed = true;
  s.injected = 0;
}

// Counting goes on, and both the counts and the number injected can still be read.
void Disarm() {
  State &s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.armed = false;
}

uint64_t Count(Call call) {
  State &s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.counts[static_cast<int>(call)];
}

uint64_t Injected() {
  State &s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.injected;
}

// A skipped flush of a watched file answers 0 without reaching the kernel. It is still counted,
// can still be failed, and is still shown to the observer if it is not of a directory.
void SkipFlushes(bool skip) {
  State &s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.skip_flushes = skip;
}

// Growth is then answered with EOPNOTSUPP and counted as a call, but not as an injected fault.
void RefuseAllocation(bool refuse) {
  State &s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.refuse_allocation = refuse;
}

// Replaces the observer set before; null takes it away.
void SetFlushObserver(FlushObserver observer) {
  State &s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.observer = observer;
}

// Names the loaded object that the seam's calls of this function go on to, or answers "" when
// there is none.
std::string NextInChain(const char *function) {
  Dl_info info;
  void *p = ::dlsym(RTLD_NEXT, function);
  if (p == nullptr || ::dladdr(p, &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

}  // namespace kesh_test::faults

// ---------------------------------------------------------------- the calls
//
// Each judges the call first and then makes it, fails it, or shortens it.
// The 64 forms are the same functions on this platform (off_t is 64 bits)
// but have their own names, which a caller may use.

using kesh_test::faults::Call;
using kesh_test::faults::Judge;
using kesh_test::faults::JudgeFd;
using kesh_test::faults::JudgeName;
using kesh_test::faults::JudgeNames;
using kesh_test::faults::Kind;
using kesh_test::faults::Next;
using kesh_test::faults::Verdict;

namespace {

// Writes: a fail does nothing, a short write writes half.
template <typename F, typename... Rest>
ssize_t Write(F real, int fd, const void *buf, size_t n, Rest... rest) {
  // The extra arguments are those after the length: none for write, the offset for the pwrite
  // forms.
  Verdict v = JudgeFd(Call::kWrite, fd);
  if (v.kind == Kind::kPass) return real(fd, buf, n, rest...);
  // A write of 100 bytes becomes one of 50 at the same offset, and the caller gets the real count.
  // Half of one byte would be nothing, so a shorter write fails with EINTR instead.
  if (v.kind == Kind::kShort && n >= 2) return real(fd, buf, n / 2, rest...);
  errno = v.error;
  return -1;
}

// Calls that answer 0 or -1 with errno.
int Refuse(const Verdict &v) {
  errno = v.error;
  return -1;
}

int Flush(int (*real)(int), int fd) {
  // Tested here as well, to spare the fstat when nothing is watched.
  if (!kesh_test::faults::g_watching.load(std::memory_order_relaxed)) return real(fd);
  const bool dir = kesh_test::faults::IsDirectory(fd);
  Verdict v = JudgeFd(dir ? Call::kDirFlush : Call::kFlush, fd);
  if (v.kind != Kind::kPass) return Refuse(v);
  // A skipped flush counts as done, so the observer below hears of it like a real one.
  int r = v.watched && v.skip ? 0 : real(fd);
  // The observer is told only after a flush that succeeded, and not of directories. A flush by
  // descriptor has no range, so offset and length are 0; msync passes its own.
  if (r == 0 && v.watched && !dir) {
    if (auto observer = kesh_test::faults::CurrentObserver()) observer(fd, 0, 0);
  }
  return r;
}

// posix_fallocate answers the error number itself.
int Grow(int (*real)(int, off_t, off_t), int fd, off_t offset, off_t length) {
  Verdict v = JudgeFd(Call::kGrow, fd);
  // An injected fault is looked at before the refusal of allocation, so it decides when both
  // apply. The number is the answer itself, and errno is not set.
  if (v.kind != Kind::kPass) return v.error;
  if (v.no_allocate) return EOPNOTSUPP;
  return real(fd, offset, length);
}

// Unlike posix_fallocate, this answers -1 with errno. The mode is not looked at, so every
// fallocate on a watched file counts as growth.
int FallocateCall(int (*real)(int, int, off_t, off_t), int fd, int mode, off_t offset, off_t length) {
  Verdict v = JudgeFd(Call::kGrow, fd);
  if (v.kind != Kind::kPass) return Refuse(v);
  if (v.no_allocate) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real(fd, mode, offset, length);
}

int TruncateFd(int (*real)(int, off_t), int fd, off_t length) {
  Verdict v = JudgeFd(Call::kTruncate, fd);
  if (v.kind != Kind::kPass) return Refuse(v);
  return real(fd, length);
}

int TruncateName(int (*real)(const char *, off_t), const char *path, off_t length) {
  Verdict v = JudgeName(Call::kTruncate, AT_FDCWD, path);
  if (v.kind != Kind::kPass) return Refuse(v);
  return real(path, length);
}

// All four open functions end here; open and open64 pass AT_FDCWD, with which openat takes a
// relative name from the current directory, as they do.
int OpenAt(int dirfd, const char *path, int flags, mode_t mode, bool large) {
  static const auto real_openat = Next<kesh_test::faults::OpenatFn>("openat");
  static const auto real_openat64 = Next<kesh_test::faults::OpenatFn>("openat64");
  // O_TMPFILE carries the O_DIRECTORY bit but makes a file.
  const bool directory = (flags & O_DIRECTORY) && (flags & O_TMPFILE) != O_TMPFILE;
  // The class follows the flags and not the file: a directory opened without O_DIRECTORY counts as
  // a plain open.
  Verdict v = JudgeName(directory ? Call::kDirOpen : Call::kOpen, dirfd, path);
  if (v.kind != Kind::kPass) return Refuse(v);
  return (large ? real_openat64 : real_openat)(dirfd, path, flags, mode);
}

mode_t ModeArgument(int flags, va_list args) {
  // The mode may be read only if the caller passed one, which these flags require. O_TMPFILE is
  // compared whole because it shares a bit with O_DIRECTORY, which alone takes no mode.
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void *buf, size_t n) {
  KESH_NEXT(ssize_t (*)(int, const void *, size_t), "write");
  return Write(real, fd, buf, n);
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t offset) {
  KESH_NEXT(ssize_t (*)(int, const void *, size_t, off_t), "pwrite");
  return Write(real, fd, buf, n, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t offset) {
  KESH_NEXT(ssize_t (*)(int, const void *, size_t, off64_t), "pwrite64");
  return Write(real, fd, buf, n, offset);
}

int fsync(int fd) {
  KESH_NEXT(int (*)(int), "fsync");
  return Flush(real, fd);
}

int fdatasync(int fd) {
  KESH_NEXT(int (*)(int), "fdatasync");
  return Flush(real, fd);
}

int msync(void *addr, size_t length, int flags) {
  KESH_NEXT(int (*)(void *, size_t, int), "msync");
  if (!kesh_test::faults::g_watching.load(std::memory_order_relaxed)) return real(addr, length, flags);
  kesh_test::faults::MappedFile file;
  // Memory that belongs to no file found in the map list is passed on without being counted.
  if (!kesh_test::faults::FindMapping(addr, &file)) return real(addr, length, flags);
  // There is no descriptor here, so the path from the map list is judged directly; the flags do
  // not matter to the count.
  Verdict v = Judge(Call::kFlush, file.path);
  if (v.kind != Kind::kPass) return Refuse(v);
  int r = v.watched && v.skip ? 0 : real(addr, length, flags);
  if (r == 0 && v.watched) {
    // The observer may get -1 as the descriptor, when the program has closed the file and kept the
    // mapping.
    if (auto observer = kesh_test::faults::CurrentObserver())
      observer(kesh_test::faults::FindDescriptor(file.dev, file.ino), file.offset, length);
  }
  return r;
}

// noexcept repeats the C library's own declaration, with which this definition has to agree; write
// and fsync are declared without it.
int ftruncate(int fd, off_t length) noexcept {
  KESH_NEXT(int (*)(int, off_t), "ftruncate");
  return TruncateFd(real, fd, length);
}

int ftruncate64(int fd, off64_t length) noexcept {
  KESH_NEXT(int (*)(int, off64_t), "ftruncate64");
  return TruncateFd(real, fd, length);
}

int truncate(const char *path, off_t length) noexcept {
  KESH_NEXT(int (*)(const char *, off_t), "truncate");
  return TruncateName(real, path, length);
}

int truncate64(const char *path, off64_t length) noexcept {
  KESH_NEXT(int (*)(const char *, off64_t), "truncate64");
  return TruncateName(real, path, length);
}

int posix_fallocate(int fd, off_t offset, off_t length) {
  KESH_NEXT(int (*)(int, off_t, off_t), "posix_fallocate");
  return Grow(real, fd, offset, length);
}

int posix_fallocate64(int fd, off64_t offset, off64_t length) {
  KESH_NEXT(int (*)(int, off64_t, off64_t), "posix_fallocate64");
  return Grow(real, fd, offset, length);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  KESH_NEXT(int (*)(int, int, off_t, off_t), "fallocate");
  return FallocateCall(real, fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
  KESH_NEXT(int (*)(int, int, off64_t, off64_t), "fallocate64");
  return FallocateCall(real, fd, mode, offset, length);
}

int rename(const char *from, const char *to) noexcept {
  KESH_NEXT(int (*)(const char *, const char *), "rename");
  Verdict v = JudgeNames(Call::kRename, AT_FDCWD, from, AT_FDCWD, to);
  return v.kind != Kind::kPass ? Refuse(v) : real(from, to);
}

int renameat(int fromfd, const char *from, int tofd, const char *to) noexcept {
  KESH_NEXT(int (*)(int, const char *, int, const char *), "renameat");
  Verdict v = JudgeNames(Call::kRename, fromfd, from, tofd, to);
  return v.kind != Kind::kPass ? Refuse(v) : real(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char *from, int tofd, const char *to, unsigned flags) noexcept {
  KESH_NEXT(int (*)(int, const char *, int, const char *, unsigned), "renameat2");
  Verdict v = JudgeNames(Call::kRename, fromfd, from, tofd, to);
  return v.kind != Kind::kPass ? Refuse(v) : real(fromfd, from, tofd, to, flags);
}

// A link counts as a rename, since it too puts a file under a new name.
int link(const char *from, const char *to) noexcept {
  KESH_NEXT(int (*)(const char *, const char *), "link");
  Verdict v = JudgeNames(Call::kRename, AT_FDCWD, from, AT_FDCWD, to);
  return v.kind != Kind::kPass ? Refuse(v) : real(from, to);
}

int linkat(int fromfd, const char *from, int tofd, const char *to, int flags) noexcept {
  KESH_NEXT(int (*)(int, const char *, int, const char *, int), "linkat");
  Verdict v = JudgeNames(Call::kRename, fromfd, from, tofd, to);
  return v.kind != Kind::kPass ? Refuse(v) : real(fromfd, from, tofd, to, flags);
}

int unlink(const char *path) noexcept {
  KESH_NEXT(int (*)(const char *), "unlink");
  Verdict v = JudgeName(Call::kRemove, AT_FDCWD, path);
  return v.kind != Kind::kPass ? Refuse(v) : real(path);
}

// Removing a directory with AT_REMOVEDIR counts in the same class as removing a file.
int unlinkat(int dirfd, const char *path, int flags) noexcept {
  KESH_NEXT(int (*)(int, const char *, int), "unlinkat");
  Verdict v = JudgeName(Call::kRemove, dirfd, path);
  return v.kind != Kind::kPass ? Refuse(v) : real(dirfd, path, flags);
}

int open(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return OpenAt(AT_FDCWD, path, flags, mode, false);
}

int open64(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return OpenAt(AT_FDCWD, path, flags, mode, true);
}

int openat(int dirfd, const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return OpenAt(dirfd, path, flags, mode, false);
}

int openat64(int dirfd, const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return OpenAt(dirfd, path, flags, mode, true);
}

// Changes of the address space only forget the cached mapping.
void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
  KESH_NEXT(void *(*)(void *, size_t, int, int, int, off_t), "mmap");
  // MAP_FIXED may put another file at the addresses of the kept mapping, which would then give the
  // wrong path.
  kesh_test::faults::ForgetMapping();
  return real(addr, length, prot, flags, fd, offset);
}

void *mmap64(void *addr, size_t length, int prot, int flags, int fd, off64_t offset) {
  KESH_NEXT(void *(*)(void *, size_t, int, int, int, off64_t), "mmap64");
  kesh_test::faults::ForgetMapping();
  return real(addr, length, prot, flags, fd, offset);
}

int munmap(void *addr, size_t length) {
  KESH_NEXT(int (*)(void *, size_t), "munmap");
  // The addresses may go to another file later, so the mapping must not be kept.
  kesh_test::faults::ForgetMapping();
  return real(addr, length);
}

void *mremap(void *old_address, size_t old_size, size_t new_size, int flags, ...) {
  KESH_NEXT(void *(*)(void *, size_t, size_t, int, ...), "mremap");
  va_list args;
  va_start(args, flags);
  // The fifth argument is there only with MREMAP_FIXED; without that flag the null passed in its
  // place is not used.
  void *new_address = (flags & MREMAP_FIXED) ? va_arg(args, void *) : nullptr;
  va_end(args);
  kesh_test::faults::ForgetMapping();
  return real(old_address, old_size, new_size, flags, new_address);
}

// The temporary-file makers open inside the C library, out of the seam's
// reach; the seam judges them as opens and then lets them make the file.
int mkstemp(char *name) {
  KESH_NEXT(int (*)(char *), "mkstemp");
  // Judged by the template, before the X's are replaced: only the directory part decides whether
  // it is watched. A refused call leaves the template as it was, so it can be used again.
  Verdict v = JudgeName(Call::kOpen, AT_FDCWD, name);
  return v.kind != Kind::kPass ? Refuse(v) : real(name);
}

int mkostemp(char *name, int flags) {
  KESH_NEXT(int (*)(char *, int), "mkostemp");
  Verdict v = JudgeName(Call::kOpen, AT_FDCWD, name);
  return v.kind != Kind::kPass ? Refuse(v) : real(name, flags);
}

int mkstemps(char *name, int suffix) {
  KESH_NEXT(int (*)(char *, int), "mkstemps");
  Verdict v = JudgeName(Call::kOpen, AT_FDCWD, name);
  return v.kind != Kind::kPass ? Refuse(v) : real(name, suffix);
}

// The suffix length and the flags play no part in the verdict and go to the real function
// unchanged.
int mkostemps(char *name, int suffix, int flags) {
  KESH_NEXT(int (*)(char *, int, int), "mkostemps");
  Verdict v = JudgeName(Call::kOpen, AT_FDCWD, name);
  return v.kind != Kind::kPass ? Refuse(v) : real(name, suffix, flags);
}

}  // extern "C"
