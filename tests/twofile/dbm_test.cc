// The dbm-style entry points: one database per process, dbminit's rules,
// and the walk carried by the caller's key.
#include <kesh/dbm.h>
#include <kesh/ndbm.h>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "support/temp_dir.h"

namespace {

datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }
std::string S(datum d) { return d.dptr == nullptr ? "<null>" : std::string(d.dptr, d.dsize); }

class DbmTest : public ::testing::Test {
 protected:
  ~DbmTest() override { dbmclose(); }
  std::string Name(const std::string &n = "db") const { return dir_.File(n); }
  void MakeEmptyFiles(const std::string &name) {
    ::close(::open((name + ".pag").c_str(), O_CREAT | O_WRONLY, 0644));
    ::close(::open((name + ".dir").c_str(), O_CREAT | O_WRONLY, 0644));
  }
  kesh_test::TempDir dir_;
};

TEST_F(DbmTest, InitNeedsBothFilesAndTakesEmptyOnes) {
  EXPECT_EQ(dbminit(Name().c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  ::close(::open((Name() + ".pag").c_str(), O_CREAT | O_WRONLY, 0644));
  EXPECT_EQ(dbminit(Name().c_str()), -1) << ".dir still missing";
  EXPECT_EQ(::access((Name() + ".dir").c_str(), F_OK), -1) << "dbminit creates nothing";
  MakeEmptyFiles(Name());
  ASSERT_EQ(dbminit(Name().c_str()), 0);
  EXPECT_EQ(S(firstkey()), "<null>");
  EXPECT_EQ(S(fetch(D("k"))), "<null>");
  EXPECT_EQ(store(D("k"), D("1")), 0);
  EXPECT_EQ(store(D("k"), D("2")), 0) << "store replaces";
  EXPECT_EQ(S(fetch(D("k"))), "2");
  EXPECT_EQ(dbmdelete(D("k")), 0);
  EXPECT_EQ(dbmdelete(D("k")), -1);
  std::string big(1009, 'x');
  EXPECT_EQ(store(D("k"), D(big)), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(DbmTest, SecondInitClosesTheFirst) {
  MakeEmptyFiles(Name("one"));
  MakeEmptyFiles(Name("two"));
  ASSERT_EQ(dbminit(Name("one").c_str()), 0);
  ASSERT_EQ(store(D("k"), D("in one")), 0);
  ASSERT_EQ(dbminit(Name("two").c_str()), 0);
  EXPECT_EQ(S(fetch(D("k"))), "<null>");
  // "one" is free again: a writer gets it.
  DBM *db = dbm_open(Name("one").c_str(), O_RDWR, 0);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(S(dbm_fetch(db, D("k"))), "in one");
  dbm_close(db);
  // A failed dbminit leaves no database open.
  EXPECT_EQ(dbminit(Name("missing").c_str()), -1);
  EXPECT_EQ(store(D("k"), D("v")), -1);
  EXPECT_EQ(S(fetch(D("k"))), "<null>");
  EXPECT_EQ(S(firstkey()), "<null>");
}

TEST_F(DbmTest, NextkeyRules) {
  MakeEmptyFiles(Name());
  ASSERT_EQ(dbminit(Name().c_str()), 0);
  std::set<std::string> stored = {"", "a", "b", "c"};
  for (int i = 0; i < 500; i++) stored.insert("key" + std::to_string(i));
  for (const std::string &k : stored) ASSERT_EQ(store(D(k), D("v" + k)), 0);

  // The walk carried by the key alone, with fetches and stores between;
  // the empty key is a key like the others.
  std::multiset<std::string> walked;
  std::string last;
  for (datum k = firstkey(); k.dptr != nullptr; k = nextkey(k)) {
    std::string before = S(k);
    EXPECT_EQ(S(fetch(k)), "v" + before);
    ASSERT_EQ(store(D("a"), D("va")), 0);
    EXPECT_EQ(S(k), before);
    walked.insert(before);
    last = before;
  }
  EXPECT_EQ(walked, std::multiset<std::string>(stored.begin(), stored.end()));

  EXPECT_EQ(S(nextkey(D(last))), "<null>") << "after the last key";
  EXPECT_EQ(S(nextkey(D("absent"))), "<null>");
  EXPECT_EQ(S(nextkey(datum{nullptr, 0})), "<null>") << "after no key";
  // A key that is not the walk's last one: its successor all the same.
  datum first = firstkey();
  std::string first_key = S(first);
  std::string second = S(nextkey(first));
  ASSERT_NE(second, "<null>");
  std::string copy = first_key;
  EXPECT_EQ(S(nextkey(D(copy))), second);
  ASSERT_EQ(dbmdelete(D(second)), 0);
  EXPECT_EQ(S(nextkey(D(second))), "<null>") << "a deleted key has no successor";
}

// The walk carried by keys passes over a damaged page as the handle's
// walk does; dbmerror() then tells the caller, and the end comes with
// errno EINVAL. A whole walk leaves dbmerror() at 0.
TEST_F(DbmTest, AWalkPassesOverADamagedPageAndDbmerrorSaysSo) {
  MakeEmptyFiles(Name());
  ASSERT_EQ(dbminit(Name().c_str()), 0);
  for (int i = 0; i < 500; i++) ASSERT_EQ(store(D("key" + std::to_string(i)), D(std::string(50, 'v'))), 0);
  int whole = 0;
  for (datum k = firstkey(); k.dptr != nullptr; k = nextkey(k)) whole++;
  EXPECT_EQ(whole, 500);
  EXPECT_EQ(dbmerror(), 0);
  ASSERT_EQ(dbmclose(), 0);
  EXPECT_NE(dbmerror(), 0) << "no database is open";

  // The first page that holds pairs gets an odd item count.
  const int fd = ::open((Name() + ".pag").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  off_t at = 0;
  for (unsigned char count[2] = {0, 0}; (count[0] | count[1]) == 0; at += 1024)
    ASSERT_EQ(::pread(fd, count, 2, at), 2);
  const unsigned char odd[2] = {3, 0};
  ASSERT_EQ(::pwrite(fd, odd, 2, at - 1024), 2);
  ::close(fd);

  ASSERT_EQ(dbminit(Name().c_str()), 0);
  EXPECT_EQ(dbmerror(), 0);
  std::set<std::string> walked;
  errno = 0;
  for (datum k = firstkey(); k.dptr != nullptr; k = nextkey(k)) {
    EXPECT_TRUE(walked.insert(S(k)).second);
    EXPECT_EQ(S(fetch(k)), std::string(50, 'v'));
  }
  EXPECT_EQ(errno, EINVAL);
  EXPECT_NE(dbmerror(), 0);
  EXPECT_GT(walked.size(), 450u) << "the walk stopped at the damaged page";
  EXPECT_LT(walked.size(), 500u);
}

}  // namespace
