#include "native/check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <set>

#include "common/coding.h"
#include "native/directory.h"
#include "native/hash.h"

namespace kesh::native {

namespace {

struct Extent {
  uint64_t address;
  uint64_t size;
  std::string what;
};

class Checker {
 public:
  Checker(const Database &db, std::vector<std::string> *problems)
      : db_(db), h_(db.header()), base_(db.base()), problems_(problems) {}

  bool Run() {
    extents_.push_back({0, h_.block_size, "header"});
    extents_.push_back({h_.journal, 2ull * h_.journal_slot, "journal"});
    extents_.push_back({h_.dir, h_.dir_size, "directory"});
    CheckDirectory();
    for (const AvailEntry &e : db_.avail()) AddFree(e, "header avail entry");
    CheckChain();
    CheckOverlaps();
    CheckJournal();
    if (rows_ != h_.record_count) Problem("record count %u but %llu rows are used", h_.record_count,
                                          static_cast<unsigned long long>(rows_));
    return problems_->size() == start_;
  }

 private:
  template <typename... Args>
  void Problem(const char *fmt, Args... args) {
    char line[256];
    std::snprintf(line, sizeof line, fmt, args...);
    problems_->push_back(line);
  }

  bool Inside(uint64_t a, uint64_t n) const {
    return a >= h_.data_start() && RangeInside(a, n, h_.next_block);
  }

  void AddFree(const AvailEntry &e, const char *what) {
    if (!Inside(e.address, e.size)) {
      Problem("%s (%u bytes at %u) outside the used file", what, e.size, e.address);
      return;
    }
    extents_.push_back({e.address, e.size, what});
  }

  void CheckDirectory() {
    const uint32_t n = h_.dir_entries();
    for (uint32_t i = 0; i < n;) {
      uint32_t a = DirEntry(base_, h_.dir, i);
      if (!Inside(a, h_.bucket_size)) {
        Problem("directory entry %u points outside the used file (%u)", i, a);
        ++i;
        continue;
      }
      const char *b = base_ + a;
      if (DecodeU32(b + kBOffTag) != kBucketTag) {
        Problem("directory entry %u does not point at a bucket (%u)", i, a);
        ++i;
        continue;
      }
      BucketHead bh;
      DecodeBucketHead(b, &bh);
      if (bh.bits > h_.dir_bits) {
        Problem("bucket at %u has bits %u above the directory's %u", a, bh.bits, h_.dir_bits);
        ++i;
        continue;
      }
      DirRun run = RunOf(i, bh.bits, h_.dir_bits);
      if (run.first != i) Problem("bucket at %u starts its run at entry %u, not %u", a, i, run.first);
      for (uint32_t j = i; j < run.first + run.count && j < n; ++j)
        if (DirEntry(base_, h_.dir, j) != a)
          Problem("directory entry %u breaks the run of the bucket at %u", j, a);
      if (!seen_.insert(a).second) Problem("bucket at %u is reached by two runs", a);
      else CheckBucket(a, bh, run);
      i = run.first + run.count > i ? run.first + run.count : i + 1;
    }
  }

