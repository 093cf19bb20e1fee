#include "twofile/data_extents.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "twofile/page.h"

namespace kesh::twofile {

void DataExtents::Reset(int fd) {
  fd_ = fd;
  blind_ = false;
  Forget();
}

void DataExtents::Forget() {
  head_ = 0;
  count_ = 0;
  known_from_ = UINT64_MAX;
  scanned_ = 0;
  done_ = false;
  asked_end_ = 0;
}

bool DataExtents::FindNext() {
  if (done_ || blind_ || count_ == kMaxExtents) return false;
  const off_t at = ::lseek(fd_, static_cast<off_t>(scanned_ * kPageSize), SEEK_DATA);
  if (at < 0) {
    // ENXIO: no data at or after the offset. Anything else: the file
    // system cannot tell, and every page then counts as data.
    if (errno == ENXIO) {
      done_ = true;
    } else {
      blind_ = true;
    }
    return false;
  }
  const off_t hole = ::lseek(fd_, at, SEEK_HOLE);
  if (hole <= at) {
    blind_ = true;
    return false;
  }
  // Extents start on a file system block, which holds whole pages; the end
  // of the file may cut its last page short, and that page counts.
  const Extent found{static_cast<uint64_t>(at) / kPageSize,
                     (static_cast<uint64_t>(hole) + kPageSize - 1) / kPageSize};
  ring_[(head_ + count_) % kMaxExtents] = found;
  count_++;
  scanned_ = found.end;
  return true;
}

uint64_t DataExtents::Next(uint64_t page) {
  if (blind_) return page;
  if (page < known_from_) {
    // A walk that starts, or starts over behind what was found.
    Forget();
    scanned_ = page;
  }
  known_from_ = page;
  while (count_ > 0 && At(0).end <= page) {
    head_ = (head_ + 1) % kMaxExtents;
    count_--;
  }
  // Past everything found: the pages between were never looked at.
  if (scanned_ < page) scanned_ = page;
  if (count_ == 0 && !FindNext()) return blind_ ? page : UINT64_MAX;
  const uint64_t data = std::max(page, At(0).first);
  // Asked again when half of what was asked for is behind the walk, so
  // that the next reads are under way before it gets there.
  if (data + kReadAheadPages / 2 >= asked_end_) ReadAhead(data);
  return data;
}

void DataExtents::ReadAhead(uint64_t from) {
  const uint64_t to = from + kReadAheadPages;
  while (scanned_ < to && FindNext()) {
  }
  const uint64_t start = std::max(from, asked_end_);
  // One request for extents whose holes between are small.
  uint64_t run_first = 0, run_end = 0;
  auto ask = [&] {
    if (run_end > run_first)
      (void)::posix_fadvise(fd_, static_cast<off_t>(run_first * kPageSize),
                            static_cast<off_t>((run_end - run_first) * kPageSize),
                            POSIX_FADV_WILLNEED);
  };
  for (size_t i = 0; i < count_; i++) {
    const uint64_t first = std::max(At(i).first, start);
    const uint64_t end = std::min(At(i).end, to);
    if (first >= end) continue;
    if (run_end > run_first && first - run_end <= kMergeGapPages) {
      run_end = end;
      continue;
    }
    ask();
    run_first = first;
    run_end = end;
  }
  ask();
  // A full ring found less than the whole window: the rest is asked for
  // once the walk has used some of what it found.
  asked_end_ = scanned_ < to && count_ == kMaxExtents ? scanned_ : to;
}

bool DataExtents::KnownData(uint64_t page) const {
  for (size_t i = 0; i < count_; i++)
    if (page >= At(i).first && page < At(i).end) return true;
  return false;
}

void DataExtents::Wrote(uint64_t page) {
  if (blind_) return;
  // Not looked at yet: the scan finds it, even after it found the end.
  if (page >= scanned_) {
    done_ = false;
    return;
  }
  if (page >= known_from_ && !KnownData(page)) Forget();
}

}  // namespace kesh::twofile
