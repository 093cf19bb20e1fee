// Power-loss simulation for KESH_OPEN_SYNC. Every flush the library makes
// is captured (the file-system seam sees each fdatasync of the whole file
// and each msync of a range, and the test copies the file), so the test knows the state the
// disk is promised to hold after each flush: the previous one with the
// flushed pages (or the whole file) as they are now. A power cut between
// flush j and flush j+1 leaves that state plus any subset of the 512-byte
// sectors that differ from the file as it is at flush j+1 (the kernel may
// write any dirty page back at any time), with either file length; the
// test builds such states, opens each, checks its structure, and requires
// every change acknowledged by flush j and nothing but the changes in
// flight beyond it. Sectors are taken as atomic, and a sector written twice
// between two flushes as old or newest, not in between. The cuts begin
// before the file is laid out (an empty file), so a cut inside the layout
// must leave a file the next writer lays out again, never one that no
// open accepts; and the run ends with the close, which must leave the
// disk holding no journal record to apply.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kesh/kesh.h>

#include "api/handle_engine.h"
#include "faults/seam/fs_faults.h"
#include "native/examine.h"
#include "support/temp_dir.h"

namespace {

namespace faults = kesh_test::faults;

constexpr size_t kSector = 512;

constexpr size_t kPage = 4096;

struct Capture {
  std::string image;    // the file as it is at this flush
  std::string durable;  // what the disk is promised to hold after it
  int acknowledged;     // calls that had returned when this flush was made
};
std::vector<Capture> *g_captures = nullptr;
int g_acknowledged = 0;

void CaptureState(int fd, uint64_t offset, uint64_t length) {
  off_t size = ::lseek(fd, 0, SEEK_END);
  std::string image(static_cast<size_t>(size), '\0');
  if (::pread(fd, image.data(), image.size(), 0) != size) std::abort();
  std::string durable;
  if (length == 0 || g_captures->empty()) {
    durable = image;
  } else {
    durable = g_captures->back().durable;
    size_t first = offset / kPage * kPage;
    size_t end = std::min(image.size(), (offset + length + kPage - 1) / kPage * kPage);
    if (durable.size() < end) durable.resize(end, '\0');
    durable.replace(first, end - first, image, first, end - first);
  }
  g_captures->push_back(Capture{std::move(image), std::move(durable), g_acknowledged});
}

// Captures the state at every flush made in dir from now on, starting from
// the file as open is about to create it (empty, nothing flushed yet).
void StartCapturing(const kesh_test::TempDir &dir, std::vector<Capture> *captures) {
  captures->assign(1, Capture{std::string(), std::string(), 0});
  g_captures = captures;
  g_acknowledged = 0;
  faults::Watch(dir.path());
  faults::SetFlushObserver(CaptureState);
}

void StopCapturing() {
  faults::Unwatch();
  g_captures = nullptr;
}

datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

using Model = std::map<std::string, std::string>;

// The records of an open handle, by a walk and a fetch of each key; false
// (with *why) when a call fails.
bool Records(kesh_db db, Model *out, std::string *why) {
  out->clear();
  for (datum k = kesh_firstkey(db); k.dptr;) {
    datum v = kesh_fetch(db, k);
    if (v.dptr == nullptr) {
      *why = std::string("fetch of a walked key: ") + kesh_strerror(kesh_errno);
      std::free(k.dptr);
      return false;
    }
    (*out)[std::string(k.dptr, k.dsize)] = std::string(v.dptr, v.dsize);
    std::free(v.dptr);
    datum next = kesh_nextkey(db, k);
    std::free(k.dptr);
    k = next;
  }
  if (kesh_errno != KESH_ERR_NOT_FOUND) {
    *why = std::string("walk: ") + kesh_strerror(kesh_errno);
    return false;
  }
  return true;
}

// A disk state as a reader finds it before any writer has recovered it: a
// read-only open reads through the journal's sealed changes (its overlay)
// and must see a whole state. *opened is false when the open refuses the
// file, which only a file not yet laid out may make it do.
bool LoadAsReader(const std::string &path, const std::string &image, Model *out, bool *opened,
                  std::string *why) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(image.data(), static_cast<std::streamsize>(image.size()));
  }
  kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  *opened = db != nullptr;
  if (db == nullptr) {
    *why = std::string("read-only open: ") + kesh_strerror(kesh_errno);
    return false;
  }
  const bool ok = Records(db, out, why);
  kesh_close(db);
  return ok;
}

// Opens a disk state (the file as LoadAsReader left it, or `image` when
// given) as a writer, which recovers it, and returns its records.
bool Load(const std::string &path, const std::string *image, Model *out, std::string *why) {
  if (image != nullptr) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(image->data(), static_cast<std::streamsize>(image->size()));
  }
  kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_CREATE, 0664, nullptr);
  if (db == nullptr) {
    *why = std::string("open: ") + kesh_strerror(kesh_errno);
    return false;
  }
  std::vector<std::string> problems;
  if (!kesh::examine::CheckStructure(kesh::api::HandleEngine(db), &problems)) {
    *why = "structure: " + problems.front();
    kesh_close(db);
    return false;
  }
  const bool ok = Records(db, out, why);
  kesh_close(db);
  return ok;
}

