// The programs against faults of the system beneath them: a flush or an
// open of a directory that fails, a file-size limit, and a file damaged
// under an open handle. Each program must tell the truth about what it did
// (exit status and message) and keep what was stored.
//
// Failed system calls come from a small shim, built here with the system's
// C compiler and preloaded into the program; KESH_SHIM selects its fault:
//   dir-sync       fsync and fdatasync of a directory fail (EIO)
//   dir-open       an open with O_DIRECTORY fails (EACCES)
//   new-file-sync  fsync and fdatasync of a file not yet named, or named
//                  as a temporary of a reorganize or a load, fail (EIO)
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kesh/kesh.h>
#include <kesh/view.h>

#include "support/native_records.h"
#include "support/temp_dir.h"

namespace {

using kesh_test::NativeRecords;
using kesh_test::Records;

const char kShimSource[] = R"(
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int mode_is(const char *m) {
  const char *v = getenv("KESH_SHIM");
  return v != NULL && strcmp(v, m) == 0;
}

static int fails_sync(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  if (S_ISDIR(st.st_mode)) return mode_is("dir-sync");
  if (!S_ISREG(st.st_mode) || !mode_is("new-file-sync")) return 0;
  if (st.st_nlink == 0) return 1;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = 0;
  return strstr(path, "/.kesh-reorganize-") != NULL || strstr(path, "/.keshtool-load-") != NULL;
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  if (fails_sync(fd)) { errno = EIO; return -1; }
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  if (fails_sync(fd)) { errno = EIO; return -1; }
  return real(fd);
}

#define OPEN_SHIM(name)                                              \
  int name(const char *path, int flags, ...) {                       \
    static int (*real)(const char *, int, ...);                      \
    if (!real) real = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, #name); \
    va_list ap; va_start(ap, flags); int mode = va_arg(ap, int); va_end(ap); \
    if ((flags & O_DIRECTORY) && mode_is("dir-open")) { errno = EACCES; return -1; } \
    return real(path, flags, mode);                                  \
  }
OPEN_SHIM(open)
OPEN_SHIM(open64)
)";

std::string BuildDir() {
  const char *dir = std::getenv("KESH_BUILD_DIR");
  char *full = ::realpath(dir ? dir : ".", nullptr);
  std::string out = full ? full : ".";
  std::free(full);
  return out;
}

std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

struct Result {
  int status;  // -1: ended by a signal
  int signal;
  std::string out, err;
};

datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

class ProgramReports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shim_dir_ = new kesh_test::TempDir();
    const std::string src = shim_dir_->File("shim.c");
    std::ofstream(src) << kShimSource;
    shim_ = shim_dir_->File("shim.so");
    const std::string cc = "cc -shared -fPIC -O1 -o '" + shim_ + "' '" + src + "' -ldl";
    ASSERT_EQ(std::system(cc.c_str()), 0) << "cannot build the shim";
  }
  static void TearDownTestSuite() {
    delete shim_dir_;
    shim_dir_ = nullptr;
  }

  std::string Path(const std::string &name) const { return dir_.File(name); }

  // The prefix that preloads the shim with the given fault into a program
  // (the sanitizers' runtime then does not come first, which they accept
  // when told).
  std::string With(const char *fault) const {
    const char *asan = std::getenv("ASAN_OPTIONS");
    std::string opts = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                       "verify_asan_link_order=0";
    return "env LD_PRELOAD='" + shim_ + "' KESH_SHIM=" + fault + " ASAN_OPTIONS=" + opts + " ";
  }

  // Runs a shell command line in the test's directory; "$B" is the build
  // directory.
  Result Run(const std::string &command, const std::string &input = "") {
    const std::string in = Path(".stdin"), err = Path(".stderr");
    std::ofstream(in, std::ios::binary) << input;
    std::string full = "cd '" + dir_.path() + "' && B='" + BuildDir() + "' && { " + command +
                       " ; } <'" + in + "' 2>'" + err + "'";
    FILE *pipe = ::popen(full.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    Result r{};
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
    int raw = ::pclose(pipe);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.err = ReadAll(err);
    ::unlink(in.c_str());
    ::unlink(err.c_str());
    return r;
  }

  Records Make(const std::string &name, int count) {
    Records r;
    kesh_db db = kesh_open(Path(name).c_str(), 512, KESH_OPEN_NEW, 0644, nullptr);
    EXPECT_NE(db, nullptr);
    for (int i = 0; i < count; ++i) {
      std::string k = "key" + std::to_string(i), v = std::string(i % 70, 'v');
      EXPECT_EQ(kesh_store(db, D(k), D(v), KESH_STORE_INSERT), 0);
      if (i % 3 == 0) EXPECT_EQ(kesh_delete(db, D(k)), 0);
      else r[k] = v;
    }
    kesh_close(db);
    return r;
  }

  ino_t Inode(const std::string &name) {
    struct stat st {};
    return ::stat(Path(name).c_str(), &st) == 0 ? st.st_ino : 0;
  }

  static kesh_test::TempDir *shim_dir_;
  static std::string shim_;
  kesh_test::TempDir dir_;
};

