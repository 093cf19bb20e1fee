// Replays every committed fuzz corpus file (fuzz/corpus/<harness>/) through
// the harness's entry function, compiled here without libFuzzer: an input
// that once broke a promise keeps being tried in every build. A harness
// reports a broken promise by aborting, which ends this test too, with the
// harness's message on standard error; the file being fed is printed first.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../fuzz/native_file_fuzz.cc"
#include "../../fuzz/program_loop_fuzz.cc"
#include "../../fuzz/twofile_fuzz.cc"

namespace {

std::vector<std::string> CorpusFiles(const std::string &harness, const char *kind = "corpus") {
  const char *source = std::getenv("KESH_SOURCE_DIR");
  std::string dir = std::string(source ? source : ".") + "/fuzz/" + kind + "/" + harness;
  std::vector<std::string> files;
  if (DIR *d = ::opendir(dir.c_str())) {
    while (dirent *e = ::readdir(d))
      if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
    ::closedir(d);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// An input that breaks a promise goes to fuzz/faults/<harness>/ with a
// disabled replay of that directory here, until the engine is fixed and the
// input moves into the corpus (fuzz/faults/README.md).
void Replay(const std::string &harness, int (*entry)(const uint8_t *, size_t), const char *kind = "corpus") {
  auto files = CorpusFiles(harness, kind);
  ASSERT_FALSE(files.empty()) << "no corpus for " << harness << " (is KESH_SOURCE_DIR set?)";
  for (const std::string &file : files) {
    std::ifstream f(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s\n", file.c_str());
    entry(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
  }
}

TEST(CorpusReplay, NativeFile) { Replay("native_file", kesh_fuzz::NativeFile); }
TEST(CorpusReplay, Twofile) { Replay("twofile", kesh_fuzz::Twofile); }
TEST(CorpusReplay, ProgramLoop) { Replay("program_loop", kesh_fuzz::ProgramLoop); }

}  // namespace