// Every state a power cut may leave between two captured flushes opens,
// sound, with every call acknowledged by the first flush and nothing but
// the calls in flight up to the second; models[i] holds the records after
// i acknowledged calls. Before the writer's open recovers it, a reader
// opens it and must see the state the recovery then gives. Returns the
// number of states opened.
int CheckEveryCut(const std::vector<Capture> &captures, const std::vector<Model> &models,
                  const std::string &trial, std::mt19937 &rng) {
  int states = 0;
  for (size_t j = 0; j + 1 < captures.size(); ++j) {
    const Capture &now = captures[j], &next = captures[j + 1];
    const int least = now.acknowledged;
    const int most = std::min<int>(next.acknowledged + 1, static_cast<int>(models.size()) - 1);
    std::vector<size_t> changed;
    size_t longest = std::max(now.durable.size(), next.image.size());
    for (size_t s = 0; s * kSector < longest; ++s) {
      size_t off = s * kSector;
      std::string a = off < now.durable.size() ? now.durable.substr(off, kSector) : std::string();
      std::string b = off < next.image.size() ? next.image.substr(off, kSector) : std::string();
      if (a != b) changed.push_back(s);
    }
    for (int trial_no = 0; trial_no < 10; ++trial_no) {
      std::string image = now.durable;
      if (trial_no % 2 == 1 || next.image.size() < image.size()) image.resize(next.image.size(), '\0');
      for (size_t s : changed) {
        bool take = trial_no == 1 ? true : trial_no == 0 ? false : (rng() & 1);
        size_t off = s * kSector;
        if (!take || off >= image.size()) continue;
        size_t n = std::min(kSector, image.size() - off);
        std::string src = off < next.image.size() ? next.image.substr(off, n) : std::string(n, '\0');
        src.resize(n, '\0');
        image.replace(off, n, src);
      }
      Model got, seen;
      std::string why, reader_why;
      bool opened = false;
      const bool read = LoadAsReader(trial, image, &seen, &opened, &reader_why);
      EXPECT_TRUE(read || !opened) << "after flush " << j << ": " << reader_why;
      EXPECT_TRUE(Load(trial, nullptr, &got, &why)) << "after flush " << j << ": " << why;
      // A file the reader could not open is one no change had reached.
      if (!opened) EXPECT_TRUE(got.empty()) << "after flush " << j << ": " << reader_why;
      else EXPECT_EQ(seen, got) << "after flush " << j << ": the reader saw another state than recovery gives";
      bool ok = false;
      for (int i = least; i <= most && !ok; ++i) ok = got == models[i];
      EXPECT_TRUE(ok) << "after flush " << j << ": records differ from every allowed state";
      if (!ok) return states;
      ++states;
    }
  }
  return states;
}

// Batches in sync mode, cut at every flush: each batch is whole or absent,
// every committed one is there. Batches of one change to hundreds (the
// larger past the ring, as overflow records), some aborted, with single
// changes between them.
TEST(PowerLoss, EveryStateBetweenFlushesHoldsWholeBatches) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("batches.kesh");
  std::vector<Capture> captures;
  StartCapturing(dir, &captures);

  std::vector<Model> models(1);  // models[i]: the records after i calls
  kesh_db db = kesh_open(path.c_str(), 512, KESH_OPEN_NEW | KESH_OPEN_SYNC, 0664, nullptr);
  ASSERT_NE(db, nullptr);
  std::mt19937 rng(7);
  Model model;
  for (int call = 0; call < 60; ++call) {
    const bool single = call % 5 == 0;
    Model batch = model;
    if (!single) {
      ASSERT_EQ(kesh_begin(db), 0);
    }
    static const int kSizes[] = {1, 3, 20, 150, 700};
    const int changes = single ? 1 : kSizes[rng() % 5];
    for (int c = 0; c < changes; ++c) {
      std::string key = "k" + std::to_string(rng() % 900);
      const size_t size = rng() % 2 ? 24 : rng() % 600;
      std::string value(size, static_cast<char>('a' + (call + c) % 26));
      if (rng() % 4 == 0) {
        if (kesh_delete(db, D(key)) == 0) batch.erase(key);
      } else {
        ASSERT_EQ(kesh_store(db, D(key), D(value), KESH_STORE_REPLACE), 0) << kesh_strerror(kesh_errno);
        batch[key] = value;
      }
    }
    if (!single && call % 7 == 3) {
      ASSERT_EQ(kesh_abort(db), 0);
    } else {
      if (!single) {
        ASSERT_EQ(kesh_commit(db), 0) << kesh_strerror(kesh_errno);
      }
      model = batch;
    }
    models.push_back(model);
    ++g_acknowledged;
  }
  kesh_close(db);
  faults::SetFlushObserver(nullptr);
  StopCapturing();
  const int states = CheckEveryCut(captures, models, dir.File("trial.kesh"), rng);
  std::printf("flushes captured: %zu, power-cut states opened: %d\n", captures.size(), states);
  EXPECT_GT(states, 300);
}

