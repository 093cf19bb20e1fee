// keshtool salvage on damaged copies of one file: each kind of damage, what
// comes back, what the report says, and that the source is never written.
// The fixture holds plain, replaced (moved) and deleted records, so that a
// salvage that followed forwards wrongly, revived a deleted record outside
// a lost stretch, or paired a key with another's content shows.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <kesh/kesh.h>

#include "api/handle_engine.h"
#include "native/examine.h"
#include "support/file_bytes.h"
#include "support/native_records.h"
#include "support/temp_dir.h"

namespace {

using kesh_test::Records;

std::string ReadFile(const std::string &path) {
  const std::vector<char> bytes = kesh_test::ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

void WriteFile(const std::string &path, const std::string &bytes) {
  kesh_test::WriteFile(path, std::vector<char>(bytes.begin(), bytes.end()));
}

struct Result {
  int status;
  std::string out;
};

Result Tool(const std::string &args) {
  const char *dir = std::getenv("KESH_BUILD_DIR");
  const std::string command = std::string(dir ? dir : ".") + "/keshtool " + args + " 2>&1";
  FILE *pipe = ::popen(command.c_str(), "r");
  Result r{-1, ""};
  if (pipe == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
  const int raw = ::pclose(pipe);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

std::string Key(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "salvage-key-%05d", i);
  return b;
}

// Where things lie in the fixture, found through a clean open.
struct Places {
  uint64_t unit = 0;
  uint64_t dir_bytes = 0;      // offset of the directory extent
  uint64_t bucket_bytes = 0;   // offset of the first bucket the directory names
  uint64_t next_block = 0;     // bytes
};

class SalvageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = dir_.File("src.kesh");
    kesh_db db = kesh_open(src_.c_str(), 512, KESH_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr) << kesh_strerror(kesh_errno);
    auto put = [&](const std::string &k, const std::string &v) {
      datum key = {const_cast<char *>(k.data()), static_cast<int>(k.size())};
      datum content = {const_cast<char *>(v.data()), static_cast<int>(v.size())};
      ASSERT_EQ(kesh_store(db, key, content, KESH_STORE_REPLACE), 0);
      model_[k] = v;
    };
    for (int i = 0; i < 600; ++i) put(Key(i), "content of " + Key(i));
    // Replaced by larger contents: these move, leaving forwards behind.
    for (int i = 0; i < 600; i += 6)
      put(Key(i), "a longer content that no longer fits the first extent of " + Key(i) +
                      std::string(40, '.'));
    for (int i = 3; i < 600; i += 12) {
      const std::string k = Key(i);
      datum key = {const_cast<char *>(k.data()), static_cast<int>(k.size())};
      ASSERT_EQ(kesh_delete(db, key), 0);
      deleted_[k] = model_[k];
      model_.erase(k);
    }
    const kesh::examine::HeaderInfo h = kesh::examine::Header(kesh::api::HandleEngine(db));
    const std::vector<uint32_t> dir = kesh::examine::Directory(kesh::api::HandleEngine(db));
    places_.unit = h.unit_size;
    places_.dir_bytes = uint64_t{h.dir} * h.unit_size;
    places_.bucket_bytes = uint64_t{dir.at(0)} * h.unit_size;
    places_.next_block = uint64_t{h.next_block} * h.unit_size;
    kesh_close(db);
    clean_ = ReadFile(src_);
  }

  // The byte offset of the extent that holds key i's live record, plain
  // (not moved): the last unit-aligned place where its head and key lie.
  uint64_t RecordOf(int i) const {
    const std::string k = Key(i);
    size_t at = std::string::npos, from = clean_.size();
    while ((at = clean_.rfind(k, from)) != std::string::npos) {
      if (at >= 6 && (at - 6) % places_.unit == 0) return at - 6;
      if (at == 0) break;
      from = at - 1;
    }
    ADD_FAILURE() << "no record of " << k;
    return 0;
  }

  // Salvages a damaged copy into a fresh DEST and checks what every salvage
  // must hold: the source not written, no key with a content it never had,
  // no key never stored, deleted keys only after a lost stretch.
  Records SalvageOf(const std::string &damaged, Result *result) {
    const std::string path = dir_.File("damaged.kesh"), dest = dir_.File("dest.kesh");
    WriteFile(path, damaged);
    ::unlink(dest.c_str());
    *result = Tool("salvage '" + path + "' '" + dest + "'");
    EXPECT_EQ(ReadFile(path), damaged) << "salvage wrote its source";
    Records back = kesh_test::NativeRecords(dest);
    for (const auto &[k, v] : back) {
      auto live = model_.find(k);
      if (live != model_.end()) {
        EXPECT_EQ(v, live->second) << k;
        continue;
      }
      auto gone = deleted_.find(k);
      EXPECT_NE(gone, deleted_.end()) << "a key never stored: " << k;
      EXPECT_NE(result->out.find("past lost stretches"), std::string::npos)
          << "deleted " << k << " revived without a lost stretch";
    }
    return back;
  }

  size_t Live(const Records &back) const {
    size_t n = 0;
    for (const auto &[k, v] : back) n += model_.count(k);
    return n;
  }

  kesh_test::TempDir dir_;
  std::string src_, clean_;
  Records model_, deleted_;
  Places places_;
};

TEST_F(SalvageTest, CleanFileComesBackWhole) {
  Result r;
  Records back = SalvageOf(clean_, &r);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(back, model_);
  EXPECT_NE(r.out.find("opened as a database"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::to_string(model_.size()) + " records salvaged"), std::string::npos)
      << r.out;
}

// Each kind of damage, and how many live records at least must come back.
TEST_F(SalvageTest, EachKindOfDamage) {
  struct Case {
    const char *what;
    std::function<void(std::string *)> damage;
    size_t at_most_lost;  // live records
    int status;
  };
  const uint64_t unit = places_.unit;
  const Case cases[] = {
      {"a record's extent word flipped",
       [&](std::string *b) { (*b)[RecordOf(100)] ^= 0x0F; }, 0, 0},
      {"a record's sizes unreadable",
       [&](std::string *b) {
         (*b)[RecordOf(200) + 4] = '\xff';
         (*b)[RecordOf(200) + 5] = '\xff';
       },
       1, 1},
      {"a stretch of three records zeroed",
       [&](std::string *b) {
         const uint64_t from = RecordOf(301);
         for (uint64_t i = from; i < from + 3 * 2 * unit && i < b->size(); ++i) (*b)[i] = 0;
       },
       4, 1},
      {"the header's first line destroyed",
       [&](std::string *b) {
         for (int i = 0; i < 64; ++i) (*b)[i] = static_cast<char>(0xA5);
       },
       0, 0},
      {"the header's next block beyond the file",
       [&](std::string *b) {
         (*b)[64] = '\xff';
         (*b)[65] = '\xff';
         (*b)[66] = '\xff';
         (*b)[67] = '\x7f';
       },
       0, 0},
      {"the directory overwritten",
       [&](std::string *b) {
         for (uint64_t i = places_.dir_bytes + 4; i < places_.dir_bytes + 4 * unit; ++i)
           (*b)[i] = static_cast<char>(0xEE);
       },
       0, 0},
      {"a bucket overwritten",
       [&](std::string *b) {
         for (uint64_t i = places_.bucket_bytes + 4; i < places_.bucket_bytes + 256; ++i)
           (*b)[i] = static_cast<char>(0x77);
       },
       0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = clean_;
    c.damage(&damaged);
    ASSERT_NE(damaged, clean_);
    Result r;
    Records back = SalvageOf(damaged, &r);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_GE(Live(back) + c.at_most_lost, model_.size()) << r.out;
    if (c.status == 1) {
      EXPECT_NE(r.out.find(": lost "), std::string::npos) << r.out;
    }
  }
}

TEST_F(SalvageTest, FileCutShortGivesTheRecordsBeforeTheCut) {
  const uint64_t cut = RecordOf(400) + 3;
  Result r;
  Records back = SalvageOf(clean_.substr(0, cut), &r);
  // Every live record wholly before the cut comes back.
  size_t before = 0;
  for (const auto &[k, v] : model_) {
    const size_t at = clean_.rfind(k);
    if (at != std::string::npos && at + k.size() + v.size() + 8 < cut) ++before;
  }
  EXPECT_GE(Live(back), before) << r.out;
  EXPECT_LT(Live(back), model_.size()) << r.out;
}

TEST_F(SalvageTest, RefusesToWriteOverItsSourceOrADatabaseUnasked) {
  const std::string link = dir_.File("link.kesh");
  ASSERT_EQ(::symlink(src_.c_str(), link.c_str()), 0);
  for (const std::string &dest : {src_, link}) {
    Result r = Tool("salvage '" + src_ + "' '" + dest + "'");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("is the file being salvaged"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(src_), clean_);
  }
  const std::string other = dir_.File("other.kesh");
  WriteFile(other, clean_);
  Result r = Tool("salvage '" + src_ + "' '" + other + "'");
  EXPECT_EQ(r.status, 2) << r.out;
  r = Tool("salvage --replace '" + src_ + "' '" + other + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  Result missing = Tool("salvage '" + dir_.File("nothing.kesh") + "' '" + other + "'");
  EXPECT_EQ(missing.status, 2) << missing.out;
}

}  // namespace
