// The shared area (docs/format.md, "Shared area"; docs/concurrency.md has
// the protocol): right after the header block, a control line and 16384
// change counters, for readers that share the file with its writer. It is
// not journalled and not part of the durable state: nothing in it is needed
// to open the file, and a writer's open settles whatever a killed writer
// left there.
//
//   control lines (128 bytes), u64 words: root counter (the header's root
//     line), writer generation, replaced word, copy hold, four unused;
//     then hot counter (the header's hot lines), seven unused
//   16384 u64 data counters: every other byte at offset A counts on
//     counter (A >> 16) mod 16384, the directory's included
//   then, in the slack up to the area's end (SharedAreaSpan), block size
//     / 16 u64 boundary counters: a boundary between extents at offset A
//     counts on counter (A >> 12) mod (block size / 16)
//
// A counter is even while the bytes it covers are stable and odd while
// they are being changed. The writer's *marked apply* (MarkedApply) raises
// the counter of every place a change's after-images reach to odd, copies
// them, and raises each to even again; bytes written where no reader looks
// (free extents' bodies, space past next block) are not marked. A change
// that removes a boundary between extents (a merge of free extents, next
// block brought down) raises the data counter of the boundary's unit with
// them (NoteBoundaryGone), and the boundary counter of its 4 KiB page: a
// walk that holds a position in the file trusts it while that data counter
// stands, and a walk that finds its place again at a key's old origin
// reads the word there only while the origin's boundary counter stands
// (a granule finer than a data slot, and moved by nothing else, so that a
// writer changing a small file at full speed seldom moves it). The generation is odd while a writer's open replays the
// journal and even otherwise; it changes at every writer's open. The
// counters are words of the machine's own byte order, changed with atomic
// stores and read with acquire loads (reader.h).
#ifndef KESH_NATIVE_SHARED_AREA_H
#define KESH_NATIVE_SHARED_AREA_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kesh::native {

constexpr uint32_t kDataCounters = 16384;
constexpr uint32_t kCounterSlotShift = 16;  // 64 KiB a slot
// Two 64-byte lines: the first read by every read and written rarely, the
// second written by nearly every change, so that a writer's stores do not
// take from every reader the line they all read.
constexpr uint32_t kControlLine = 128;
constexpr uint64_t kSharedAreaBytes = kControlLine + 8ull * kDataCounters;
enum SharedOffset : uint32_t {
  kSOffRootCounter = 0,
  kSOffGeneration = 8,
  kSOffReplaced = 16,
  kSOffCopyHold = 24,
  kSOffHotCounter = 64,
};

// The bytes of the file that its locks lock (common/lock.h): the writer's,
// held exclusively for its handle's life; the readers', held shared by
// every read-only handle; a copy's, held while it runs.
constexpr uint64_t kWriterByte = 0;
constexpr uint64_t kReadersByte = 1;
constexpr uint64_t kCopyByte = 2;

// The copy-hold word (kSOffCopyHold; copy.h has the protocol): 0, or
// kCopyAsked, set by a copier that holds the copy byte's lock and wants the
// writer to stop between changes, or kCopyHeld, set by the writer while it
// waits. The writer waits at most kMaxCopyHoldMs milliseconds, and only
// while the copier's lock lives; then it sets the word back to 0 and goes
// on (so a killed copier holds nobody back).
constexpr uint64_t kCopyAsked = 1;
constexpr uint64_t kCopyHeld = 2;
constexpr int kMaxCopyHoldMs = 250;

// Counters as indexes of u64 words in the area.
constexpr uint32_t kRootCounter = kSOffRootCounter / 8;
constexpr uint32_t kHotCounter = kSOffHotCounter / 8;
constexpr uint32_t kFirstDataCounter = kControlLine / 8;
constexpr uint32_t kCounterWords = kFirstDataCounter + kDataCounters;
inline bool IsCounter(uint32_t index) {
  return index == kRootCounter || index == kHotCounter || index >= kFirstDataCounter;
}
// The boundary counters follow the data counters, in the slack the block
// size leaves: block size / 16 of them (32 at 512 bytes, 256 at 4 KiB,
// 4096 at 64 KiB), which fits every block size's slack (at 512 bytes, 256
// bytes of 384), so data start stays where the format puts it.
constexpr uint32_t kFirstBoundaryCounter = kCounterWords;
constexpr uint32_t kBoundaryGranuleShift = 12;  // 4 KiB a counter
constexpr uint32_t kMaxBoundaryCounters = 65536 / 16;
constexpr uint32_t BoundaryCountersFor(uint32_t block_size) { return block_size / 16; }
// The boundary counter of a boundary at byte `offset` of the file, in a
// file of this block size.
inline uint32_t BoundaryCounterOf(uint64_t offset, uint32_t block_size) {
  return kFirstBoundaryCounter +
         static_cast<uint32_t>((offset >> kBoundaryGranuleShift) & (BoundaryCountersFor(block_size) - 1));
}
// The counter of the byte at `offset` past the header block.
inline uint32_t DataCounterOf(uint64_t offset) {
  return kFirstDataCounter + static_cast<uint32_t>((offset >> kCounterSlotShift) % kDataCounters);
}

