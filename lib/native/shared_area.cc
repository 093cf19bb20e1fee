#include "native/shared_area.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "common/lock.h"
#include "native/header.h"

namespace kesh::native {

namespace {

constexpr uint32_t kGenerationIndex = kSOffGeneration / 8;

inline uint64_t Load(uint64_t *c) { return std::atomic_ref<uint64_t>(*c).load(std::memory_order_relaxed); }

}  // namespace

void ChangeCounters::BeginRecovery() {
  if (area_ == nullptr) return;
  uint64_t *g = Counter(kGenerationIndex);
  const uint64_t v = Load(g);
  std::atomic_ref<uint64_t>(*g).store((v | 1) + (v & 1 ? 2 : 0), std::memory_order_relaxed);
  for (uint32_t i = 0; i < words_; ++i) {
    if (!IsCounter(i)) continue;
    uint64_t *c = Counter(i);
    std::atomic_ref<uint64_t>(*c).store(Load(c) | 1, std::memory_order_relaxed);
  }
  // No byte of the replay may be seen before the generation and the
  // counters are odd.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void ChangeCounters::Settle() {
  if (area_ == nullptr) return;
  std::atomic_thread_fence(std::memory_order_release);
  for (uint32_t i = 0; i < words_; ++i) {
    if (!IsCounter(i)) continue;
    uint64_t *c = Counter(i);
    const uint64_t v = Load(c);
    if (v & 1) std::atomic_ref<uint64_t>(*c).store(v + 1, std::memory_order_release);
  }
  uint64_t *g = Counter(kGenerationIndex);
  const uint64_t v = Load(g);
  std::atomic_ref<uint64_t>(*g).store(v + (v & 1 ? 1 : 2), std::memory_order_release);
  // The file a writer opened by its name is the one the name leads to.
  std::atomic_ref<uint64_t>(*Counter(kSOffReplaced / 8)).store(0, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void ChangeCounters::SetReplaced(uint64_t value) {
  if (area_ == nullptr) return;
  std::atomic_ref<uint64_t>(*Counter(kSOffReplaced / 8)).store(value, std::memory_order_seq_cst);
}

uint64_t ChangeCounters::LoadWord(uint32_t index) const {
  return std::atomic_ref<uint64_t>(*Counter(index)).load(std::memory_order_relaxed);
}

void ChangeCounters::HoldForCopy(int fd) const {
  std::atomic_ref<uint64_t> word(*Counter(kSOffCopyHold / 8));
  uint64_t seen = word.load(std::memory_order_acquire);
  if (seen == 0) return;
  if (!ByteHeldByOthers(fd, kCopyByte)) {
    // The copier that asked is gone (killed, or done without clearing).
    word.compare_exchange_strong(seen, 0, std::memory_order_acq_rel);
    return;
  }
  // Every change so far is applied and fenced (End): from here until the
  // word changes, the file is that of a writer between changes.
  word.store(kCopyHeld, std::memory_order_seq_cst);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto next_lock_check = start + std::chrono::milliseconds(1);
  for (int round = 0;; ++round) {
    if (word.load(std::memory_order_acquire) != kCopyHeld) return;  // the copier is done
    const auto now = Clock::now();
    if (now - start >= std::chrono::milliseconds(kMaxCopyHoldMs)) break;
    if (now >= next_lock_check) {
      if (!ByteHeldByOthers(fd, kCopyByte)) break;  // killed while it held us
      next_lock_check = now + std::chrono::milliseconds(1);
    }
    if (round >= 64) {
      struct timespec pause = {0, 20000};
      ::nanosleep(&pause, nullptr);
    }
  }
  // The bound passed, or the copier died: go on; the copier learns it from
  // the word (and from the counters this writer moves from now on).
  uint64_t held = kCopyHeld;
  word.compare_exchange_strong(held, 0, std::memory_order_acq_rel);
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
    if (offset < kRootEnd) Add(kRootCounter);
    if (end > kRootEnd) Add(kHotCounter);
    return;
  }
  const uint64_t first = offset >> kCounterSlotShift, last = (end - 1) >> kCounterSlotShift;
  if (last - first >= kDataCounters) {
    all_ = true;
    return;
  }
  for (uint64_t s = first; s <= last; ++s)
    Add(kFirstDataCounter + static_cast<uint32_t>(s % kDataCounters));
}

void ChangeCounters::Begin() {
  if (area_ == nullptr) return;
  if (all_) {
    for (uint32_t i = 0; i < words_; ++i) {
      if (!IsCounter(i)) continue;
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
    for (uint32_t i = 0; i < words_; ++i) {
      if (!IsCounter(i)) continue;
      uint64_t *c = Counter(i);
      const uint64_t v = Load(c);
      if (v & 1) std::atomic_ref<uint64_t>(*c).store(v + 1, std::memory_order_release);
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
  // A full fence: bytes written after the apply (a later change's new
  // extents, in space this one freed) are not seen before its counters
  // are even again, and the change is visible to every reader before the
  // call that made it returns (a reader that starts after the return, by
  // any clock, sees it: without the fence the writer's stores may still
  // sit in its store buffer when its caller goes on).
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

}  // namespace kesh::native
