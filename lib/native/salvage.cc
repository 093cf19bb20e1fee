#include "native/salvage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/coding.h"
#include "common/mapping.h"
#include "native/database.h"
#include "native/extent.h"
#include "native/header.h"
#include "native/journal.h"
#include "native/record.h"
#include "native/shared_area.h"

namespace kesh::examine {

using native::Database;
using native::DecodeExtentWord;
using native::DecodeRecord;
using native::ExtentHead;
using native::ExtentKind;
using native::Header;
using native::RecordRef;

// What a scan reads: the bytes [0, size) at base, laid out as header says
// (its next block is where the scan ends).
struct SalvageSource::Impl {
  std::unique_ptr<Database> db;  // when the file opened as a database
  int fd = -1;                   // otherwise, the file read as it lies
  Mapping view;
  const char *base = nullptr;
  uint64_t size = 0;
  Header header;
  bool opened = false;
  std::string layout;
  int64_t header_count = -1;
  uint64_t device = 0, inode = 0;
  ~Impl() {
    view.Unmap();
    if (fd >= 0) ::close(fd);
  }
};

SalvageSource::SalvageSource() : impl_(new Impl) {}
SalvageSource::~SalvageSource() = default;

namespace {

// The layout a new file of this block size gets (layout.cc): where the
// journal and the data area begin.
void DefaultLayout(uint32_t block_size, uint32_t unit_shift, Header *h) {
  h->block_size = block_size;
  h->unit_shift = unit_shift;
  h->bucket_size = static_cast<uint32_t>(h->UnitsFor(block_size));
  h->journal = static_cast<uint32_t>(h->UnitsFor(block_size + native::SharedAreaSpan(block_size)));
  h->journal_slot =
      static_cast<uint32_t>(h->UnitsFor(native::JournalSlotFor(block_size, h->bucket_bytes())));
}

// How many extents in a row decode from the data area's start under a
// layout, up to `enough`: how a layout is told right when the header
// cannot say.
uint32_t ChainLength(const char *base, const Header &h, uint32_t enough) {
  uint64_t u = h.data_start();
  uint32_t n = 0;
  while (n < enough && u < h.next_block) {
    const ExtentHead e = DecodeExtentWord(DecodeU32(base + h.Bytes(u)));
    if (e.kind == ExtentKind::kNone || e.units == 0 || e.units > h.next_block - u) break;
    RecordRef r;
    if ((e.kind == ExtentKind::kRecord || e.kind == ExtentKind::kMoved) &&
        !DecodeRecord(base, h, u, nullptr, &r).ok())
      break;
    ++n;
    u += e.units;
  }
  return n;
}

// The layout of a file that does not open: from the first line of its
// header when that holds together; else the block size and unit under
// which the most extents decode in a row from the data area's start.
void GuessLayout(const char *base, uint64_t size, SalvageSource::Impl *s) {
  Header h;
  if (size >= native::kHeaderEnd) native::DecodeHeader(base, &h);
  auto end_of = [&](Header *layout) {
    const uint64_t file_units = size >> layout->unit_shift;
    // next block when the header's is plausible, else the end of the file
    // (space past next block is zeros or unused tail).
    layout->next_block =
        static_cast<uint32_t>(std::min<uint64_t>(file_units, native::kUnitLimit - 1));
    if (h.next_block > layout->data_start() && h.next_block <= file_units &&
        h.unit_shift == layout->unit_shift)
      layout->next_block = h.next_block;
  };
  const bool root_plausible =
      size >= native::kHeaderEnd && native::IsValidBlockSize(h.block_size) &&
      h.unit_shift >= native::kMinUnitShift && h.unit_shift <= native::kMaxUnitShift &&
      (uint64_t{1} << h.unit_shift) <= h.block_size;
  if (size >= native::kHeaderEnd && h.magic == native::kMagic &&
      h.version == native::kFormatVersion)
    s->header_count = h.record_count;
  if (root_plausible) {
    Header layout;
    DefaultLayout(h.block_size, h.unit_shift, &layout);
    // The header's own bucket size, which sets the journal's slots, when
    // the journal place it gives is the header's.
    Header own = layout;
    own.bucket_size = h.bucket_size;
    if (h.bucket_size > 0 && own.bucket_bytes() >= h.block_size &&
        own.bucket_bytes() <= (uint64_t{1} << 20)) {
      own.journal_slot = static_cast<uint32_t>(
          own.UnitsFor(native::JournalSlotFor(h.block_size, own.bucket_bytes())));
      if (h.journal == own.journal && h.journal_slot == own.journal_slot) layout = own;
    }
    end_of(&layout);
    if (ChainLength(base, layout, 1) == 1) {
      s->header = layout;
      s->layout = "the header's first line";
      return;
    }
  }
  // The longest chain wins; of equal ones, the one that starts first (a
  // later start may be a boundary inside the right layout's data area).
  Header best;
  DefaultLayout(native::kDefaultBlockSize, native::kDefaultUnitShift, &best);
  end_of(&best);
  uint32_t best_length = ChainLength(base, best, 64);
  for (uint32_t block = native::kMinBlockSize; block <= native::kMaxBlockSize; block *= 2)
    for (uint32_t shift = native::kMinUnitShift; shift <= native::kMaxUnitShift; ++shift) {
      if ((uint32_t{1} << shift) > block) continue;
      Header trial;
      DefaultLayout(block, shift, &trial);
      end_of(&trial);
      if (trial.Bytes(trial.data_start()) >= size) continue;
      const uint32_t length = ChainLength(base, trial, 64);
      if (length > best_length ||
          (length == best_length && length > 0 &&
           trial.Bytes(trial.data_start()) < best.Bytes(best.data_start()))) {
        best = trial;
        best_length = length;
      }
    }
  s->header = best;
  s->layout = "a trial of every block size and unit (the header is unreadable): " +
              std::to_string(best.block_size) + " and " + std::to_string(best.unit());
}

// Whether an extent that decodes cleanly starts at unit u: the places a
// scan that lost its way may start again.
bool WholeExtentAt(const char *base, const Header &h, uint64_t u) {
  const ExtentHead e = DecodeExtentWord(DecodeU32(base + h.Bytes(u)));
  if (e.kind == ExtentKind::kNone || e.units == 0 || e.units > h.next_block - u) return false;
  RecordRef r;
  switch (e.kind) {
    case ExtentKind::kRecord:
    case ExtentKind::kMoved:
      return DecodeRecord(base, h, u, nullptr, &r).ok();
    case ExtentKind::kForward:
      return native::DecodeForwarded(base, h, u, nullptr, &r).ok();
    case ExtentKind::kFree:
      return h.Bytes(e.units) >= 12 &&
             (DecodeU32(base + h.Bytes(u + e.units) - native::kFreeTagSize) == e.units);
    case ExtentKind::kBucket:
      return e.units == h.bucket_size;
    default:
      return false;  // directory and journal extents are met only on the chain
  }
}

// A record whose extent word is damaged but whose sizes, read as a record's
// or a moved record's, make it exactly `units` long.
bool RecordWithDamagedWord(const char *base, const Header &h, uint64_t u, uint64_t units,
                           std::string *copy, RecordRef *r) {
  for (bool moved : {false, true}) {
    copy->assign(base + h.Bytes(u), h.Bytes(units));
    const uint32_t word = native::ExtentWord(moved ? ExtentKind::kMoved : ExtentKind::kRecord,
                                             static_cast<uint32_t>(units), false);
    EncodeU32(copy->data(), word);
    // Decode the patched copy as if it lay at unit u of a file that ends
    // with it.
    Header alone = h;
    const char *fake_base = copy->data() - h.Bytes(u);
    alone.next_block = static_cast<uint32_t>(u + units);
    if (DecodeRecord(fake_base, alone, u, nullptr, r).ok() &&
        h.UnitsFor(native::RecordBytes(r->key_size, r->data_size, moved)) == units)
      return true;
  }
  return false;
}

}  // namespace

Status OpenSalvageSource(const std::string &path, std::unique_ptr<SalvageSource> *out) {
  std::unique_ptr<SalvageSource> source(new SalvageSource());
  SalvageSource::Impl &s = *source->impl_;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Status::FromErrno(errno);
  if (!S_ISREG(st.st_mode)) return Status(KESH_ERR_NOT_REGULAR);
  s.device = st.st_dev;
  s.inode = st.st_ino;

  native::OpenOptions options;
  options.kind = native::OpenOptions::Kind::kRead;
  DamageRecord found;
  Status st_open = Database::Open(path, options, &s.db, &found);
  if (st_open.ok()) {
    s.opened = true;
    s.base = s.db->base();
    s.size = s.db->mapped_limit();
    s.header = s.db->header();
    s.layout = "the header (the file opens; its journal applied)";
    s.header_count = s.header.record_count;
    *out = std::move(source);
    return Status::Ok();
  }
  // A writer's file, another version, or no file at all is not salvaged.
  const int code = st_open.code();
  if (code != KESH_ERR_DAMAGED && code != KESH_ERR_NOT_KESH) return st_open;

  s.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (s.fd < 0) return Status::FromErrno(errno);
  struct stat now;
  if (::fstat(s.fd, &now) != 0) return Status::FromErrno(errno);
  if (!S_ISREG(now.st_mode)) return Status(KESH_ERR_NOT_REGULAR);
  s.device = now.st_dev;
  s.inode = now.st_ino;
  s.size = static_cast<uint64_t>(now.st_size);
  if (s.size > 0) KESH_RETURN_IF_ERROR(s.view.Cover(s.fd, s.size, 0, Mapping::Access::kNormal));
  s.base = s.view.data();
  GuessLayout(s.base, s.size, &s);
  *out = std::move(source);
  return Status::Ok();
}

void SourceIdentity(const SalvageSource &source, uint64_t *device, uint64_t *inode) {
  *device = source.impl().device;
  *inode = source.impl().inode;
}

uint64_t ScanEnd(const SalvageSource &source) {
  const SalvageSource::Impl &s = source.impl();
  return s.header.Bytes(std::min<uint64_t>(s.header.next_block, s.size >> s.header.unit_shift));
}

Status Salvage(const SalvageSource &source, const SalvagedRecord &fn, SalvageReport *report) {
  const SalvageSource::Impl &s = source.impl();
  *report = SalvageReport();
  report->opened = s.opened;
  report->layout = s.layout;
  report->header_count = s.header_count;
  const Header &h = s.header;
  const char *base = s.base;
  const uint64_t end = std::min<uint64_t>(h.next_block, s.size >> h.unit_shift);
  uint64_t u = h.data_start();
  if (base == nullptr || u >= end) return Status::Ok();
  report->scanned_bytes = h.Bytes(end - u);

  bool resynced = false;  // past a lost stretch: records may be deleted ones
  std::string patched;
  auto give = [&](const RecordRef &r) {
    ++report->records;
    if (resynced) ++report->after_resync;
    if (!fn(std::string_view(r.key, r.key_size), std::string_view(r.data, r.data_size),
            h.Bytes(r.unit))) {
      report->stopped = true;
      return false;
    }
    return true;
  };
  auto lose = [&](uint64_t from, uint64_t to, const char *why) {
    ++report->lost_count;
    report->lost_bytes += h.Bytes(to - from);
    if (report->lost.size() < kMaxStretches)
      report->lost.push_back(LostStretch{h.Bytes(from), h.Bytes(to - from), why});
  };

  while (u < end) {
    const ExtentHead e = DecodeExtentWord(DecodeU32(base + h.Bytes(u)));
    const char *why = nullptr;
    if (e.kind == ExtentKind::kNone || e.units == 0 || e.units > end - u) {
      why = "extent word unreadable";
    } else if (e.kind == ExtentKind::kRecord || e.kind == ExtentKind::kMoved) {
      RecordRef r;
      DamageRecord d;
      if (DecodeRecord(base, h, u, &d, &r).ok()) {
        if (!give(r)) return Status::Ok();
        u += e.units;
        continue;
      }
      why = "record unreadable";
    } else if (e.kind == ExtentKind::kFree &&
               !(h.Bytes(e.units) >= 12 &&
                 DecodeU32(base + h.Bytes(u + e.units) - native::kFreeTagSize) == e.units)) {
      why = "free extent whose length and boundary tag disagree";
    } else {
      // Forwards (their moved record is met where it lies), free space,
      // buckets, the directory and journal extents hold no record.
      u += e.units;
      continue;
    }
    // Lost: find the next place where a whole extent starts; zeros up to
    // the end (an unused tail) are not a loss.
    uint64_t next = u + 1;
    while (next < end && !WholeExtentAt(base, h, next)) ++next;
    bool zeros = true;
    for (uint64_t b = h.Bytes(u); zeros && b < h.Bytes(next); b += 4)
      zeros = DecodeU32(base + b) == 0;
    if (zeros && next == end) break;
    RecordRef r;
    if (RecordWithDamagedWord(base, h, u, next - u, &patched, &r)) {
      ++report->damaged_words;
      // Point into the source, not the patched copy.
      r.key = base + h.Bytes(u) + (r.key - patched.data());
      r.data = r.key + r.key_size;
      if (!give(r)) return Status::Ok();
    } else {
      lose(u, next, why);
      resynced = true;
    }
    u = next;
  }
  return Status::Ok();
}

}  // namespace kesh::examine
