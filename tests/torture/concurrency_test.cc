// Processes contending for one database, in both file forms: any number of
// readers or one writer; a conflicting open is refused at once (never
// waited for) and changes nothing, not even with a truncating open; a
// killed holder gives its lock back; and readers that open between a
// writer's sessions see whole sessions only.
//
// Every child runs under alarm(): an open that waits for a lock instead of
// refusing ends the child by SIGALRM, which the parent reports.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <algorithm>

#include <gtest/gtest.h>
#include <kesh/kesh.h>
#include <kesh/ndbm.h>

#include "api/handle_engine.h"
#include "native/examine.h"
#include "support/temp_dir.h"

namespace {

enum class Form { kNative, kTwofile };
enum class Mode { kRead, kWrite, kTruncate };

datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

// One handle of either form, through the public interfaces.
class Handle {
 public:
  Handle(Form form, std::string path) : form_(form), path_(std::move(path)) {}
  ~Handle() { Close(); }

  // 0 when open; kRefused when the lock was refused; another nonzero value
  // for any other failure.
  static constexpr int kRefused = 1;
  int Open(Mode mode) {
    if (form_ == Form::kNative) {
      int kind = mode == Mode::kRead ? KESH_OPEN_READ : mode == Mode::kWrite ? KESH_OPEN_CREATE : KESH_OPEN_NEW;
      native_ = kesh_open(path_.c_str(), 0, kind, 0664, nullptr);
      if (native_ != nullptr) return 0;
      return kesh_errno == KESH_ERR_LOCKED ? kRefused : 100 + kesh_errno;
    }
    int flags = mode == Mode::kRead ? O_RDONLY : mode == Mode::kWrite ? O_RDWR | O_CREAT : O_RDWR | O_CREAT | O_TRUNC;
    twofile_ = dbm_open(path_.c_str(), flags, 0664);
    if (twofile_ != nullptr) return 0;
    return errno == EWOULDBLOCK ? kRefused : 100 + errno;
  }
  void Close() {
    if (native_) kesh_close(native_);
    if (twofile_) dbm_close(twofile_);
    native_ = nullptr;
    twofile_ = nullptr;
  }
  bool Put(const std::string &k, const std::string &v) {
    if (native_) return kesh_store(native_, D(k), D(v), KESH_STORE_REPLACE) == 0;
    return dbm_store(twofile_, D(k), D(v), DBM_REPLACE) == 0;
  }
  // Every record, by a walk and a fetch of each key; false on any failure.
  // check_structure: also the structure check, which means something only
  // while no writer changes the file.
  bool All(std::map<std::string, std::string> *out, bool check_structure = true) {
    out->clear();
    if (native_) {
      for (datum k = kesh_firstkey(native_); k.dptr;) {
        datum v = kesh_fetch(native_, k);
        if (v.dptr == nullptr) return false;
        (*out)[std::string(k.dptr, k.dsize)] = std::string(v.dptr, v.dsize);
        std::free(v.dptr);
        datum next = kesh_nextkey(native_, k);
        std::free(k.dptr);
        k = next;
      }
      std::vector<std::string> problems;
      if (kesh_errno != KESH_ERR_NOT_FOUND) return false;
      return !check_structure || kesh::examine::CheckStructure(kesh::api::HandleEngine(native_), &problems);
    }
    for (datum k = dbm_firstkey(twofile_); k.dptr; k = dbm_nextkey(twofile_)) {
      datum v = dbm_fetch(twofile_, k);
      if (v.dptr == nullptr) return false;
      (*out)[std::string(k.dptr, k.dsize)] = std::string(v.dptr, v.dsize);
    }
    return dbm_error(twofile_) == 0;
  }

