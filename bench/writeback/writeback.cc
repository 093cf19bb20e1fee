// kesh_writeback: the native engine's writes, as stores into the shared
// mapping or as pwrite of the same bytes at the same offsets, with and
// without the kernel writing the file's dirty pages back beside them.
//
// The program lays out one file the size of a native database of N records
// of 16-byte keys and 100-byte contents in the engine's default geometry: a
// 4 KiB header block, the journal ring (two slots of 28 KiB), the
// directory, the buckets (4 KiB, 504 rows, 330 used on average: between a
// split at 441 and half of that) and the records (118 bytes each, in
// 128-byte slots, so about 1.3 GB at N = 10^7). Then it times C changes,
// each written as the engine writes one:
//
//   reads through the mapping: the directory entry, the key's home row and
//   the bucket's head, the record's key;
//   a journal record of the change's after-images at the ring's head,
//   checksummed; when it would not fit, the ring starts again from its
//   start and the header's epoch is rewritten in place (a checkpoint);
//   every after-image in place, in the record's order.
//
// Two shapes of change: "change", an insert's after-images (the record,
// its row, the bucket's head, the header's fixed fields: a 312-byte
// journal record), and "replace", a replace by a content of the same size
// (the record alone: 152 bytes in the ring).
//
// A variant says, for each of four kinds of write (ring, header, bucket,
// record), whether it is a store into the mapping, pwrite, or a store
// after MADV_POPULATE_WRITE of its pages. Reads always go through the
// mapping. Write-back pressure: none, a thread calling sync_file_range on
// the file in a loop ("range"), or one calling sync(2) in a loop ("sync").
// Every measurement starts with every page of the file dirty and mapped
// for writing (MADV_POPULATE_WRITE of the whole file, the state a run of
// inserts leaves); under pressure the timed part begins once the loop has
// written the file back once. The writer runs on the first CPU this process
// may use, the loop on the last.
//
// Per measurement: ns per change (wall), the writer thread's user and
// system time over the wall time, its minor faults and context switches
// per change (getrusage RUSAGE_THREAD), and the loop's passes. After each
// one every record is checked: its key, its content's self-consistency,
// and that exactly the slots this measurement wrote carry its mark; and
// the last journal record's checksum. The variants are taken in turn,
// rotated every round; the summary gives each one's median and range.
//
// Before the rounds, the cost of one write to one page in each state is
// measured over distinct pages: a store to a dirty page, a store to a page
// just written back (the write-protect fault), pwrite to each, and
// MADV_POPULATE_WRITE followed by a store.
//
// Usage: kesh_writeback [--records N] [--changes C] [--rounds R]
//          [--variants a,b] [--pressure none,range,sync]
//          [--shapes change,replace] [--dir D] [--json FILE] [--seed S]
//          [--no-probe]
// Defaults: N = 10,000,000, C = 3,000,000, R = 3, every variant, pressure
// none and range, both shapes, D = ".". The file (D/writeback.kwb) is
// removed at the end.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- geometry (the engine's defaults for 4 KiB blocks)

constexpr uint64_t kPage = 4096;
constexpr uint32_t kBlock = 4096;       // header block and bucket size
constexpr uint32_t kBucketHead = 64;    // avail slots, bits, count, tag
constexpr uint32_t kOffBucketCount = 56;
constexpr uint32_t kRowSize = 8;        // u32 hash, u32 address
constexpr uint32_t kBucketRows = (kBlock - kBucketHead) / kRowSize;  // 504
constexpr uint32_t kRowsUsed = 330;     // mean fill of a bucket between splits
constexpr uint32_t kKeySize = 16;
constexpr uint32_t kDataSize = 100;
constexpr uint32_t kRecordBytes = 2 + kKeySize + kDataSize;  // two one-byte varints
constexpr uint32_t kRecordSlot = 128;
constexpr uint32_t kHeaderFixed = 64;
constexpr uint32_t kOffRecordCount = 32;  // in the header's fixed fields
constexpr uint32_t kOffEpoch = 40;
constexpr uint32_t kJournalHead = 24;   // u32 magic, u32 length, u64 sequence, u64 checksum
constexpr uint32_t kEntryHead = 8;      // u32 offset, u32 length
constexpr uint32_t kJournalMagic = 0x324E4A4B;
constexpr uint32_t kRing = 2 * 28672;   // two slots, as the engine sizes them

