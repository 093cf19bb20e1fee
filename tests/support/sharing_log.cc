/*
 * Lays out one shared mapping as a control page followed by equal lanes, each a 512-byte head and
 * then its entries, and implements the appends to them. A lane's writer fills an entry and then
 * raises the count, so whoever loads the count first finds the entries below it filled. A change
 * goes through Begin, the call itself and then Finish, which completes the published entry in
 * place.
 */
#include "support/sharing_log.h"

#include <sys/mman.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace kesh_test::sharing {

uint64_t NowNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

bool Lane::Room(uint64_t more) const { return size() + more <= head_->capacity; }

bool Lane::Append(const Entry &e) {
  // Relaxed is enough, since only the lane's one writer moves the count.
  const uint64_t n = head_->used.load(std::memory_order_relaxed);
  if (n >= head_->capacity) {
    Mark(kLaneFull);
    return false;
  }
  entries_[n] = e;
  head_->used.store(n + 1, std::memory_order_release);
  return true;
}

Entry *Lane::Begin(const Entry &e) {
  Entry pending = e;
  pending.outcome = kPending;
  pending.end = 0;
  if (!Append(pending)) return nullptr;
  return &entries_[head_->used.load(std::memory_order_relaxed) - 1];
}

void Lane::Finish(Entry *e, uint8_t outcome, uint16_t code) {
  // Lets a caller pass on the null that Begin gives for a full lane.
  if (e == nullptr) return;
  e->end = NowNs();
  e->code = code;
  // The outcome last: a writer killed between these stores leaves an entry
  // that still reads as pending.
  std::atomic_ref<uint8_t>(e->outcome).store(outcome, std::memory_order_release);
}

void Lane::Clear() {
  // Only the count drops; the old entries stay in memory and the capacity is kept.
  head_->used.store(0, std::memory_order_release);
  head_->state.store(0, std::memory_order_release);
  head_->counter.store(0, std::memory_order_release);
  std::memset(head_->figures, 0, sizeof head_->figures);
  std::memset(head_->note, 0, sizeof head_->note);
}

void Lane::Note(const std::string &text) {
  if (head_->note[0] != '\0') return;
  // Copies at most 399 bytes. The last byte stays zero from construction or Clear, so a cut note
  // is still terminated.
  std::strncpy(head_->note, text.c_str(), sizeof head_->note - 1);
}

std::string Lane::note() const { return std::string(head_->note); }

namespace {

constexpr size_t kControlBytes = 4096;
constexpr size_t kHeadBytes = 512;
static_assert(sizeof(LaneHead) <= kHeadBytes);

struct Control {
  std::atomic<uint32_t> stop{0};
  std::atomic<uint32_t> go{0};
};

}  // namespace

SharedArena::SharedArena(int lanes, uint64_t entries) : lanes_(lanes), entries_(entries) {
  lane_bytes_ = kHeadBytes + entries * sizeof(Entry);
  // Rounds up to whole pages: 100 entries need 512 + 3200 = 3712 bytes and take 4096; 200 need
  // 6912 and take 8192.
  lane_bytes_ = (lane_bytes_ + 4095) / 4096 * 4096;
  bytes_ = kControlBytes + lane_bytes_ * static_cast<size_t>(lanes);
  base_ = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (base_ == MAP_FAILED) std::abort();
  new (base_) Control();
  for (int i = 0; i < lanes; ++i) {
    // Only the heads are constructed, so a lane's later pages stay untouched until entries reach
    // them.
    auto *head = new (static_cast<char *>(base_) + kControlBytes + lane_bytes_ * i) LaneHead();
    head->capacity = entries;
  }
  epoch_ = NowNs();
}

SharedArena::~SharedArena() { ::munmap(base_, bytes_); }

Lane SharedArena::lane(int i) const {
  char *at = static_cast<char *>(base_) + kControlBytes + lane_bytes_ * i;
  return Lane(reinterpret_cast<LaneHead *>(at), reinterpret_cast<Entry *>(at + kHeadBytes));
}

std::atomic<uint32_t> &SharedArena::stop() { return static_cast<Control *>(base_)->stop; }
std::atomic<uint32_t> &SharedArena::go() { return static_cast<Control *>(base_)->go; }

}  // namespace kesh_test::sharing