 private:
  Form form_;
  std::string path_;
  kesh_db native_ = nullptr;
  DBM *twofile_ = nullptr;
};

// A child process running `body`, which talks to the parent over two pipes
// with single bytes. Its exit status is body's result; a signal (the alarm
// among them) gives 128 + the signal number.
class Child {
 public:
  explicit Child(const std::function<int(Child &)> &body) {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Keep no pipe of another child open: its parent end would not see
      // that child end while this one lives.
      for (int fd = 3; fd < 256; ++fd)
        if (fd != down[0] && fd != up[1]) ::close(fd);
      in_ = down[0];
      out_ = up[1];
      ::alarm(30);
      _exit(body(*this));
    }
    ::close(down[0]);
    ::close(up[1]);
    in_ = up[0];
    out_ = down[1];
  }
  ~Child() {
    if (pid_ > 0) Join();
  }
  // Either side: send one byte, or wait for one (false at end of pipe).
  void Tell() { (void)!::write(out_, "x", 1); }
  bool Hear() {
    char c;
    return ::read(in_, &c, 1) == 1;
  }
  int Join() {
    ::close(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(in_);
    pid_ = -1;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }
  void Kill() { ::kill(pid_, SIGKILL); }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// What an open of this mode gives in a process of its own.
int OpenElsewhere(Form form, const std::string &path, Mode mode) {
  Child c([&](Child &) { return Handle(form, path).Open(mode); });
  return c.Join();
}

class Processes : public ::testing::TestWithParam<Form> {
 protected:
  Processes() : path_(dir_.File(GetParam() == Form::kNative ? "c.kesh" : "c")) {}

  // A database of n records, made and closed by this process.
  std::map<std::string, std::string> Fill(int n) {
    std::map<std::string, std::string> records;
    Handle h(GetParam(), path_);
    EXPECT_EQ(h.Open(Mode::kWrite), 0);
    for (int i = 0; i < n; ++i) {
      std::string k = "key" + std::to_string(i), v = std::string(i % 50 + 1, 'v');
      EXPECT_TRUE(h.Put(k, v));
      records[k] = v;
    }
    return records;
  }
  std::map<std::string, std::string> Contents() {
    std::map<std::string, std::string> found;
    Handle h(GetParam(), path_);
    EXPECT_EQ(h.Open(Mode::kRead), 0);
    EXPECT_TRUE(h.All(&found));
    return found;
  }

  kesh_test::TempDir dir_;
  const std::string path_;
};

TEST_P(Processes, ReadersShareTheFileAndShutOutWriters) {
  const auto records = Fill(300);
  std::vector<std::unique_ptr<Child>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<Child>([&](Child &me) {
      Handle h(GetParam(), path_);
      if (int r = h.Open(Mode::kRead)) return r;
      me.Tell();
      me.Hear();  // hold the file until the parent is done
      std::map<std::string, std::string> found;
      return h.All(&found) && found == records ? 0 : 50;
    }));
  }
  for (auto &r : readers) ASSERT_TRUE(r->Hear()) << "a reader could not open";
  // Another reader joins; a truncating open is refused and empties
  // nothing. A writer is refused by the two-file form; a native file takes
  // one beside its readers (which changes nothing here).
  EXPECT_EQ(OpenElsewhere(GetParam(), path_, Mode::kRead), 0);
  EXPECT_EQ(OpenElsewhere(GetParam(), path_, Mode::kWrite), GetParam() == Form::kNative ? 0 : Handle::kRefused);
  EXPECT_EQ(OpenElsewhere(GetParam(), path_, Mode::kTruncate), Handle::kRefused);
  for (auto &r : readers) {
    r->Tell();
    EXPECT_EQ(r->Join(), 0) << "a reader saw the records change under it";
  }
  EXPECT_EQ(Contents(), records);
  EXPECT_EQ(OpenElsewhere(GetParam(), path_, Mode::kWrite), 0) << "the readers' locks outlived them";
}

