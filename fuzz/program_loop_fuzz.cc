// Fuzz target: the command loop of each interactive tester, fed arbitrary
// standard input against a small database.
//
// The real program runs as a child process (slow, but it is the program
// users run): byte 0 of the input picks keshprobe, handleprobe or
// classicprobe, byte 1 a set of options for keshprobe, and the rest is
// standard input. Each run starts from fresh copies of a native database
// and two two-file databases of 20 records, made through the library once
// per process.
//
// Oracle: the program ends by itself within 20 seconds with status 0, or 2
// where an option set makes the start fail; never by a signal and never
// with a sanitizer's status. The programs come from KESH_BUILD_DIR
// when it is set, else from the build directory the harness was built in.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <kesh/kesh.h>
#include <kesh/ndbm.h>

#include "fuzz_support.h"

namespace kesh_fuzz {
namespace program_loop {

struct Program {
  const char *name;
  std::vector<std::string> files;  // the database files it opens by default
};
const Program kPrograms[] = {
    {"keshprobe", {"junk.kesh"}},
    {"handleprobe", {"junkndbm.pag", "junkndbm.dir"}},
    {"classicprobe", {"junkdbm.pag", "junkdbm.dir"}},
};
// keshprobe's option sets; the other two take only a database name.
const std::vector<std::vector<const char *>> kOptionSets = {
    {}, {"-r"}, {"-n"}, {"-s"}, {"-n", "-b", "512"}, {"-c", "1"}, {"-c", "0"}, {"-rs", "-c", "3"},
};

std::string ProgramDir() {
  if (const char *dir = std::getenv("KESH_BUILD_DIR")) return dir;
#ifdef KESH_FUZZ_PROGRAM_DIR
  return KESH_FUZZ_PROGRAM_DIR;
#else
  Fault("KESH_BUILD_DIR is not set: where are the programs?");
#endif
}

std::string ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

// The starting databases, by file name: records as the testers store them
// (key and content carry their NUL).
struct Templates {
  std::vector<std::pair<std::string, std::string>> files;
  Templates() {
    const std::string dir = ScratchDir() + "/templates";
    ::mkdir(dir.c_str(), 0700);
    kesh_db db = kesh_open((dir + "/junk.kesh").c_str(), 512, KESH_OPEN_NEW, 0600, nullptr);
    if (db == nullptr) Fault("cannot make the native template");
    for (int i = 0; i < 20; ++i) {
      std::string k = "key" + std::to_string(i) + '\0', v = std::string(i * 9 + 1, 'v') + '\0';
      if (kesh_store(db, D(k), D(v), KESH_STORE_REPLACE) != 0) Fault("cannot fill the native template");
    }
    kesh_close(db);
    for (const char *name : {"junkndbm", "junkdbm"}) {
      DBM *t = dbm_open((dir + "/" + name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      if (t == nullptr) Fault("cannot make a two-file template");
      for (int i = 0; i < 20; ++i) {
        std::string k = "key" + std::to_string(i) + '\0', v = std::string(i * 9 + 1, 'v') + '\0';
        if (dbm_store(t, D(k), D(v), DBM_REPLACE) != 0) Fault("cannot fill a two-file template");
      }
      dbm_close(t);
    }
    for (const char *f : {"junk.kesh", "junkndbm.pag", "junkndbm.dir", "junkdbm.pag", "junkdbm.dir"})
      files.emplace_back(f, ReadFile(dir + "/" + f));
  }
};

}  // namespace program_loop

int ProgramLoop(const uint8_t *data, size_t size) {
  using namespace program_loop;
  static const Templates templates;
  static const std::string program_dir = ProgramDir();
  Bytes in(data, size);
  const Program &program = kPrograms[in.Byte() % 3];
  const auto &options = kOptionSets[in.Byte() % kOptionSets.size()];
  std::string_view input = in.Take(in.left());

  const std::string work = ScratchDir() + "/run";
  ::mkdir(work.c_str(), 0700);
  for (const auto &[name, bytes] : templates.files) WriteFile(work + "/" + name, bytes);
  WriteFile(work + "/stdin", input);

  const std::string path = program_dir + "/" + program.name;
  std::vector<char *> argv{const_cast<char *>(program.name)};
  if (std::strcmp(program.name, "keshprobe") == 0)
    for (const char *o : options) argv.push_back(const_cast<char *>(o));
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) Fault("fork failed");
  if (pid == 0) {
    int fd = ::open((work + "/stdin").c_str(), O_RDONLY);
    int out = ::open("/dev/null", O_WRONLY);
    if (fd < 0 || out < 0 || ::chdir(work.c_str()) != 0) _exit(120);
    ::dup2(fd, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(path.c_str(), argv.data());
    _exit(121);
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      Fault(std::string(program.name) + " did not end on its input");
    }
    ::usleep(200);
  }
  if (WIFSIGNALED(status))
    Fault(std::string(program.name) + " died of signal " + std::to_string(WTERMSIG(status)));
  int code = WEXITSTATUS(status);
  if (code == 121) Fault("cannot run " + path);
  if (code != 0 && code != 2)
    Fault(std::string(program.name) + " ended with status " + std::to_string(code));
  return 0;
}

}  // namespace kesh_fuzz

#ifdef KESH_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return kesh_fuzz::ProgramLoop(data, size);
}
#endif