kesh_test::TempDir *ProgramReports::shim_dir_ = nullptr;
std::string ProgramReports::shim_;

// kesh_reorganize through keshprobe's r, then a store: a failed flush of
// the directory after the rename is a failure, and the handle refuses
// changes from then on, as after any failed flush; a failure found before
// the rename leaves the handle on its old file, usable.
TEST_F(ProgramReports, ReorganizeReportsEveryFailedFlush) {
  struct Case {
    const char *name;
    const char *fault;
    const char *options;
    bool renamed;      // the name leads to the new file afterwards
    bool store_works;  // the store after r
  };
  const Case cases[] = {
      {"directory flush, sync mode", "dir-sync", "-s", true, false},
      {"directory flush, no sync", "dir-sync", "", true, false},
      {"directory not opened, sync mode", "dir-open", "-s", false, true},
      {"new file's flush, sync mode", "new-file-sync", "-s", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Records want = Make("db", 600);
    const ino_t before = Inode("db");
    Result r = Run(With(c.fault) + "\"$B/keshprobe\" " + c.options + " -g db",
                   "r\ns\nafter\nreorganize\nq\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Reorganization failed. \n\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Item not inserted. \n") == std::string::npos, c.store_works) << r.out;
    EXPECT_EQ(Inode("db") != before, c.renamed);
    // The records: what was there, and the store if it was taken (the key
    // and content are stored with their NUL).
    if (c.store_works) want[std::string("after", 6)] = std::string("reorganize", 11);
    EXPECT_EQ(NativeRecords(Path("db")), want);
    ::unlink(Path("db").c_str());
  }
}

// keshtool compact and load: a directory that cannot be flushed makes the
// command fail (exit 1) with a message that says what is in place; one
// that cannot even be opened refuses the load before it starts (exit 2).
TEST_F(ProgramReports, KeshtoolReportsAFailedDirectoryFlush) {
  struct Case {
    const char *name;
    const char *fault;
    const char *command;  // the tool's command line after "$B/keshtool"
    bool target_exists;
    int status;
    const char *says;
    bool replaced;  // db holds the dump's records afterwards
  };
  const Case cases[] = {
      {"compact, directory flush", "dir-sync", "compact db", true, 1,
       "db: compacted, but the directory was not flushed", true},
      {"load --replace, directory flush", "dir-sync", "load --replace db", true, 1,
       "db: the new database is in place, but its directory was not flushed", true},
      {"load of a new file, directory flush", "dir-sync", "load db", false, 1,
       "db: the new database is in place, but its directory was not flushed", true},
      {"load --replace, directory not opened", "dir-open", "load --replace db", true, 2,
       "cannot open the directory to flush it", false},
      {"load --replace, temporary's flush", "new-file-sync", "load --replace db", true, 1,
       "Input/output error", false},
  };
  const Records source = Make("source", 300);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Path("db").c_str());
    Records old;
    if (c.target_exists) old = Make("db", 90);
    const std::string old_bytes = c.target_exists ? ReadAll(Path("db")) : "";
    const bool compact = std::string(c.command).rfind("compact", 0) == 0;
    const std::string tool = With(c.fault) + "\"$B/keshtool\" " + c.command;
    Result r = Run(compact ? tool : "\"$B/keshtool\" dump source | " + tool);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    if (c.replaced) {
      EXPECT_EQ(NativeRecords(Path("db")), compact ? old : source);
    } else if (c.target_exists) {
      EXPECT_EQ(ReadAll(Path("db")), old_bytes);
    }
    // No temporary is left in any case.
    Result ls = Run("ls -A | grep -c '^\\.kesh' || true");
    EXPECT_EQ(ls.out, "0\n");
  }
}

