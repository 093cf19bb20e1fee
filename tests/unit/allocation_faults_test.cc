// An allocation that fails inside the library, at every allocation of a
// workload in turn: the native entry points answer with an error
// (KESH_ERR_NOMEM) instead of letting std::bad_alloc reach a caller that
// may be written in C, and the handle stays sound and usable, holding
// exactly what it held.
//
// This program replaces the global operator new so that the N-th
// allocation made inside the library's calls (Lib) throws; everything else
// allocates with malloc as usual.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kesh/kesh.h>
#include <kesh/view.h>

#include "api/handle_engine.h"
#include "native/examine.h"
#include "support/native_records.h"
#include "support/temp_dir.h"

namespace {

// Allocations inside the library left before one fails; 0: none fails.
long allocations_to_failure = 0;
bool allocation_failed = false;
bool in_library = false;  // the test's own allocations are never failed

void *Allocate(std::size_t n) {
  if (in_library && allocations_to_failure > 0 && --allocations_to_failure == 0) {
    allocation_failed = true;
    throw std::bad_alloc();
  }
  void *p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void *operator new(std::size_t n) { return Allocate(n); }
void *operator new[](std::size_t n) { return Allocate(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](std::size_t n, const std::nothrow_t &t) noexcept { return operator new(n, t); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

namespace {

using kesh_test::Records;

datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

std::string Key(int i) { return "key" + std::to_string(i); }

// Makes one call of the library, the only allocations that may fail.
template <typename Call>
auto Lib(Call call) {
  struct Inside {
    Inside() { in_library = true; }
    ~Inside() { in_library = false; }
  } inside;
  return call();
}

// What a call did: `ok` when it answered success. A call that lets an
// exception out fails the test right there.
struct Answer {
  bool ok;
};

// The calls of one case. `run` makes them on the open handle and *model
// follows every one that succeeded; it stops at the first refused one.
struct Case {
  const char *name;
  int open_flags;  // for the handle the calls are made on
  std::function<Answer(kesh_db db, Records *model)> run;
  // Whether the calls allocate at all.
  bool allocates = true;
};

bool Stored(kesh_db db, const std::string &k, const std::string &v, Records *model) {
  if (Lib([&] { return kesh_store(db, D(k), D(v), KESH_STORE_REPLACE); }) != 0) return false;
  (*model)[k] = v;
  return true;
}

const Case kCases[] = {
    {"stores that split buckets and double the directory", KESH_OPEN_CREATE,
     [](kesh_db db, Records *model) {
       for (int i = 1000; i < 1060; ++i)
         if (!Stored(db, Key(i), std::string(i % 90, 'n'), model)) return Answer{false};
       return Answer{true};
     }},
    {"replaces by larger contents", KESH_OPEN_CREATE | KESH_OPEN_SYNC,
     [](kesh_db db, Records *model) {
       for (int i = 0; i < 40; ++i)
         if (!Stored(db, Key(i), std::string(300, 'r'), model)) return Answer{false};
       return Answer{true};
     }},
    {"deletes", KESH_OPEN_CREATE,
     [](kesh_db db, Records *model) {
       for (int i = 0; i < 200; i += 3) {
         if (model->count(Key(i)) == 0) continue;  // deleted by an earlier try
         if (Lib([&] { return kesh_delete(db, D(Key(i))); }) != 0) return Answer{false};
         model->erase(Key(i));
       }
       return Answer{true};
     }},
    {"reorganize", KESH_OPEN_CREATE,
     [](kesh_db db, Records *) { return Answer{Lib([&] { return kesh_reorganize(db); }) == 0}; }},
    {"a walk", KESH_OPEN_READ,
     [](kesh_db db, Records *model) {
       size_t seen = 0;
       for (datum k = Lib([&] { return kesh_firstkey(db); }); k.dptr != nullptr;) {
         ++seen;
         datum next = Lib([&] { return kesh_nextkey(db, k); });
         std::free(k.dptr);
         k = next;
       }
       return Answer{seen == model->size()};
     }},  // each thread's first walk of a handle makes its stretch's buffers
    {"a new cache size, fetches and the views", KESH_OPEN_READ,
     [](kesh_db db, Records *model) {
       int rows = 7;
       if (Lib([&] { return kesh_setopt(db, KESH_OPT_CACHESIZE, &rows, sizeof rows); }) != 0)
         return Answer{false};
       for (const auto &[k, v] : *model) {
         datum got = Lib([&] { return kesh_fetch(db, D(k)); });
         if (got.dptr == nullptr) return Answer{false};
         std::free(got.dptr);
       }
       if (Lib([&] { return _kesh_get_bucket(db, 1); }) != 0) return Answer{false};
       return Answer{Lib([&] { return kesh_view_header(db); }) != nullptr &&
                     Lib([&] { return kesh_view_directory(db); }) != nullptr &&
                     Lib([&] { return kesh_view_current_bucket(db); }) != nullptr};
     }},
};

class AllocationFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    template_ = dir_.File("template.kesh");
    kesh_db db = kesh_open(template_.c_str(), 512, KESH_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(Stored(db, Key(i), std::string(i % 60, 'v'), &records_));
    kesh_close(db);
  }

  std::string Fresh() {
    const std::string path = dir_.File("db.kesh");
    std::filesystem::remove(path);
    std::filesystem::copy_file(template_, path);
    return path;
  }

  kesh_test::TempDir dir_;
  std::string template_;
  Records records_;
};

void Arm(long n) {
  allocation_failed = false;
  allocations_to_failure = n;
}
bool Disarm() {
  allocations_to_failure = 0;
  return allocation_failed;
}

void ExpectSound(kesh_db db, const Records &model) {
  EXPECT_EQ(kesh_test::WalkRecords(db), model);
  std::vector<std::string> problems;
  EXPECT_TRUE(kesh::examine::CheckStructure(kesh::api::HandleEngine(db), &problems));
  for (size_t i = 0; i < problems.size() && i < 5; ++i) ADD_FAILURE() << problems[i];
}

TEST_F(AllocationFaults, EveryCallAnswersAndKeepsTheHandleSound) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    long n = 1;
    for (;; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      const std::string path = Fresh();
      kesh_db db = kesh_open(path.c_str(), 0, c.open_flags, 0644, nullptr);
      ASSERT_NE(db, nullptr) << kesh_strerror(kesh_errno);
      Records model = records_;
      Arm(n);
      Answer a{false};
      try {
        a = c.run(db, &model);
      } catch (...) {
        Disarm();
        FAIL() << "an exception left the interface";
      }
      const bool failed = Disarm();
      if (!failed) {
        EXPECT_TRUE(a.ok);
        ExpectSound(db, model);
        kesh_close(db);
        break;
      }
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(kesh_errno, KESH_ERR_NOMEM) << kesh_strerror(kesh_errno);
      ExpectSound(db, model);
      // The handle goes on: the same calls succeed now.
      Records again = model;
      EXPECT_TRUE(c.run(db, &again).ok);
      kesh_close(db);
      if (::testing::Test::HasFailure()) break;
    }
    if (c.allocates)
      EXPECT_GT(n, 1) << "no allocation was made, so none could fail";
    else
      EXPECT_EQ(n, 1) << "the calls allocated";
  }
}

// Opens of every kind: a failed one returns no handle, leaves no lock
// behind, and the file opens afterwards with what it held.
TEST_F(AllocationFaults, OpensAnswerWithNoHandle) {
  for (int flags : {KESH_OPEN_READ, KESH_OPEN_CREATE, KESH_OPEN_NEW, KESH_OPEN_CREATE | KESH_OPEN_SYNC}) {
    SCOPED_TRACE(flags);
    long n = 1;
    for (;; ++n) {
      const std::string path = Fresh();
      Arm(n);
      kesh_db db = nullptr;
      try {
        db = Lib([&] { return kesh_open(path.c_str(), 0, flags, 0644, nullptr); });
      } catch (...) {
        Disarm();
        FAIL() << "an exception left kesh_open at allocation " << n;
      }
      const bool failed = Disarm();
      if (!failed) {
        ASSERT_NE(db, nullptr);
        kesh_close(db);
        break;
      }
      EXPECT_EQ(db, nullptr);
      EXPECT_EQ(kesh_errno, KESH_ERR_NOMEM) << "allocation " << n;
      db = kesh_open(path.c_str(), 0, KESH_OPEN_CREATE, 0644, nullptr);
      ASSERT_NE(db, nullptr) << "allocation " << n << ": " << kesh_strerror(kesh_errno);
      // A refused open of a new file may have emptied it already, since a
      // new one was asked for; any other keeps what the file held.
      const Records got = kesh_test::WalkRecords(db);
      if (flags == KESH_OPEN_NEW && got.empty()) {
        SUCCEED();
      } else {
        EXPECT_EQ(got, records_) << "allocation " << n;
      }
      kesh_close(db);
    }
    EXPECT_GT(n, 1);
  }
}

}  // namespace