int g_flushes = 0;
void CountFlush(int, uint64_t, uint64_t) { ++g_flushes; }

// A commit in sync mode makes a fixed number of flushes whatever the batch
// holds, each of a range of its own: one for a batch whose record fits the
// ring (ten changes), two for one past it (a thousand or ten thousand: the
// batch's new records with the overflow record above them, then the ring
// record); the changes of a batch make none. The file is grown first and the epoch started afresh, so that no
// growth and no end of the ring falls inside the commits.
TEST(PowerLoss, SyncCommitFlushesAFixedNumberOfTimesWhateverItsSize) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("count.kesh");
  kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_NEW | KESH_OPEN_SYNC, 0664, nullptr);
  ASSERT_NE(db, nullptr);
  const std::string big(64u << 20, 'x');
  ASSERT_EQ(kesh_store(db, D("big"), D(big), KESH_STORE_INSERT), 0);
  ASSERT_EQ(kesh_delete(db, D("big")), 0);
  faults::Watch(dir.path());
  faults::SetFlushObserver(CountFlush);
  int key = 0;
  const struct {
    int changes, flushes;
  } kBatches[] = {{10, 1}, {1000, 2}, {10000, 2}, {10, 1}};
  for (const auto &b : kBatches) {
    ASSERT_EQ(kesh_begin(db), 0);
    g_flushes = 0;
    for (int c = 0; c < b.changes; ++c, ++key) {
      const std::string k = "key" + std::to_string(key);
      ASSERT_EQ(kesh_store(db, D(k), D(std::string(100, 'v')), KESH_STORE_INSERT), 0);
    }
    EXPECT_EQ(g_flushes, 0) << "changes of a batch of " << b.changes;
    ASSERT_EQ(kesh_commit(db), 0) << kesh_strerror(kesh_errno);
    EXPECT_EQ(g_flushes, b.flushes) << "commit of a batch of " << b.changes;
  }
  faults::SetFlushObserver(nullptr);
  faults::Unwatch();
  EXPECT_EQ(kesh_count(db), key);
  kesh_close(db);
}

TEST(PowerLoss, EveryStateBetweenFlushesOpensWithAcknowledgedChanges) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("sync.kesh");
  std::vector<Capture> captures;
  StartCapturing(dir, &captures);

  std::vector<Model> models(1);  // models[i]: the records after i calls
  kesh_db db = kesh_open(path.c_str(), 512, KESH_OPEN_NEW | KESH_OPEN_SYNC, 0664, nullptr);
  ASSERT_NE(db, nullptr);
  std::mt19937 rng(99);
  Model model;
  for (int op = 0; op < 800; ++op) {
    std::string key = "k" + std::to_string(rng() % 250);
    // Half the contents have one size: their replaces write over the old
    // record through the journal.
    const size_t size = rng() % 2 ? 24 : rng() % 60;
    std::string value(size, static_cast<char>('a' + op % 26));
    if (rng() % 4 == 0) {
      if (kesh_delete(db, D(key)) == 0) model.erase(key);
    } else {
      ASSERT_EQ(kesh_store(db, D(key), D(value), KESH_STORE_REPLACE), 0);
      model[key] = value;
    }
    models.push_back(model);
    ++g_acknowledged;
  }
  kesh_close(db);
  faults::SetFlushObserver(nullptr);
  StopCapturing();

  // Every call that had returned by a flush must be there; the calls in
  // flight up to the next flush may be there or not (a call can flush
  // more than once: a split, then the store).
  const std::string trial = dir.File("trial.kesh");
  const int states = CheckEveryCut(captures, models, trial, rng);
  std::printf("flushes captured: %zu, power-cut states opened: %d\n", captures.size(), states);
  EXPECT_GT(states, 1000);

  // After the close's flushes the disk holds every change with the journal
  // epoch ended: nothing there to apply, so nothing the ring's damage
  // could undo.
  {
    std::ofstream f(trial, std::ios::binary | std::ios::trunc);
    f.write(captures.back().durable.data(), static_cast<std::streamsize>(captures.back().durable.size()));
  }
  kesh_db closed = kesh_open(trial.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  ASSERT_NE(closed, nullptr) << kesh_strerror(kesh_errno);
  size_t records = 1;
  ASSERT_TRUE(kesh::examine::JournalRecords(kesh::api::HandleEngine(closed), &records).ok());
  EXPECT_EQ(records, 0u);
  kesh_close(closed);
}

}  // namespace