struct Layout {
  uint64_t records = 0;
  uint64_t buckets = 0;
  uint64_t dir_entries = 0;  // a power of two >= buckets
  uint64_t ring_at = kBlock;
  uint64_t dir_at = 0;
  uint64_t buckets_at = 0;
  uint64_t records_at = 0;
  uint64_t size = 0;
};

Layout MakeLayout(uint64_t records) {
  Layout l;
  l.records = records;
  l.buckets = (records + kRowsUsed - 1) / kRowsUsed;
  l.dir_entries = 1;
  while (l.dir_entries < l.buckets) l.dir_entries <<= 1;
  l.dir_at = l.ring_at + kRing;
  l.buckets_at = (l.dir_at + 4 * l.dir_entries + kPage - 1) / kPage * kPage;
  l.records_at = l.buckets_at + l.buckets * kBlock;
  l.size = l.records_at + records * kRecordSlot;
  return l;
}

// ---- bytes

inline uint64_t Mix(uint64_t x) {  // splitmix64's finalizer: a bijection
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
inline void Put32(char *p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void Put64(char *p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint32_t Get32(const char *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t Get64(const char *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Stands for the engine's journal checksum: a word at a time, the same
// work in every variant.
uint64_t Checksum(const char *p, uint32_t n, uint64_t seed) {
  uint64_t h = seed ^ (uint64_t{n} * 0xC2B2AE3D27D4EB4Full);
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    h = (h ^ Get64(p + i)) * 0x9FB21C651E98DF25ull;
    h ^= h >> 29;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, p + i, n - i);
  return Mix(h ^ tail);
}

// A record: key size and content size (one-byte varints), the key (made
// from the slot), the content: the mark of the measurement that wrote it,
// the change's number, and 88 bytes made from that number.
void EncodeRecord(char *r, uint64_t slot, uint32_t mark, uint64_t stamp) {
  r[0] = static_cast<char>(kKeySize);
  r[1] = static_cast<char>(kDataSize);
  Put64(r + 2, Mix(slot));
  Put64(r + 10, Mix(slot ^ 0x5555555555555555ull));
  char *c = r + 2 + kKeySize;
  Put32(c, mark);
  Put32(c + 4, 0);
  Put64(c + 8, stamp);
  uint64_t w = Mix(stamp);
  for (uint32_t i = 16; i + 8 <= kDataSize; i += 8, w = Mix(w)) Put64(c + i, w);
  Put32(c + 96, static_cast<uint32_t>(w));
}

// Whether the record at r is one that EncodeRecord made for this slot.
bool RecordIsWhole(const char *r, uint64_t slot, uint32_t *mark) {
  if (r[0] != static_cast<char>(kKeySize) || r[1] != static_cast<char>(kDataSize)) return false;
  if (Get64(r + 2) != Mix(slot) || Get64(r + 10) != Mix(slot ^ 0x5555555555555555ull))
    return false;
  const char *c = r + 2 + kKeySize;
  *mark = Get32(c);
  uint64_t w = Mix(Get64(c + 8));
  for (uint32_t i = 16; i + 8 <= kDataSize; i += 8, w = Mix(w))
    if (Get64(c + i) != w) return false;
  return Get32(c + 96) == static_cast<uint32_t>(w);
}

[[noreturn]] void Die(const char *what) {
  std::fprintf(stderr, "kesh_writeback: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}
[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "kesh_writeback: %s\n", what);
  std::exit(1);
}

void PwriteAll(int fd, const char *p, size_t n, uint64_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      Die("pwrite");
    }
    p += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
}

void PopulateWrite(char *base, uint64_t offset, uint64_t length) {
  const uint64_t start = offset & ~(kPage - 1);
  if (::madvise(base + start, offset + length - start, MADV_POPULATE_WRITE) != 0)
    Die("madvise(MADV_POPULATE_WRITE)");
}

// ---- variants

enum Kind { kRingWrite, kHeaderWrite, kBucketWrite, kRecordWrite, kKinds };
enum class Path { kMap, kPwrite, kPopulate };

struct Variant {
  const char *name;
  Path path[kKinds];  // ring, header, bucket, record
  const char *what;
};

constexpr Path M = Path::kMap, P = Path::kPwrite, W = Path::kPopulate;
const Variant kVariants[] = {
    {"map", {M, M, M, M}, "every write a store into the mapping (the engine today)"},
    {"pwrite", {P, P, P, P}, "every write by pwrite"},
    {"ring-map", {M, M, P, P}, "ring and header stored; buckets and records by pwrite"},
    {"ring-pwrite", {P, P, M, M}, "ring and header by pwrite; buckets and records stored"},
    {"record-pwrite", {M, M, M, P}, "records by pwrite; ring, header and buckets stored"},
    {"populate", {W, W, W, W}, "every store after MADV_POPULATE_WRITE of its pages"},
};

const Variant *FindVariant(const std::string &name) {
  for (const Variant &v : kVariants)
    if (name == v.name) return &v;
  return nullptr;
}

enum class Shape { kChange, kReplace };
enum class Pressure { kNone, kRange, kSync };

const char *ShapeName(Shape s) { return s == Shape::kChange ? "change" : "replace"; }
const char *PressureName(Pressure p) {
  return p == Pressure::kNone ? "none" : p == Pressure::kRange ? "range" : "sync";
}

// ---- the file

class File {
 public:
  File(const std::string &path, const Layout &l) : path_(path), layout_(l) {
    ::unlink(path.c_str());
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) Die(path.c_str());
    int err = ::posix_fallocate(fd_, 0, static_cast<off_t>(l.size));
    if (err != 0) {
      errno = err;
      Die("posix_fallocate");
    }
    void *p = ::mmap(nullptr, l.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) Die("mmap");
    base_ = static_cast<char *>(p);
  }
  ~File() {
    ::munmap(base_, layout_.size);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  File(const File &) = delete;
  File &operator=(const File &) = delete;

  int fd() const { return fd_; }
  char *base() const { return base_; }
  const Layout &layout() const { return layout_; }

  // Header, directory, bucket heads and every record, through the mapping.
  void Fill() {
    PopulateWrite(base_, 0, layout_.size);
    const Layout &l = layout_;
    Put64(base_ + kOffRecordCount, l.records);
    for (uint64_t e = 0; e < l.dir_entries; ++e)
      Put32(base_ + l.dir_at + 4 * e, static_cast<uint32_t>(l.buckets_at + (e % l.buckets) * kBlock));
    for (uint64_t b = 0; b < l.buckets; ++b) {
      char *h = base_ + l.buckets_at + b * kBlock;
      Put32(h + kOffBucketCount, kRowsUsed);
      Put32(h + 60, 0x4B424B54);
    }
    for (uint64_t s = 0; s < l.records; ++s)
      EncodeRecord(base_ + l.records_at + s * kRecordSlot, s, 0, 0);
    if (::fdatasync(fd_) != 0) Die("fdatasync");
  }

 private:
  std::string path_;
  Layout layout_;
  int fd_ = -1;
  char *base_ = nullptr;
};

// ---- one measurement's writer

class Writer {
 public:
  Writer(const File &f, const Variant &v, Shape shape, uint32_t mark, uint64_t seed)
      : fd_(f.fd()), base_(f.base()), l_(f.layout()), v_(v), shape_(shape), mark_(mark),
        seed_(seed), written_((l_.records + 63) / 64, 0) {
    payload_.resize(4096);
    record_.resize(kJournalHead + 4096);
    std::memcpy(header_, base_, kHeaderFixed);
    epoch_ = Get32(header_ + kOffEpoch);
  }

  void Change(uint64_t i) {
    const uint64_t h = Mix(seed_ ^ Mix(i));
    const uint64_t slot = h % l_.records;
    const uint64_t hash = Mix(slot);
    // Reads: directory entry, home row, bucket head, the record's key.
    const uint64_t entry = hash % l_.dir_entries;
    const uint64_t bucket = Get32(base_ + l_.dir_at + 4 * entry);
    const uint32_t home = static_cast<uint32_t>((hash >> 32) % kBucketRows);
    const uint64_t row_at = bucket + kBucketHead + uint64_t{kRowSize} * home;
    sink_ += Get64(base_ + row_at);
    const uint64_t record_at = l_.records_at + slot * kRecordSlot;
    if (Get64(base_ + record_at + 2) != hash) Fail("a record's key is not its slot's");

    // A checkpoint first when the record would not fit in the rest of the
    // ring, so that the header's after-image carries the new epoch.
    const uint32_t payload = shape_ == Shape::kChange
                                 ? 4 * kEntryHead + kRecordBytes + kRowSize + kBucketHead + kHeaderFixed
                                 : kEntryHead + kRecordBytes;
    if (head_ + ((kJournalHead + payload + 7) & ~7u) > kRing) Checkpoint();

    // The change's after-images, as journal entries.
    used_ = 0;
    EncodeRecord(Entry(record_at, kRecordBytes), slot, mark_, i);
    if (shape_ == Shape::kChange) {
      char *row = Entry(row_at, kRowSize);
      Put32(row, static_cast<uint32_t>(hash));
      Put32(row + 4, static_cast<uint32_t>(record_at));
      char *head = Entry(bucket, kBucketHead);
      std::memcpy(head, base_ + bucket, kBucketHead);
      Put32(head + kOffBucketCount, Get32(head + kOffBucketCount) + 1);
      Put64(header_ + kOffRecordCount, Get64(header_ + kOffRecordCount) + 1);
      std::memcpy(Entry(0, kHeaderFixed), header_, kHeaderFixed);
    }
    Seal();
    // In place, in the record's order.
    for (uint32_t at = 0; at < used_;) {
      const uint32_t off = Get32(payload_.data() + at), n = Get32(payload_.data() + at + 4);
      Store(KindOf(off), off, payload_.data() + at + kEntryHead, n);
      at += kEntryHead + n;
    }
    written_[slot / 64] |= uint64_t{1} << (slot % 64);
  }

  // Every record carries this measurement's mark exactly where it was
  // written, every record is whole, and so is the last journal record.
  void Check() const {
    for (uint64_t s = 0; s < l_.records; ++s) {
      uint32_t mark = 0;
      if (!RecordIsWhole(base_ + l_.records_at + s * kRecordSlot, s, &mark))
        Fail("a record is not whole");
      const bool written = (written_[s / 64] >> (s % 64)) & 1;
      if (written != (mark == mark_)) Fail("a record does not carry the last write of its slot");
    }
    const char *r = base_ + l_.ring_at + last_;
    const uint32_t n = Get32(r + 4);
    if (Get32(r) != kJournalMagic || n + kJournalHead > kRing ||
        Get64(r + 16) != Checksum(r + kJournalHead, n, Get64(r + 8) ^ epoch_))
      Fail("the last journal record is not whole");
    if (shape_ == Shape::kChange && std::memcmp(base_, header_, kHeaderFixed) != 0)
      Fail("the header is not the last one written");
  }

  uint64_t sink() const { return sink_; }
  uint64_t checkpoints() const { return checkpoints_; }

 private:
  Kind KindOf(uint64_t off) const {
    if (off < l_.ring_at) return kHeaderWrite;
    if (off < l_.records_at) return kBucketWrite;
    return kRecordWrite;
  }

  char *Entry(uint64_t offset, uint32_t n) {
    char *p = payload_.data() + used_;
    Put32(p, static_cast<uint32_t>(offset));
    Put32(p + 4, n);
    used_ += kEntryHead + n;
    return p + kEntryHead;
  }

  void Store(Kind k, uint64_t offset, const char *bytes, uint32_t n) {
    switch (v_.path[k]) {
      case Path::kPopulate:
        PopulateWrite(base_, offset, n);
        [[fallthrough]];
      case Path::kMap:
        std::memcpy(base_ + offset, bytes, n);
        break;
      case Path::kPwrite:
        PwriteAll(fd_, bytes, n, offset);
        break;
    }
  }

  // The next epoch, written into the header in place; the ring starts
  // again from its start.
  void Checkpoint() {
    ++epoch_;
    Put32(header_ + kOffEpoch, epoch_);
    Store(kHeaderWrite, kOffEpoch, header_ + kOffEpoch, 4);
    head_ = 0;
    ++checkpoints_;
  }

  // The journal record at the ring's head.
  void Seal() {
    const uint32_t span = (kJournalHead + used_ + 7) & ~7u;
    if (head_ + span > kRing) Fail("a journal record does not fit the ring");
    ++sequence_;
    const uint64_t at = l_.ring_at + head_;
    const uint64_t sum = Checksum(payload_.data(), used_, sequence_ ^ epoch_);
    switch (v_.path[kRingWrite]) {
      case Path::kPopulate:
        PopulateWrite(base_, at, kJournalHead + used_);
        [[fallthrough]];
      case Path::kMap: {
        // As the engine: the payload, the head's fields, the magic last.
        char *r = base_ + at;
        std::memcpy(r + kJournalHead, payload_.data(), used_);
        Put32(r + 4, used_);
        Put64(r + 8, sequence_);
        Put64(r + 16, sum);
        Put32(r, kJournalMagic);
        break;
      }
      case Path::kPwrite: {
        // One call: a torn record fails its checksum, as a cut one does.
        char *r = record_.data();
        Put32(r, kJournalMagic);
        Put32(r + 4, used_);
        Put64(r + 8, sequence_);
        Put64(r + 16, sum);
        std::memcpy(r + kJournalHead, payload_.data(), used_);
        PwriteAll(fd_, r, kJournalHead + used_, at);
        break;
      }
    }
    last_ = head_;
    head_ += span;
  }

  int fd_;
  char *base_;
  const Layout &l_;
  const Variant &v_;
  Shape shape_;
  uint32_t mark_;
  uint64_t seed_;
  std::vector<uint64_t> written_;  // a bit per slot written by this measurement
  std::vector<char> payload_;
  std::vector<char> record_;
  uint32_t used_ = 0;
  char header_[kHeaderFixed];  // the header's fixed fields as last written
  uint32_t epoch_ = 0;
  uint64_t sequence_ = 0;
  uint32_t head_ = 0;  // next record's place in the ring
  uint32_t last_ = 0;  // last record's
  uint64_t checkpoints_ = 0;
  uint64_t sink_ = 0;
};

// ---- the write-back loop

std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

class WriteBack {
 public:
  WriteBack(Pressure p, int fd, int cpu) : pressure_(p), fd_(fd) {
    if (p == Pressure::kNone) return;
    thread_ = std::thread([this, cpu] {
      PinTo(cpu);
      while (!stop_.load(std::memory_order_relaxed)) {
        if (pressure_ == Pressure::kSync) {
          ::sync();
        } else if (::sync_file_range(fd_, 0, 0,
                                     SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                         SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
          Die("sync_file_range");
        }
        passes_.fetch_add(1, std::memory_order_release);
      }
    });
  }
  ~WriteBack() { Stop(); }
  WriteBack(const WriteBack &) = delete;
  WriteBack &operator=(const WriteBack &) = delete;

  // Waits until the loop has made `n` passes.
  void WaitFor(uint64_t n) const {
    while (pressure_ != Pressure::kNone && passes_.load(std::memory_order_acquire) < n)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  uint64_t passes() const { return passes_.load(std::memory_order_acquire); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  Pressure pressure_;
  int fd_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> passes_{0};
};

// ---- measuring

using Clock = std::chrono::steady_clock;

struct Usage {
  double user = 0, system = 0;  // seconds
  long minflt = 0, majflt = 0, nvcsw = 0, nivcsw = 0;
};

Usage ThreadUsage() {
  struct rusage ru;
  if (::getrusage(RUSAGE_THREAD, &ru) != 0) Die("getrusage");
  Usage u;
  u.user = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6;
  u.system = ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  u.minflt = ru.ru_minflt;
  u.majflt = ru.ru_majflt;
  u.nvcsw = ru.ru_nvcsw;
  u.nivcsw = ru.ru_nivcsw;
  return u;
}

struct Result {
  int round;
  Shape shape;
  Pressure pressure;
  const Variant *variant;
  double ns;         // per change
  double user, sys;  // shares of the wall time
  double faults;     // minor faults per change
  double majfaults;  // major faults per change
  double csw;        // context switches (voluntary + not) per change
  uint64_t passes;   // write-back passes during the timed part
  uint64_t checkpoints;
};

Result Measure(File &file, const Variant &v, Shape shape, Pressure pressure, uint64_t changes,
               uint32_t mark, uint64_t seed, int writeback_cpu) {
  // Every page dirty and writable, as the inserts before a replace leave it.
  PopulateWrite(file.base(), 0, file.layout().size);
  Writer writer(file, v, shape, mark, seed);
  WriteBack wb(pressure, file.fd(), writeback_cpu);
  wb.WaitFor(1);  // the whole file written back once: the steady state
  const uint64_t passes0 = wb.passes();
  const Usage u0 = ThreadUsage();
  const auto t0 = Clock::now();
  for (uint64_t i = 0; i < changes; ++i) writer.Change(i);
  const auto t1 = Clock::now();
  const Usage u1 = ThreadUsage();
  const uint64_t passes = wb.passes() - passes0;
  wb.Stop();
  writer.Check();
  if (writer.sink() == 42) std::printf(" ");  // keeps the reads
  const double wall = std::chrono::duration<double>(t1 - t0).count();
  Result r{};
  r.shape = shape;
  r.pressure = pressure;
  r.variant = &v;
  r.ns = wall * 1e9 / changes;
  r.user = (u1.user - u0.user) / wall;
  r.sys = (u1.system - u0.system) / wall;
  r.faults = double(u1.minflt - u0.minflt) / changes;
  r.majfaults = double(u1.majflt - u0.majflt) / changes;
  r.csw = double((u1.nvcsw - u0.nvcsw) + (u1.nivcsw - u0.nivcsw)) / changes;
  r.passes = passes;
  r.checkpoints = writer.checkpoints();
  return r;
}

// ---- the cost of one write to one page, by the page's state

struct ProbeResult {
  const char *what;
  double ns;      // per page
  double faults;  // per page
  double sys;     // system time per page, ns
};

ProbeResult ProbeOne(File &file, const char *what, uint64_t pages, bool clean_first, int how) {
  const Layout &l = file.layout();
  char *base = file.base();
  // Distinct record pages, one write of a record's 118 bytes each, spread
  // over the file so that neighbours do not share a large folio.
  const uint64_t record_pages = l.records * kRecordSlot / kPage;
  const uint64_t step = std::max<uint64_t>(1, record_pages / pages);
  PopulateWrite(base, 0, l.size);
  if (clean_first && ::sync_file_range(file.fd(), 0, 0,
                                       SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                           SYNC_FILE_RANGE_WAIT_AFTER) != 0)
    Die("sync_file_range");
  char rec[kRecordBytes];
  const Usage u0 = ThreadUsage();
  const auto t0 = Clock::now();
  uint64_t n = 0;
  for (uint64_t p = 0; p < record_pages && n < pages; p += step, ++n) {
    const uint64_t slot = p * (kPage / kRecordSlot);
    const uint64_t at = l.records_at + slot * kRecordSlot;
    EncodeRecord(rec, slot, 0, n);
    if (how == 0) {
      std::memcpy(base + at, rec, kRecordBytes);
    } else if (how == 1) {
      PwriteAll(file.fd(), rec, kRecordBytes, at);
    } else {
      PopulateWrite(base, at, kRecordBytes);
      std::memcpy(base + at, rec, kRecordBytes);
    }
  }
  const auto t1 = Clock::now();
  const Usage u1 = ThreadUsage();
  return ProbeResult{what, std::chrono::duration<double, std::nano>(t1 - t0).count() / n,
                     double(u1.minflt - u0.minflt) / n, (u1.system - u0.system) * 1e9 / n};
}

void Probe(File &file, int rounds) {
  struct Case {
    const char *what;
    bool clean;
    int how;
  };
  const Case cases[] = {
      {"store, page dirty", false, 0},
      {"store, page written back", true, 0},
      {"pwrite, page dirty", false, 1},
      {"pwrite, page written back", true, 1},
      {"populate + store, page dirty", false, 2},
      {"populate + store, page written back", true, 2},
  };
  constexpr uint64_t kPages = 100000;
  std::printf("\nOne write of 118 bytes to each of %llu distinct record pages, by the page's state"
              " (best of %d; range):\n\n",
              static_cast<unsigned long long>(kPages), rounds);
  std::printf("| write | ns per page | minor faults per page | system ns per page |\n");
  std::printf("|---|---:|---:|---:|\n");
  std::vector<std::vector<ProbeResult>> all(std::size(cases));
  for (int r = 0; r < rounds; ++r)
    for (size_t c = 0; c < std::size(cases); ++c)
      all[c].push_back(ProbeOne(file, cases[c].what, kPages, cases[c].clean, cases[c].how));
  for (auto &v : all) {
    std::sort(v.begin(), v.end(), [](auto &a, auto &b) { return a.ns < b.ns; });
    std::printf("| %s | %.0f (%.0f-%.0f) | %.2f | %.0f |\n", v[0].what, v[0].ns, v[0].ns,
                v.back().ns, v[0].faults, v[0].sys);
  }
  std::fflush(stdout);
}

// ---- the summary

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void Summary(const std::vector<Result> &all, const std::vector<Shape> &shapes,
             const std::vector<Pressure> &pressures, const std::vector<const Variant *> &variants) {
  for (Shape s : shapes) {
    std::printf("\nShape \"%s\": ns per change, median of the rounds (range); system time share;"
                " minor faults per change; x the mapping's ns under the same pressure\n\n",
                ShapeName(s));
    std::printf("| variant |");
    for (Pressure p : pressures) std::printf(" %s: ns | sys | faults | x map |", PressureName(p));
    std::printf("\n|---|");
    for (size_t i = 0; i < pressures.size(); ++i) std::printf("---:|---:|---:|---:|");
    std::printf("\n");
    for (const Variant *v : variants) {
      std::printf("| %s |", v->name);
      for (Pressure p : pressures) {
        std::vector<double> ns, sys, faults, map_ns;
        for (const Result &r : all) {
          if (r.shape != s || r.pressure != p) continue;
          if (r.variant == v) ns.push_back(r.ns), sys.push_back(r.sys), faults.push_back(r.faults);
          if (std::strcmp(r.variant->name, "map") == 0) map_ns.push_back(r.ns);
        }
        if (ns.empty()) {
          std::printf(" - | - | - | - |");
          continue;
        }
        const double lo = *std::min_element(ns.begin(), ns.end());
        const double hi = *std::max_element(ns.begin(), ns.end());
        std::printf(" %.0f (%.0f-%.0f) | %.0f%% | %.3f |", Median(ns), lo, hi, 100 * Median(sys),
                    Median(faults));
        if (map_ns.empty())
          std::printf(" - |");
        else
          std::printf(" %.2f |", Median(ns) / Median(map_ns));
      }
      std::printf("\n");
    }
  }
}

void WriteJson(const char *path, const std::vector<Result> &all, uint64_t records,
               uint64_t changes, uint64_t size) {
  FILE *f = std::fopen(path, "w");
  if (f == nullptr) Die(path);
  std::fprintf(f, "{\"records\": %llu, \"changes\": %llu, \"file_bytes\": %llu, \"runs\": [\n",
               static_cast<unsigned long long>(records), static_cast<unsigned long long>(changes),
               static_cast<unsigned long long>(size));
  for (size_t i = 0; i < all.size(); ++i) {
    const Result &r = all[i];
    std::fprintf(f,
                 "  {\"round\": %d, \"shape\": \"%s\", \"pressure\": \"%s\", \"variant\": \"%s\", "
                 "\"ns_per_change\": %.1f, \"user_share\": %.4f, \"sys_share\": %.4f, "
                 "\"minor_faults_per_change\": %.4f, \"major_faults_per_change\": %.4f, "
                 "\"switches_per_change\": %.4f, \"writeback_passes\": %llu, "
                 "\"checkpoints\": %llu}%s\n",
                 r.round, ShapeName(r.shape), PressureName(r.pressure), r.variant->name, r.ns,
                 r.user, r.sys, r.faults, r.majfaults, r.csw,
                 static_cast<unsigned long long>(r.passes),
                 static_cast<unsigned long long>(r.checkpoints), i + 1 < all.size() ? "," : "");
  }
  std::fprintf(f, "]}\n");
  std::fclose(f);
}

std::vector<std::string> Split(const char *s) {
  std::vector<std::string> out;
  std::string cur;
  for (; *s != '\0'; ++s) {
    if (*s == ',') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += *s;
    }
  }
  out.push_back(cur);
  return out;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: kesh_writeback [--records N] [--changes C] [--rounds R] [--variants a,b]\n"
               "         [--pressure none,range,sync] [--shapes change,replace] [--dir D]\n"
               "         [--json FILE] [--seed S] [--no-probe]\n"
               "variants:");
  for (const Variant &v : kVariants) std::fprintf(stderr, "\n  %-14s %s", v.name, v.what);
  std::fprintf(stderr, "\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t records = 10'000'000, changes = 3'000'000, seed = 20261222;
  int rounds = 3;
  bool probe = true;
  std::string dir = ".";
  const char *json = nullptr;
  std::vector<const Variant *> variants;
  for (const Variant &v : kVariants) variants.push_back(&v);
  std::vector<Pressure> pressures = {Pressure::kNone, Pressure::kRange};
  std::vector<Shape> shapes = {Shape::kChange, Shape::kReplace};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--no-probe") {
      probe = false;
      continue;
    }
    if (next == nullptr) Usage();
    ++i;
    if (a == "--records") {
      records = std::strtoull(next, nullptr, 10);
    } else if (a == "--changes") {
      changes = std::strtoull(next, nullptr, 10);
    } else if (a == "--rounds") {
      rounds = std::atoi(next);
    } else if (a == "--seed") {
      seed = std::strtoull(next, nullptr, 10);
    } else if (a == "--dir") {
      dir = next;
    } else if (a == "--json") {
      json = next;
    } else if (a == "--variants") {
      variants.clear();
      for (const std::string &n : Split(next)) {
        const Variant *v = FindVariant(n);
        if (v == nullptr) Usage();
        variants.push_back(v);
      }
    } else if (a == "--pressure") {
      pressures.clear();
      for (const std::string &n : Split(next)) {
        if (n == "none") pressures.push_back(Pressure::kNone);
        else if (n == "range") pressures.push_back(Pressure::kRange);
        else if (n == "sync") pressures.push_back(Pressure::kSync);
        else Usage();
      }
    } else if (a == "--shapes") {
      shapes.clear();
      for (const std::string &n : Split(next)) {
        if (n == "change") shapes.push_back(Shape::kChange);
        else if (n == "replace") shapes.push_back(Shape::kReplace);
        else Usage();
      }
    } else {
      Usage();
    }
  }
  if (records < 1000 || changes == 0 || rounds < 1) Usage();

  const std::vector<int> cpus = AllowedCpus();
  if (cpus.empty()) Fail("no CPU to run on");
  PinTo(cpus.front());
  const int writeback_cpu = cpus.back();
  if (cpus.size() < 2) std::printf("note: one CPU: the write-back loop shares the writer's\n");

  const Layout layout = MakeLayout(records);
  std::printf("kesh_writeback: %llu records, %llu buckets, file %.2f GiB; %llu changes a"
              " measurement, %d round(s); writer on CPU %d, write-back loop on CPU %d\n",
              static_cast<unsigned long long>(records),
              static_cast<unsigned long long>(layout.buckets), layout.size / 1073741824.0,
              static_cast<unsigned long long>(changes), rounds, cpus.front(), writeback_cpu);
  File file(dir + "/writeback.kwb", layout);
  auto t = Clock::now();
  file.Fill();
  std::printf("laid out and written back in %.1f s\n",
              std::chrono::duration<double>(Clock::now() - t).count());
  std::fflush(stdout);
  if (probe) Probe(file, 3);

  std::printf("\n| round | shape | pressure | variant | ns/change | user | sys | faults/change |"
              " switches/change | write-back passes | checkpoints |\n");
  std::printf("|---:|---|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
  std::fflush(stdout);
  std::vector<Result> all;
  uint32_t mark = 1;
  for (int r = 0; r < rounds; ++r) {
    for (Shape s : shapes) {
      for (Pressure p : pressures) {
        for (size_t k = 0; k < variants.size(); ++k) {
          // Rotated every round, so that no variant always runs first.
          const Variant &v = *variants[(k + r) % variants.size()];
          Result res = Measure(file, v, s, p, changes, mark++, seed + r, writeback_cpu);
          res.round = r + 1;
          all.push_back(res);
          std::printf("| %d | %s | %s | %s | %.0f | %.0f%% | %.0f%% | %.3f | %.3f | %llu | %llu |\n",
                      res.round, ShapeName(s), PressureName(p), v.name, res.ns, 100 * res.user,
                      100 * res.sys, res.faults, res.csw,
                      static_cast<unsigned long long>(res.passes),
                      static_cast<unsigned long long>(res.checkpoints));
          std::fflush(stdout);
        }
      }
    }
  }
  Summary(all, shapes, pressures, variants);
  if (json != nullptr) WriteJson(json, all, records, changes, layout.size);
  return 0;
}