  void CheckBucket(uint32_t a, const BucketHead &bh, DirRun run) {
    extents_.push_back({a, h_.bucket_size, "bucket"});
    const char *b = base_ + a;
    const uint32_t elems = h_.bucket_elems;
    uint32_t used = 0;
    std::vector<std::pair<uint32_t, uint32_t>> hashes;  // (hash value, row)
    for (uint32_t i = 0; i < elems; ++i) {
      Row r = ReadRow(b, i);
      if (r.empty()) continue;
      ++used;
      hashes.emplace_back(r.hash, i);
      RecordRef rec;
      if (!DecodeRecord(base_, r.address, h_.data_start(), h_.next_block, nullptr, &rec).ok()) {
        Problem("bucket at %u row %u: record at %u unreadable", a, i, r.address);
        continue;
      }
      extents_.push_back({r.address, rec.total, "record"});
      if (RowHash(rec.key, rec.key_size) != r.hash)
        Problem("bucket at %u row %u: stored hash does not match the key", a, i);
      uint32_t entry = DirIndex(r.hash, h_.dir_bits);
      if (entry < run.first || entry >= run.first + run.count)
        Problem("bucket at %u row %u: key belongs to directory entry %u", a, i, entry);
      for (uint32_t j = r.hash % elems; j != i; j = (j + 1) % elems)
        if (ReadRow(b, j).empty()) {
          Problem("bucket at %u row %u: unreachable from its home", a, i);
          break;
        }
    }
    // No key twice: rows of equal hash values must hold different keys.
    std::sort(hashes.begin(), hashes.end());
    for (size_t x = 1; x < hashes.size(); ++x) {
      if (hashes[x].first != hashes[x - 1].first) continue;
      for (size_t y = x; y-- > 0 && hashes[y].first == hashes[x].first;) {
        RecordRef ra, rb;
        if (DecodeRecord(base_, ReadRow(b, hashes[x].second).address, h_.data_start(), h_.next_block, nullptr, &ra).ok() &&
            DecodeRecord(base_, ReadRow(b, hashes[y].second).address, h_.data_start(), h_.next_block, nullptr, &rb).ok() &&
            ra.key_size == rb.key_size && std::memcmp(ra.key, rb.key, ra.key_size) == 0)
          Problem("bucket at %u rows %u and %u hold the same key", a, hashes[y].second, hashes[x].second);
      }
    }
    rows_ += used;
    if (used != bh.count) Problem("bucket at %u: count %u but %u rows used", a, bh.count, used);
    if (bh.avail_count > kBucketAvailSlots) Problem("bucket at %u: avail count %u", a, bh.avail_count);
    for (uint32_t i = 0; i < bh.avail_count && i < kBucketAvailSlots; ++i)
      AddFree(bh.avail[i], "bucket avail entry");
  }

  void CheckChain() {
    uint64_t steps = 0, bound = h_.next_block / h_.block_size + 1;
    for (uint32_t at = h_.avail_next; at != 0;) {
      if (++steps > bound || !Inside(at, h_.block_size)) {
        Problem("avail chain broken at %u", at);
        return;
      }
      extents_.push_back({at, h_.block_size, "avail block"});
      const char *b = base_ + at;
      const AvailBlockHead head = DecodeAvailBlockHead(b);
      if (head.tag != kAvailBlockTag || head.count > AvailBlockCapacity(h_.block_size)) {
        Problem("avail block at %u unreadable", at);
        return;
      }
      for (uint32_t i = 0; i < head.count; ++i)
        AddFree(DecodeAvailEntry(b + kAvailBlockHeader + kAvailEntrySize * i), "overflow avail entry");
      at = head.next;
    }
  }

  // The journal's records of the handle's epoch, checked as an open checks
  // them: a writer's open has begun a new epoch (so there are none), a
  // reader's has applied them to its own copy.
  void CheckJournal() {
    JournalScan scan;
    DamageRecord where;
    const uint64_t limit = std::min<uint64_t>(db_.file_size(), kMaxFileSize);
    if (!db_.journal().Scan(limit, &scan, &where).ok())
      Problem("journal: %s at %llu", where.what.c_str(), static_cast<unsigned long long>(where.offset));
  }

  void CheckOverlaps() {
    std::sort(extents_.begin(), extents_.end(),
              [](const Extent &x, const Extent &y) { return x.address < y.address; });
    for (size_t i = 1; i < extents_.size(); ++i) {
      const Extent &p = extents_[i - 1], &q = extents_[i];
      if (p.address + p.size > q.address)
        Problem("%s at %llu overlaps %s at %llu", p.what.c_str(),
                static_cast<unsigned long long>(p.address), q.what.c_str(),
                static_cast<unsigned long long>(q.address));
    }
  }

  const Database &db_;
  const Header &h_;
  const char *base_;
  std::vector<std::string> *problems_;
  size_t start_ = problems_->size();
  std::vector<Extent> extents_;
  std::set<uint32_t> seen_;
  uint64_t rows_ = 0;
};

}  // namespace

bool CheckStructure(const Database &db, std::vector<std::string> *problems) {
  return Checker(db, problems).Run();
}

}  // namespace kesh::native
