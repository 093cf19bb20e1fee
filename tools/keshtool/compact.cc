// keshtool compact FILE: kesh_reorganize_with of an existing native file,
// with its size before and after and the records it holds. When the
// compact file is the larger, the report says where the bytes went. On a
// terminal, the records copied and a percentage show as it goes.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include <kesh/kesh.h>
#include <kesh/view.h>

#include "commands.h"
#include "handle.h"
#include "messages.h"
#include "progress.h"

namespace keshtool {

namespace {

using ull = unsigned long long;

// The buckets of a database: how many and of what size, from the view of
// its header and directory. (A bucket is named by one run of adjacent
// directory entries, so each change along the directory is a new one.)
struct Buckets {
  uint64_t count = 0;
  uint64_t size = 0;  // bytes each
  uint64_t bytes() const { return count * size; }
};

Buckets BucketsOf(kesh_db db) {
  Buckets b;
  const kesh_header_view *h = kesh_view_header(db);
  if (h == nullptr || h->dir_size <= 0 || h->bucket_size <= 0) return b;
  const int entries = h->dir_size / 4;
  b.size = static_cast<uint64_t>(h->bucket_size);
  const int *dir = kesh_view_directory(db);  // after h's last use: it ends h's snapshot
  if (dir == nullptr) return Buckets();
  for (int i = 0; i < entries; ++i)
    if (i == 0 || dir[i] != dir[i - 1]) ++b.count;
  return b;
}

// Why a compaction left a larger file: the layout of a compact file sizes
// every bucket for its share of the records with room to spare, and a file
// grown by splits may hold fewer, fuller buckets. The rest of the file is
// the records, the free space between them, the header and the directory.
void SayWhyLarger(const std::string &file, ull before, ull after, const Buckets &old_buckets,
                  const Buckets &new_buckets) {
  const long long bucket_growth =
      static_cast<long long>(new_buckets.bytes()) - static_cast<long long>(old_buckets.bytes());
  const long long rest_change = static_cast<long long>(after - before) - bucket_growth;
  if (old_buckets.count == 0 || new_buckets.count == 0 || bucket_growth <= 0) {
    std::printf("%s: %llu bytes larger: its records take more room laid out compactly\n",
                file.c_str(), after - before);
    return;
  }
  std::printf("%s: %llu bytes larger: the compact layout leaves room to grow in every bucket "
              "(%llu buckets of %llu bytes, where there were %llu of %llu)",
              file.c_str(), after - before, ull(new_buckets.count), ull(new_buckets.size),
              ull(old_buckets.count), ull(old_buckets.size));
  if (rest_change < 0)
    std::printf(", more than the %lld bytes of free space it gave back", -rest_change);
  std::printf("\n");
}

// The library's progress callback, on the thread that runs the reorganize,
// tells the thread that shows it through these.
struct Copied {
  std::atomic<long long> done{0};
  std::atomic<long long> total{-1};  // -1 until the library has counted
};

int OnCopied(void *arg, long long done, long long total) {
  auto *c = static_cast<Copied *>(arg);
  c->done.store(done, std::memory_order_relaxed);
  c->total.store(total, std::memory_order_relaxed);
  return 0;
}

// Records copied and their share of all, which stays below 100% while the
// new file is still to be flushed and renamed; the seconds taken while the
// library is still counting the records (total unknown).
void ShowCopied(Progress &p, const Copied &copied) {
  const long long total = copied.total.load(std::memory_order_relaxed);
  const long long done = copied.done.load(std::memory_order_relaxed);
  if (total < 0) {
    p.ShowSeconds();
    return;
  }
  const uint64_t shown = static_cast<uint64_t>(done);
  const uint64_t of = static_cast<uint64_t>(total) + 1;  // the flush and rename
  p.Count(shown, std::min(shown, of - 1), of);
}

// Between two progress calls: often enough for four lines a second at any
// copying speed this tool meets, seldom enough to cost nothing.
constexpr long long kProgressEvery = 4096;

}  // namespace

int Compact(const std::string &file) {
  Handle db;
  int status;
  if (!OpenOrSay(file, Access::kChange, &db, &status)) return status;
  // The size before is the file's size as it stands on disk, preallocated
  // tail included, since that is what compaction gives back. The open's
  // lock keeps every writer out from here on.
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    Complain(file, "%s", ExplainErrno(errno).c_str());
    return kExitUnusable;
  }
  const ull before = static_cast<ull>(st.st_size);
  const Buckets old_buckets = BucketsOf(db.get());
  int r = 0, code = 0;
  Copied copied;
  kesh_reorganize_options options;
  kesh_reorganize_options_init(&options);
  options.progress = OnCopied;
  options.progress_arg = &copied;
  options.every = kProgressEvery;
  // kesh_errno belongs to the thread that made the call.
  RunShowing("compact", [&] {
    r = kesh_reorganize_with(db.get(), &options);
    code = r == 0 ? 0 : kesh_errno;
  }, [&](Progress &p) { ShowCopied(p, copied); });
  if (r != 0) {
    // A failed flush of the directory comes after the rename: the file
    // under the name is then the compact one, though not for certain on
    // disk. (Another file under the name, made by someone else, is the
    // refusal KESH_ERR_MOVED.)
    struct stat now;
    if (code != KESH_ERR_MOVED && ::stat(file.c_str(), &now) == 0 &&
        (now.st_ino != st.st_ino || now.st_dev != st.st_dev))
      Complain(file,
               "compacted, but the directory was not flushed (%s): "
               "a power cut may bring back the file as it was",
               Cause(code));
    else
      Complain(file, "not compacted: %s", FailureIn(file, code).c_str());
    return kExitFailed;
  }
  // The count of the new file: the records copied, whatever the old
  // header said.
  ull records = 0;
  Walk walk(db.get());
  while (walk.Next()) ++records;
  if (walk.failure() != 0) {
    Complain(file, "compacted, but its records could not be counted: %s",
             FailureIn(file, walk.failure()).c_str());
    return kExitFailed;
  }
  const Buckets new_buckets = BucketsOf(db.get());
  ull after = 0;
  if (::stat(file.c_str(), &st) == 0) after = static_cast<ull>(st.st_size);
  std::printf("%s: %llu bytes before, %llu after, %llu records\n", file.c_str(), before, after,
              records);
  if (after > before) SayWhyLarger(file, before, after, old_buckets, new_buckets);
  return kExitDone;
}

}  // namespace keshtool
