// What the online copy trusts (copy.h): a 64 KiB region whose change
// counter stood still across a change holds the same bytes after it, but
// for the places nobody copies (the shared area, the journal ring). A new
// record's body is written in place before its change is sealed, beside
// the marked apply, and may reach regions other than its first unit's:
// those are marked too. Each change here is checked against a second
// mapping of the file taken before and after it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kesh/kesh.h>

#include "native/header.h"
#include "native/shared_area.h"
#include "support/native_handle.h"
#include "support/temp_dir.h"

namespace {

using kesh_test::D;
using namespace kesh::native;

constexpr uint64_t kRegion = uint64_t{1} << kCounterSlotShift;

// The file's bytes and counters at one moment, read through a mapping of
// its own.
struct Snapshot {
  std::vector<char> bytes;
  std::vector<uint64_t> counters;  // data counter of each region
  uint64_t ring = 0, ring_end = 0, area = 0;
};

Snapshot Take(const std::string &file) {
  Snapshot s;
  const int fd = ::open(file.c_str(), O_RDONLY);
  struct stat st;
  ::fstat(fd, &st);
  const size_t size = static_cast<size_t>(st.st_size);
  const char *m = static_cast<const char *>(::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
  s.bytes.assign(m, m + size);
  Header h;
  DecodeHeader(m, &h);
  s.area = h.block_size;
  s.ring = h.Bytes(h.journal);
  s.ring_end = s.ring + h.journal_bytes();
  for (uint64_t r = 0; r * kRegion < size; ++r) {
    const uint64_t *c = reinterpret_cast<const uint64_t *>(m + s.area) + DataCounterOf(r * kRegion);
    s.counters.push_back(std::atomic_ref<uint64_t>(*const_cast<uint64_t *>(c)).load());
  }
  ::munmap(const_cast<char *>(m), size);
  ::close(fd);
  return s;
}

// Every region past the header block whose counter stood still kept its
// bytes, the uncopied places aside. Returns the first region that did not.
long long UnmarkedChange(const Snapshot &before, const Snapshot &after) {
  const uint64_t size = std::min(before.bytes.size(), after.bytes.size());
  for (uint64_t r = 1; r * kRegion < size && r < before.counters.size(); ++r) {
    if (before.counters[r] != after.counters[r]) continue;
    for (uint64_t at = r * kRegion; at < std::min(size, (r + 1) * kRegion); ++at) {
      if (at >= before.area && at < before.area + SharedAreaSpan(static_cast<uint32_t>(before.area))) continue;
      if (at >= before.ring && at < before.ring_end) continue;
      if (before.bytes[at] != after.bytes[at]) return static_cast<long long>(r);
    }
  }
  return -1;
}

std::string Long(size_t n, char c) { return std::string(n, c); }

TEST(CopyMarking, EveryRegionAChangeWritesIsMarked) {
  kesh_test::TempDir dir;
  const std::string file = dir.File("marked.kesh");
  kesh_db db = kesh_open(file.c_str(), 0, KESH_OPEN_CREATE, 0644, nullptr);
  ASSERT_NE(db, nullptr);
  // Some records first, so that long ones land past them and in freed space.
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(kesh_store(db, D("s" + std::to_string(i)), D(Long(40 + i, 's')), KESH_STORE_REPLACE), 0);
  struct Step {
    const char *what;
    std::function<int()> change;
  };
  auto store = [&](const std::string &k, size_t n, char c) {
    return [=] { return kesh_store(db, D(k), D(Long(n, c)), KESH_STORE_REPLACE); };
  };
  const Step steps[] = {
      {"a record across three regions, at the end", store("long1", 150000, 'a')},
      {"another, past it", store("long2", 200000, 'b')},
      {"a replace that moves it", store("long1", 190000, 'c')},
      {"a delete that frees it", [&] { return kesh_delete(db, D("long2")); }},
      {"a record in the freed space", store("long3", 120000, 'd')},
      {"a short replace", store("s7", 10, 'e')},
      {"a batch of long records",
       [&] {
         if (kesh_begin(db) != 0) return -1;
         for (int i = 0; i < 4; ++i)
           if (kesh_store(db, D("batch" + std::to_string(i)), D(Long(90000 + i * 7000, 'f')),
                          KESH_STORE_REPLACE) != 0)
             return -1;
         return kesh_commit(db);
       }},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    const Snapshot before = Take(file);
    ASSERT_EQ(s.change(), 0) << "kesh_errno " << kesh_errno;
    const Snapshot after = Take(file);
    EXPECT_EQ(UnmarkedChange(before, after), -1) << "bytes changed under a counter that stood still";
  }
  kesh_test::ExpectSound(db);
  kesh_close(db);
}

}  // namespace