// The shared area's length in bytes in a file of this block size.
constexpr uint64_t SharedAreaSpan(uint32_t block_size) {
  return (kSharedAreaBytes + block_size - 1) / block_size * block_size;
}

// Every block size's slack holds its boundary counters.
constexpr bool BoundaryCountersFit() {
  for (uint64_t b = 512; b <= 65536; b *= 2)
    if (kSharedAreaBytes + 8 * (b / 16) > SharedAreaSpan(static_cast<uint32_t>(b))) return false;
  return true;
}
static_assert(BoundaryCountersFit() && kMaxBoundaryCounters == BoundaryCountersFor(65536));

class ChangeCounters {
 public:
  // area: the shared area in the writer's shared mapping (8-byte aligned)
  // of a file of this block size (which says how many boundary counters
  // it has).
  void Attach(char *area, uint32_t block_size) {
    area_ = area;
    block_size_ = block_size;
    words_ = kFirstBoundaryCounter + BoundaryCountersFor(block_size);
  }
  bool attached() const { return area_ != nullptr; }

  // A writer's open, before it replays the journal in place: the
  // generation becomes odd (and differs from every value it had), and
  // every counter odd, so that no reader trusts a byte the replay writes.
  void BeginRecovery();
  // After the replay (or when the open gives up): every counter left odd
  // is raised to even, and the generation to the next even value.
  void Settle();
  // The replaced word: 1 while a reorganize is about to rename its copy
  // over this file, 2 once it has, 0 otherwise (a writer's open clears it).
  // Readers that find it set ask the name which file it leads to.
  void SetReplaced(uint64_t value);

  // Between changes: whether a copier asked the writer to hold (one relaxed
  // load of a word of the first control line, which readers read and
  // nobody writes on the normal path).
  bool CopyAsked() const {
    return area_ != nullptr && LoadWord(kSOffCopyHold / 8) != 0;
  }
  // A copier asked: when its lock on the copy byte of `fd`'s file lives,
  // the word becomes kCopyHeld and the writer waits until the copier sets
  // it back, its lock goes, or kMaxCopyHoldMs have passed; a request whose
  // copier is gone is cleared at once.
  void HoldForCopy(int fd) const;

  // The change being applied removes the boundary between extents at
  // byte `offset` (the first byte of the extent that stops being one, or
  // next block's old place): that byte's data counter and its boundary
  // counter are raised with the rest, though no after-image may reach it.
  void NoteBoundaryGone(uint64_t offset) {
    if (area_ == nullptr) return;
    Note(offset, 1);
    Add(BoundaryCounterOf(offset, block_size_));
  }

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
  uint64_t LoadWord(uint32_t index) const;

  char *area_ = nullptr;
  uint32_t block_size_ = 0;
  uint32_t words_ = 0;  // words of the area up to the last boundary counter
  // Counters of the change (or batch) being applied, as indexes of 8-byte
  // words in the area (0 and 8 the control lines', 16.. the data slots'), each
  // once (seen_ has a bit for every index); past kMaxNoted, raising every
  // counter costs less than keeping the list (a batch notes thousands).
  static constexpr size_t kMaxNoted = kDataCounters / 4;
  std::vector<uint32_t> noted_;
  std::vector<uint64_t> seen_ = std::vector<uint64_t>((kFirstBoundaryCounter + kMaxBoundaryCounters + 63) / 64);
  bool all_ = false;  // more than kMaxNoted: every counter
};

}  // namespace kesh::native

#endif  // KESH_NATIVE_SHARED_AREA_H