// Under a file-size limit the signal of a write past it (SIGXFSZ) ended
// the testers (exit 153); now the store is refused with the program's own
// text and everything stored before stays.
TEST_F(ProgramReports, TestersLiveThroughAFileSizeLimit) {
  std::string input;
  const std::string value(600, 'z');
  for (int i = 0; i < 2000; ++i) input += "s\nkey" + std::to_string(i) + "\n" + value + "\n";
  input += "f\nkey0\nq\n";
  for (const char *program : {"keshprobe -g db", "handleprobe db"}) {
    SCOPED_TRACE(program);
    // 800 blocks: 400 KiB in a shell that counts 512-byte blocks, 800 KiB
    // in one that counts 1024; a new file takes about 220 KiB.
    Result r = Run(std::string("ulimit -f 800 && \"$B/\"") + program, input);
    EXPECT_EQ(r.status, 0) << "exit status " << r.status << r.err;
    EXPECT_NE(r.out.find("Item not inserted. \n"), std::string::npos);
    EXPECT_NE(r.out.find("data is ->" + value + "\n\n"), std::string::npos) << "key0 was lost";
  }
}

// keshprobe's B of a bucket that the library cannot make current (its tag
// is damaged under the open handle): the bucket that was current before is
// not shown as the new one; no bucket is current.
TEST_F(ProgramReports, KeshprobeShowsNoBucketAfterAFailedSelection) {
  Make("db", 600);
  kesh_db probe = kesh_open(Path("db").c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  ASSERT_NE(probe, nullptr);
  const int entries = kesh_view_header(probe)->dir_size / 4;
  const int *directory = kesh_view_directory(probe);
  int other = 1;
  while (other < entries && directory[other] == directory[0]) ++other;
  ASSERT_LT(other, entries);
  const int address = directory[other];
  kesh_close(probe);

  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const std::string exe = BuildDir() + "/keshprobe", db = Path("db");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::close(to_child[1]);
    ::close(from_child[0]);
    ::execl(exe.c_str(), "keshprobe", "-g", db.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  std::string out;
  // Reads until the output has grown and ends with the prompt for the next
  // command.
  auto until_prompt = [&] {
    char buf[4096];
    const size_t from = out.size();
    while (out.size() < from + 7 || out.compare(out.size() - 7, 7, "com -> ") != 0) {
      pollfd p{from_child[0], POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      ssize_t n = ::read(from_child[0], buf, sizeof buf);
      if (n <= 0) return false;
      out.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  auto send = [&](const std::string &s) {
    return ::write(to_child[1], s.data(), s.size()) == static_cast<ssize_t>(s.size());
  };
  ASSERT_TRUE(until_prompt());
  ASSERT_TRUE(send("B\n0\n"));
  ASSERT_TRUE(until_prompt());
  // The damage, with keshprobe's handle open on the file.
  int fd = ::open(db.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The view's addresses are in units; the header's u32 at byte 12 is
  // log2 of the unit, and a bucket's tag is its bytes 12-15.
  uint32_t unit_shift = 0;
  ASSERT_EQ(::pread(fd, &unit_shift, 4, 12), 4);
  const uint32_t zero = 0;
  ASSERT_EQ(::pwrite(fd, &zero, 4, (off_t{address} << unit_shift) + 12), 4);
  ::close(fd);
  const size_t mark = out.size();
  ASSERT_TRUE(send("B\n" + std::to_string(other) + "\nC\nq\n"));
  ::close(to_child[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(from_child[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(from_child[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(out.substr(mark),
            "bucket? Your bucket is now No bucket is current yet.\n\n"
            "com -> No bucket is current yet.\n\n"
            "com -> ");
}

}  // namespace
