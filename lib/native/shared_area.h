// The shared area (docs/format.md, "Shared area"): right after the header
// block, a control line and 16384 change counters, for readers that share
// the file with its writer. It is not journalled and not part of the
// durable state: nothing in it is needed to open the file, and a writer's
// open settles whatever a killed writer left there.
//
//   control line (64 bytes): u64 root counter, u64 hot counter, u64
//     directory counter, u64 writer generation, u64 replaced flag, u64 copy
//     hold, two u64 reserved
//   16384 u64 data counters: slot(byte offset) = (offset >> 16) mod 16384
//
// A counter is even while the bytes it covers are stable and odd while
// they are being changed. The writer's *marked apply* (MarkedApply) raises
// the counter of every place a change's after-images reach to odd, copies
// them, and raises each to even again; bytes written where no reader looks
// (free extents' bodies, space past next block) are not marked. The
// counters are words of the machine's own byte order, changed with atomic
// stores; readers (a later part) load them with acquire.
#ifndef KESH_NATIVE_SHARED_AREA_H
#define KESH_NATIVE_SHARED_AREA_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kesh::native {

constexpr uint32_t kDataCounters = 16384;
constexpr uint32_t kCounterSlotShift = 16;  // 64 KiB a slot
constexpr uint32_t kControlLine = 64;
constexpr uint64_t kSharedAreaBytes = kControlLine + 8ull * kDataCounters;
enum SharedOffset : uint32_t {
  kSOffRootCounter = 0,
  kSOffHotCounter = 8,
  kSOffDirCounter = 16,
  kSOffGeneration = 24,
  kSOffReplaced = 32,
  kSOffCopyHold = 40,
};

// The shared area's length in bytes in a file of this block size.
inline uint64_t SharedAreaSpan(uint32_t block_size) {
  return (kSharedAreaBytes + block_size - 1) / block_size * block_size;
}

class ChangeCounters {
 public:
  // area: the shared area in the writer's shared mapping (8-byte aligned).
  // dir_begin, dir_end: the byte range of the directory's entries, whose
  // changes count on the directory counter.
  void Attach(char *area) { area_ = area; }
  void SetDirectory(uint64_t dir_begin, uint64_t dir_end) {
    dir_begin_ = dir_begin;
    dir_end_ = dir_end;
  }
  bool attached() const { return area_ != nullptr; }

  // A writer's open: every counter a killed writer left odd is raised to
  // even, and the writer generation is raised.
  void Settle();

  // Collects the counters of the places [offset, offset + length) that the
  // next apply changes (the header's parts, the directory, data slots).
  void Note(uint64_t offset, uint64_t length);
  // Raises every collected counter to odd; then the caller copies; then
  // End raises them to even and forgets them.
  void Begin();
  void End();

 private:
  uint64_t *Counter(uint32_t index) const {
    return reinterpret_cast<uint64_t *>(area_) + index;
  }
  void Add(uint32_t index);

  char *area_ = nullptr;
  uint64_t dir_begin_ = 0, dir_end_ = 0;
  // Counters of the change (or batch) being applied, as indexes of 8-byte
  // words in the area (0..2 the control line's, 8.. the data slots'), each
  // once (seen_ has a bit for every index); past kMaxNoted, raising every
  // counter costs less than keeping the list.
  static constexpr size_t kMaxNoted = kDataCounters / 4;
  std::vector<uint32_t> noted_;
  std::vector<uint64_t> seen_ = std::vector<uint64_t>((kControlLine / 8 + kDataCounters + 63) / 64);
  bool all_ = false;  // more than kMaxNoted: every counter
};

}  // namespace kesh::native

#endif  // KESH_NATIVE_SHARED_AREA_H
