#include "native/shared_area.h"

#include <algorithm>
#include <atomic>

#include "native/header.h"

namespace kesh::native {

namespace {

constexpr uint32_t kRootIndex = kSOffRootCounter / 8;
constexpr uint32_t kHotIndex = kSOffHotCounter / 8;
constexpr uint32_t kDirIndex = kSOffDirCounter / 8;
constexpr uint32_t kGenerationIndex = kSOffGeneration / 8;
constexpr uint32_t kFirstDataIndex = kControlLine / 8;

inline uint64_t Load(uint64_t *c) { return std::atomic_ref<uint64_t>(*c).load(std::memory_order_relaxed); }

}  // namespace

void ChangeCounters::Settle() {
  if (area_ == nullptr) return;
  for (uint32_t i = 0; i < kFirstDataIndex + kDataCounters; ++i) {
    if (i >= 3 && i < kFirstDataIndex) continue;  // not counters
    uint64_t *c = Counter(i);
    const uint64_t v = Load(c);
    if (v & 1) std::atomic_ref<uint64_t>(*c).store(v + 1, std::memory_order_release);
  }
  uint64_t *g = Counter(kGenerationIndex);
  std::atomic_ref<uint64_t>(*g).store(Load(g) + 1, std::memory_order_release);
}

void ChangeCounters::Add(uint32_t index) {
  if (all_) return;
  uint64_t &word = seen_[index / 64];
  const uint64_t bit = uint64_t{1} << (index % 64);
  if (word & bit) return;
  if (noted_.size() == kMaxNoted) {
    all_ = true;
    return;
  }
  word |= bit;
  noted_.push_back(index);
}

void ChangeCounters::Note(uint64_t offset, uint64_t length) {
  if (area_ == nullptr || length == 0) return;
  const uint64_t end = offset + length;
  if (offset < kHeaderEnd) {
    if (offset < kRootEnd) Add(kRootIndex);
    if (end > kRootEnd) Add(kHotIndex);
    return;
  }
  if (offset < dir_end_ && end > dir_begin_) {
    Add(kDirIndex);
    return;
  }
  const uint64_t first = offset >> kCounterSlotShift, last = (end - 1) >> kCounterSlotShift;
  if (last - first >= kDataCounters) {
    all_ = true;
    return;
  }
  for (uint64_t s = first; s <= last; ++s)
    Add(kFirstDataIndex + static_cast<uint32_t>(s % kDataCounters));
}

void ChangeCounters::Begin() {
  if (area_ == nullptr) return;
  if (all_) {
    for (uint32_t i = 0; i < kFirstDataIndex + kDataCounters; ++i) {
      if (i >= 3 && i < kFirstDataIndex) continue;
      uint64_t *c = Counter(i);
      std::atomic_ref<uint64_t>(*c).store(Load(c) | 1, std::memory_order_relaxed);
    }
  } else {
    for (uint32_t i : noted_) {
      uint64_t *c = Counter(i);
      std::atomic_ref<uint64_t>(*c).store(Load(c) | 1, std::memory_order_relaxed);
    }
  }
  // No byte of the change may be seen before the counters are odd.
  std::atomic_thread_fence(std::memory_order_release);
}

void ChangeCounters::End() {
  if (area_ == nullptr) return;
  if (all_) {
    for (uint32_t i = 0; i < kFirstDataIndex + kDataCounters; ++i) {
      if (i >= 3 && i < kFirstDataIndex) continue;
      uint64_t *c = Counter(i);
      std::atomic_ref<uint64_t>(*c).store(Load(c) + 1, std::memory_order_release);
    }
  } else {
    for (uint32_t i : noted_) {
      uint64_t *c = Counter(i);
      std::atomic_ref<uint64_t>(*c).store(Load(c) + 1, std::memory_order_release);
      seen_[i / 64] = 0;
    }
  }
  if (all_) std::fill(seen_.begin(), seen_.end(), 0);
  noted_.clear();
  all_ = false;
}

}  // namespace kesh::native