// A second writer is refused while a writer holds the file (and a reader
// too, in the two-file form; a native file takes readers beside its
// writer); the writer goes on undisturbed, and once it is killed (without
// closing) its lock is gone and every change it made is there.
TEST_P(Processes, WriterShutsOutEveryoneUntilItIsKilled) {
  Child writer([&](Child &me) {
    Handle h(GetParam(), path_);
    if (int r = h.Open(Mode::kWrite)) return r;
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 200; ++i)
        if (!h.Put("key" + std::to_string(round * 200 + i), std::to_string(i))) return 60;
      me.Tell();
      me.Hear();
    }
    return 0;
  });
  ASSERT_TRUE(writer.Hear());
  for (Mode mode : {Mode::kRead, Mode::kWrite, Mode::kTruncate})
    EXPECT_EQ(OpenElsewhere(GetParam(), path_, mode),
              mode == Mode::kRead && GetParam() == Form::kNative ? 0 : Handle::kRefused)
        << "mode " << static_cast<int>(mode);
  writer.Tell();
  ASSERT_TRUE(writer.Hear()) << "the writer failed after the refused opens";
  writer.Kill();
  EXPECT_EQ(writer.Join(), 128 + SIGKILL);
  auto found = Contents();
  EXPECT_EQ(found.size(), 400u);
  EXPECT_EQ(found["key399"], "199");
}

// A writer opens, changes every record to its session number and closes,
// again and again; readers open whenever the lock lets them. A reader must
// never see a session half done, nor be refused for anything but the lock.
// (A native file lets readers in during a session: they may see one half
// done, but every key, each record whole and of some session, and the
// sessions of a reader's walks never going back.) Every key is stored as
// session 0 before the writer starts, so that it is stored for every walk
// (a walk beside the first session's inserts may rightly miss keys).
TEST_P(Processes, ReadersBetweenWriterSessionsSeeWholeSessions) {
  constexpr int kSessions = 200, kKeys = 40;
  {
    Handle h(GetParam(), path_);
    ASSERT_EQ(h.Open(Mode::kWrite), 0);
    for (int k = 0; k < kKeys; ++k) ASSERT_TRUE(h.Put("key" + std::to_string(k), "0" + std::string(k, '.')));
  }
  Child writer([&](Child &) {
    for (int s = 1; s <= kSessions; ++s) {
      Handle h(GetParam(), path_);
      int r;
      while ((r = h.Open(Mode::kWrite)) == Handle::kRefused) ::usleep(50);
      if (r != 0) return r;
      for (int k = 0; k < kKeys; ++k)
        if (!h.Put("key" + std::to_string(k), std::to_string(s) + std::string(k, '.'))) return 60;
    }
    return 0;
  });
  std::vector<std::unique_ptr<Child>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<Child>([&](Child &me) {
      int seen = 0, seen_session = 0;
      for (;;) {
        ::usleep(300);  // a pause between sessions, so that the writer finds the file free
        Handle h(GetParam(), path_);
        int r = h.Open(Mode::kRead);
        if (r == Handle::kRefused) continue;
        if (r != 0) return r;
        std::map<std::string, std::string> found;
        // A native reader may be beside the writer: no structure check.
        if (!h.All(&found, GetParam() != Form::kNative)) return 70;
        if (found.size() != kKeys) return 71;
        int session = std::atoi(found.begin()->second.c_str());
        if (GetParam() == Form::kNative) {
          // Whole records of some session each; the walk's latest session.
          int latest = 0;
          for (int k = 0; k < kKeys; ++k) {
            const std::string &v = found["key" + std::to_string(k)];
            const int s = std::atoi(v.c_str());
            if (s < 0 || s > kSessions || v != std::to_string(s) + std::string(k, '.')) return 72;
            latest = std::max(latest, s);
          }
          if (latest < seen_session) return 74;
          seen_session = latest;
          session = latest;
          ++seen;
          if (session == kSessions) break;
          continue;
        }
        for (int k = 0; k < kKeys; ++k)
          if (found["key" + std::to_string(k)] != std::to_string(session) + std::string(k, '.')) return 72;
        ++seen;
        if (session == kSessions) break;
      }
      me.Tell();
      return seen > 0 ? 0 : 73;
    }));
  }
  EXPECT_EQ(writer.Join(), 0);
  for (auto &r : readers)
    EXPECT_EQ(r->Join(), 0) << "71: partial session, 72: mixed session (native: a torn record), 74: went back, 142: hung";
}

INSTANTIATE_TEST_SUITE_P(BothForms, Processes, ::testing::Values(Form::kNative, Form::kTwofile),
                         [](const auto &info) { return info.param == Form::kNative ? "Native" : "Twofile"; });

}  // namespace
