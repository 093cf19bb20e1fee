// Readers beside a writer in sync mode whose flushes are captured, as the
// power-loss simulation (power_loss_test.cc) captures them. Two reader
// processes read the live file while the writer inserts, replaces and
// deletes, and every answer is checked against the history of its changes
// (tests/support/sharing_model.h); then the disk state that a power cut
// right after every tenth flush leaves (the durable bytes as of that flush)
// is opened read-only, as a reader finds it before any writer recovers it,
// and must hold a whole state: the records after every call that had
// returned by that flush, and maybe the call in flight. (power_loss_test.cc
// opens every state between two flushes, sector by sector, with contents
// that are not numbered.)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kesh/kesh.h>

#include "faults/seam/fs_faults.h"
#include "support/native_records.h"
#include "support/sharing_fleet.h"
#include "support/temp_dir.h"

namespace {

namespace faults = kesh_test::faults;
using namespace kesh_test::sharing;

constexpr size_t kPage = 4096;

// What the disk is promised to hold, flush after flush, and every tenth
// flush's copy with the calls that had returned by then.
struct Cut {
  std::string durable;
  int returned;
};
std::string *g_durable = nullptr;
std::vector<Cut> *g_cuts = nullptr;
int g_returned = 0, g_flushes = 0;

void Capture(int fd, uint64_t offset, uint64_t length) {
  const off_t size = ::lseek(fd, 0, SEEK_END);
  std::string image(static_cast<size_t>(size), '\0');
  if (::pread(fd, image.data(), image.size(), 0) != size) std::abort();
  if (length == 0) {
    *g_durable = image;
  } else {
    const size_t first = offset / kPage * kPage;
    const size_t end = std::min(image.size(), (offset + length + kPage - 1) / kPage * kPage);
    if (g_durable->size() < end) g_durable->resize(end, '\0');
    g_durable->replace(first, end - first, image, first, end - first);
  }
  if (++g_flushes % 10 == 0) g_cuts->push_back(Cut{*g_durable, g_returned});
}

TEST(PowerLossReaders, LiveReadersAndReadersOfTheCutFileSeeWholeStates) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("sync.kesh");
  Fleet fleet(path, 4, 1u << 20);
  Lane wlane = fleet.writer_lane();
  std::string durable;
  std::vector<Cut> cuts;
  g_durable = &durable;
  g_cuts = &cuts;
  g_returned = 0;
  g_flushes = 0;
  faults::Watch(dir.path());
  faults::SetFlushObserver(Capture);

  kesh_db db = OpenWriter(path, KESH_OPEN_NEW | KESH_OPEN_SYNC, wlane);
  ASSERT_NE(db, nullptr) << wlane.note();
  WriterPlan wplan;
  wplan.seed = 5;
  wplan.keys = 300;
  Writer writer(db, wlane, path, wplan);
  for (uint32_t k = 0; k < wplan.keys / 4; ++k, ++g_returned) ASSERT_TRUE(writer.Insert(k)) << wlane.note();
  ReaderPlan rplan;
  rplan.keys = wplan.keys;
  fleet.StartReaders(1, 2, rplan);
  fleet.StartReaders(2, 2, rplan);
  std::string why;
  ASSERT_TRUE(fleet.WaitReadersReady(&why)) << why;
  for (int i = 0; i < 300; ++i, ++g_returned) ASSERT_TRUE(writer.Step()) << wlane.note();
  kesh_close(db);
  faults::SetFlushObserver(nullptr);
  faults::Unwatch();
  g_durable = nullptr;
  g_cuts = nullptr;

  Verdict verdict;
  fleet.StopReaders(&verdict);
  History history(State{}, fleet.arena().epoch());
  history.AddWriterLane(wlane, std::nullopt, &verdict);
  fleet.CheckReaders(history, &verdict);
  EXPECT_TRUE(verdict.ok()) << verdict.Text();
  EXPECT_GT(verdict.fetches, 0u);
  EXPECT_GT(verdict.walks, 0u);
  ASSERT_EQ(history.size(), static_cast<size_t>(g_returned));

  const std::string trial = dir.File("cut.kesh");
  int opened = 0;
  for (size_t j = 0; j < cuts.size(); ++j) {
    {
      std::ofstream f(trial, std::ios::binary | std::ios::trunc);
      f.write(cuts[j].durable.data(), static_cast<std::streamsize>(cuts[j].durable.size()));
    }
    const kesh_test::Records got = kesh_test::NativeRecords(trial);
    bool whole = false;
    const size_t least = static_cast<size_t>(cuts[j].returned);
    for (size_t i = least; i <= std::min(least + 1, history.size()) && !whole; ++i)
      whole = got == Spelled(history.StateAt(i));
    EXPECT_TRUE(whole) << "the file cut at flush " << 10 * (j + 1) << " (" << least
                       << " calls returned) holds no whole state: " << got.size() << " records";
    ++opened;
  }
  std::printf("%d flushes; %d cut files opened by a reader; readers of the live file: %s\n", g_flushes, opened,
              verdict.Text().c_str());
  EXPECT_GT(opened, 20);
}

}  // namespace
