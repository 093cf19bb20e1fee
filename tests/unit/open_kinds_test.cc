// Opens of names that are no regular file: a FIFO, a directory, a device
// and a socket, through every open of both forms. Each is refused at once
// with a clear error, and the thing itself is left as it was. The open of a
// FIFO for reading used to wait for a writer forever, so every open runs in
// a child process with an alarm: a child that the alarm ends hung.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <kesh/dbm.h>
#include <kesh/kesh.h>
#include <kesh/ndbm.h>

#include "support/temp_dir.h"

namespace {

enum class Kind { kFifo, kDirectory, kDevice, kSocket };

const char *KindName(Kind k) {
  switch (k) {
    case Kind::kFifo: return "FIFO";
    case Kind::kDirectory: return "directory";
    case Kind::kDevice: return "device";
    case Kind::kSocket: return "socket";
  }
  return "?";
}

// Puts a thing of that kind at path (a device by a link to /dev/null: a
// test cannot make device nodes everywhere).
void Make(Kind kind, const std::string &path) {
  switch (kind) {
    case Kind::kFifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
      break;
    case Kind::kDirectory:
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << std::strerror(errno);
      break;
    case Kind::kDevice:
      ASSERT_EQ(::symlink("/dev/null", path.c_str()), 0) << std::strerror(errno);
      break;
    case Kind::kSocket: {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      ASSERT_LT(path.size(), sizeof addr.sun_path);
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << std::strerror(errno);
      ::close(fd);  // the name stays
      break;
    }
  }
}

// Runs open_and_check in a child with a ten-second alarm; it returns the
// child's exit status (0: the expectations held), or a failure of its own.
void InChild(const std::string &what, const std::function<int()> &open_and_check) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(10);
    _exit(open_and_check());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFSIGNALED(status)) {
    ADD_FAILURE() << what << ": the open "
                  << (WTERMSIG(status) == SIGALRM ? "hung" : "died of signal " +
                                                                 std::to_string(WTERMSIG(status)));
    return;
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << what;
}

struct Stamp {
  mode_t mode;
  ino_t ino;
  bool operator==(const Stamp &o) const { return mode == o.mode && ino == o.ino; }
};
Stamp StampOf(const std::string &path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return Stamp{st.st_mode, st.st_ino};
}

const Kind kKinds[] = {Kind::kFifo, Kind::kDirectory, Kind::kDevice, Kind::kSocket};

// Exit codes of the children: 0 refused as expected, 1 opened, 2 refused
// with another code or errno.
TEST(OpenKinds, NativeOpensRefuseWhatIsNoRegularFile) {
  const struct {
    const char *name;
    int flags;
  } opens[] = {
      {"read", KESH_OPEN_READ},
      {"create", KESH_OPEN_CREATE},
      {"new", KESH_OPEN_NEW},
      {"create, sync", KESH_OPEN_CREATE | KESH_OPEN_SYNC},
  };
  for (Kind kind : kKinds) {
    kesh_test::TempDir dir;
    const std::string path = dir.File("thing");
    ASSERT_NO_FATAL_FAILURE(Make(kind, path));
    const Stamp before = StampOf(path);
    for (const auto &o : opens) {
      const std::string what = std::string(KindName(kind)) + ", " + o.name;
      InChild(what, [&] {
        kesh_db db = kesh_open(path.c_str(), 0, o.flags, 0664, nullptr);
        if (db != nullptr) return 1;
        return kesh_errno == KESH_ERR_NOT_REGULAR ? 0 : 2;
      });
      EXPECT_TRUE(StampOf(path) == before) << what << ": the thing was changed";
    }
  }
  EXPECT_STREQ(kesh_strerror(KESH_ERR_NOT_REGULAR), "Not a regular file");
}

// Either of the two files may be the odd one; the other is a regular,
// empty file (an empty database when both are).
TEST(OpenKinds, TwoFileOpensRefuseWhatIsNoRegularFile) {
  const struct {
    const char *name;
    std::function<bool(const std::string &)> open;  // true when it opened
  } opens[] = {
      {"dbm_open read-only", [](const std::string &n) {
         DBM *db = dbm_open(n.c_str(), O_RDONLY, 0);
         if (db != nullptr) dbm_close(db);
         return db != nullptr;
       }},
      {"dbm_open read-write", [](const std::string &n) {
         DBM *db = dbm_open(n.c_str(), O_RDWR | O_CREAT, 0664);
         if (db != nullptr) dbm_close(db);
         return db != nullptr;
       }},
      {"dbminit", [](const std::string &n) { return dbminit(n.c_str()) == 0; }},
  };
  for (const char *odd : {".pag", ".dir"}) {
    for (Kind kind : kKinds) {
      kesh_test::TempDir dir;
      const std::string name = dir.File("db");
      const std::string other = std::string(odd) == ".pag" ? ".dir" : ".pag";
      ASSERT_NO_FATAL_FAILURE(Make(kind, name + odd));
      ::close(::open((name + other).c_str(), O_CREAT | O_WRONLY, 0664));
      const Stamp before = StampOf(name + odd);
      const int want = kind == Kind::kDirectory ? EISDIR : EINVAL;
      for (const auto &o : opens) {
        const std::string what = std::string(KindName(kind)) + " as " + odd + ", " + o.name;
        InChild(what, [&] {
          errno = 0;
          if (o.open(name)) return 1;
          return errno == want ? 0 : 2;
        });
        EXPECT_TRUE(StampOf(name + odd) == before) << what << ": the thing was changed";
      }
    }
  }
}

}  // namespace
