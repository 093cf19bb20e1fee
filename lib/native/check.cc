/*
 * Walks the data area once from its start to next block and sorts what it meets into maps by
 * extent kind, then holds the other structures against those maps. The bins tick off free extents,
 * and the directory leads to buckets, whose rows tick off records and add to the row total. What
 * is left unticked is reported as unreachable. The extent walk has to come first because it fills
 * the maps, and the record pass and row total depend on the directory pass. Findings go as text
 * lines into the caller's vector.
 */
#include "native/check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "common/coding.h"
#include "native/bucket.h"
#include "native/directory.h"
#include "native/extent.h"
#include "native/free_space.h"
#include "native/hash.h"
#include "native/record.h"

namespace kesh::native {

namespace {

using ull = unsigned long long;

// Serves one run: the maps, their flags and the row total build up and are not reset, so a second
// Run on the same object would report false duplicates.
class Checker {
 public:
  Checker(const Database &db, std::vector<std::string> *problems)
      : db_(db), h_(db.header()), base_(db.base()), problems_(problems) {}

  bool Run() {
    // False only when the walk hit a word it could not step over. Lesser findings in the walk are
    // noted and the later checks still run.
    if (!CheckExtents()) return false;  // nothing else can be trusted
    CheckBins();
    CheckDirectory();
    CheckRecords();
    CheckJournal();
    if (rows_ != h_.record_count)
      Problem("record count %u but %llu rows are used", h_.record_count, ull(rows_));
    // Compared with the size at construction, so lines the caller already had in the vector do not
    // count as failures.
    return problems_->size() == start_;
  }

 private:
  struct Free {
    uint32_t units, next, prev;
    // Set when a bin's chain reaches this extent; still false after the bins are walked, it means
    // the extent is lost to them.
    bool listed = false;
  };

  // Formats into a fixed buffer, so a line longer than 255 characters is cut. The arguments go
  // through varargs as they are, so each must match its specifier exactly; hence the ull casts for
  // 64-bit values.
  template <typename... Args>
  void Problem(const char *fmt, Args... args) {
    char line[256];
    std::snprintf(line, sizeof line, fmt, args...);
    problems_->push_back(line);
  }

  uint32_t Word(uint64_t unit) const { return DecodeU32(base_ + h_.Bytes(unit)); }

  // The data area, extent by extent: every word readable, the extents
  // tiling it up to next block, each "before me is free" bit true.
  bool CheckExtents() {
    uint64_t unit = h_.data_start();
    bool prev_free = false;
    uint32_t last = 0;
    while (unit < h_.next_block) {
      const ExtentHead e = DecodeExtentWord(Word(unit));
      // A length of 0 would keep the loop on the same unit, and one past next block would leave
      // the data area. With next block 100 and unit 90, a length of 10 passes and 11 stops the
      // walk.
      if (e.kind == ExtentKind::kNone || e.units == 0 || e.units > h_.next_block - unit) {
        Problem("extent at unit %llu unreadable (word %08x)", ull(unit), Word(unit));
        return false;
      }
      if (e.prev_free != prev_free)
        Problem("extent at unit %llu says the extent before it is %sfree", ull(unit),
                e.prev_free ? "" : "not ");
      const uint32_t u = static_cast<uint32_t>(unit);
      switch (e.kind) {
        case ExtentKind::kRecord: records_[u] = false; break;
        // Entered in both: like a plain record it must be named by a row, and it must also pair
        // with its forward.
        case ExtentKind::kMoved: records_[u] = false; moved_.insert(u); break;
        case ExtentKind::kForward: forwards_[u] = DecodeU32(base_ + h_.Bytes(unit) + kLinkOffset); break;
        case ExtentKind::kFree: {
          const char *p = base_ + h_.Bytes(unit);
          free_[u] = Free{e.units, DecodeU32(p + kFOffNext), DecodeU32(p + kFOffPrev)};
          // The tag is the last word of the extent, found by stepping back from its end, and
          // repeats the length stored at the front.
          if (DecodeU32(base_ + h_.Bytes(unit + e.units) - kFreeTagSize) != e.units)
            Problem("free extent at unit %u: boundary tag disagrees with its length", u);
          break;
        }
        case ExtentKind::kBucket: buckets_[u] = false; break;
        case ExtentKind::kDirectory: directories_.insert(u); break;
        default: Problem("extent at unit %u of a kind this version does not make", u); break;
      }
      prev_free = e.kind == ExtentKind::kFree;
      last = u;
      unit += e.units;
    }
    // A free extent ends at next block only as the header names it.
    if (prev_free != (h_.bins[kTailFree] != 0) || (prev_free && h_.bins[kTailFree] != last))
      Problem("the header names unit %u as the free extent at next block; the last extent is %sfree",
              h_.bins[kTailFree], prev_free ? "" : "not ");
    // The size test comes first because begin() of an empty set may not be dereferenced. The
    // length is read only once the header's unit is known to be an extent the walk met.
    if (directories_.size() != 1 || *directories_.begin() != h_.dir)
      Problem("the data area holds %zu directories; the header names unit %u", directories_.size(), h_.dir);
    else if (DecodeExtentWord(Word(h_.dir)).units != h_.dir_units())
      Problem("directory extent of the wrong length");
    return true;
  }

  void CheckBins() {
    uint64_t mask = 0;
    for (uint32_t k = 1; k < kBins; ++k) {
      uint32_t prev = 0;
      size_t steps = 0;
      for (uint32_t at = h_.bins[k]; at != 0;) {
        auto it = free_.find(at);
        if (it == free_.end()) {
          Problem("bin %u names unit %u, which is no free extent", k, at);
          break;
        }
        // The flag catches both a chain that loops and an extent shared by two bins; either way
        // this chain is left, so the walk ends.
        if (it->second.listed || ++steps > free_.size()) {
          Problem("bin %u lists the free extent at unit %u twice", k, at);
          break;
        }
        it->second.listed = true;
        // Set only once the chain reaches a real free extent, so a bin whose first link is bad
        // counts as unused in the mask comparison.
        mask |= uint64_t{1} << k;
        if (BinOf(it->second.units) != k)
          Problem("free extent at unit %u (%u units) in bin %u", at, it->second.units, k);
        // The first extent of a chain must have 0 as its prev link, the value that also ends a
        // chain.
        if (it->second.prev != prev) Problem("free extent at unit %u: its prev link is %u, not %u", at, it->second.prev, prev);
        prev = at;
        at = it->second.next;
      }
    }
    if (mask != h_.bin_mask) Problem("bin mask %llx, but the bins in use are %llx", ull(h_.bin_mask), ull(mask));
    for (const auto &[at, f] : free_)
      if (!f.listed) Problem("free extent at unit %u is in no bin", at);
  }

  void CheckDirectory() {
    const uint32_t n = h_.dir_entries();
    // Steps by whole runs, since several neighbouring entries can share one bucket; entries that
    // lead to no usable bucket are passed one at a time.
    for (uint32_t i = 0; i < n;) {
      const uint32_t a = DirEntry(base_, h_, i);
      auto it = buckets_.find(a);
      if (it == buckets_.end()) {
        Problem("directory entry %u does not point at a bucket (unit %u)", i, a);
        ++i;
        continue;
      }
      const char *b = base_ + h_.Bytes(a);
      if (DecodeU32(b + kBOffTag) != kBucketTag || DecodeExtentWord(DecodeU32(b)).units != h_.bucket_size) {
        Problem("bucket at unit %u: tag or length wrong", a);
        ++i;
        continue;
      }
      BucketHead bh;
      DecodeBucketHead(b, &bh);
      // Tested before RunOf, which is given both numbers to work out the run.
      if (bh.bits > h_.dir_bits) {
        Problem("bucket at unit %u has bits %u above the directory's %u", a, bh.bits, h_.dir_bits);
        ++i;
        continue;
      }
      const DirRun run = RunOf(i, bh.bits, h_.dir_bits);
      if (run.first != i) Problem("bucket at unit %u starts its run at entry %u, not %u", a, i, run.first);
      for (uint32_t j = i; j < run.first + run.count && j < n; ++j)
        if (DirEntry(base_, h_, j) != a)
          Problem("directory entry %u breaks the run of the bucket at unit %u", j, a);
      // A bucket met again is reported but not checked again; otherwise its rows would be counted
      // twice and its records reported as named by two rows.
      if (it->second) Problem("bucket at unit %u is reached by two runs", a);
      else CheckBucket(a, bh, run);
      it->second = true;
      // Always moves forward. At entry 4 with a run of 4 it goes on at 8; a bucket wrongly met at
      // entry 9 whose run is 4 to 7 gives 10.
      i = run.first + run.count > i ? run.first + run.count : i + 1;
    }
    for (const auto &[at, reached] : buckets_)
      if (!reached) Problem("bucket at unit %u is not reached from the directory", at);
  }

  void CheckBucket(uint32_t a, const BucketHead &bh, DirRun run) {
    const char *b = base_ + h_.Bytes(a);
    const uint32_t elems = h_.bucket_elems;
    uint32_t used = 0;
    std::vector<std::pair<uint32_t, uint32_t>> hashes;  // (hash value, row)
    for (uint32_t i = 0; i < elems; ++i) {
      const Row r = ReadRow(b, i);
      if (r.empty()) continue;
      ++used;
      // Added before the record is looked up, so rows with unreadable records are in the list too;
      // the key comparison below therefore decodes again and tests the result.
      hashes.emplace_back(r.hash, i);
      auto rec_it = records_.find(r.address);
      RecordRef rec;
      // The address must be one the extent walk saw as a record before anything there is decoded.
      // Forwards are not in this map, so a row naming one is reported here.
      if (rec_it == records_.end() || !DecodeRecord(base_, h_, r.address, nullptr, &rec).ok()) {
        Problem("bucket at unit %u row %u: record at unit %u unreadable", a, i, r.address);
        continue;
      }
      if (rec_it->second) Problem("record at unit %u is named by two rows", r.address);
      rec_it->second = true;
      if (RowHash(rec.key, rec.key_size) != r.hash)
        Problem("bucket at unit %u row %u: stored hash does not match the key", a, i);
      const uint32_t entry = DirIndex(r.hash, h_.dir_bits);
      if (entry < run.first || entry >= run.first + run.count)
        Problem("bucket at unit %u row %u: key belongs to directory entry %u", a, i, entry);
      // Follows the probe path from the row's home, wrapping at the end; an empty row on it would
      // cut this one off. With 8 rows, hash 14 has home 6, so a key in row 1 needs rows 6, 7 and 0
      // in use.
      for (uint32_t j = r.hash % elems; j != i; j = (j + 1) % elems)
        if (ReadRow(b, j).empty()) {
          Problem("bucket at unit %u row %u: unreachable from its home", a, i);
          break;
        }
    }
    // No key twice: rows of equal hash values must hold different keys.
    std::sort(hashes.begin(), hashes.end());
    for (size_t x = 1; x < hashes.size(); ++x) {
      if (hashes[x].first != hashes[x - 1].first) continue;
      // Sorting put equal hashes side by side, so going back until the hash changes compares each
      // pair once: for three equal ones, 1 with 0, then 2 with 1 and 2 with 0.
      for (size_t y = x; y-- > 0 && hashes[y].first == hashes[x].first;) {
        RecordRef ra, rb;
        if (DecodeRecord(base_, h_, ReadRow(b, hashes[x].second).address, nullptr, &ra).ok() &&
            DecodeRecord(base_, h_, ReadRow(b, hashes[y].second).address, nullptr, &rb).ok() &&
            ra.key_size == rb.key_size && std::memcmp(ra.key, rb.key, ra.key_size) == 0)
          Problem("bucket at unit %u rows %u and %u hold the same key", a, hashes[y].second,
                  hashes[x].second);
      }
    }
    rows_ += used;
    if (used != bh.count) Problem("bucket at unit %u: count %u but %u rows used", a, bh.count, used);
  }

  // Every record is named by a row; every moved record and its forward
  // name each other.
  void CheckRecords() {
    for (const auto &[at, named] : records_)
      if (!named) Problem("record at unit %u is named by no row", at);
    std::set<uint32_t> targeted;
    for (uint32_t m : moved_) {
      const uint32_t origin = DecodeU32(base_ + h_.Bytes(m) + kLinkOffset);
      auto f = forwards_.find(origin);
      // A forward holds one target, so if two moved records claim the same origin, at least one
      // fails here.
      if (f == forwards_.end() || f->second != m)
        Problem("moved record at unit %u: its origin %u is no forward to it", m, origin);
      else
        targeted.insert(origin);
    }
    for (const auto &[at, target] : forwards_)
      if (!targeted.count(at)) Problem("forward at unit %u names %u, no moved record of its own", at, target);
  }

  // The journal's records of the handle's epoch, checked as an open checks
  // them: a writer's open has begun a new epoch (so there are none), a
  // reader's has applied them to its own copy.
  void CheckJournal() {
    JournalScan scan;
    DamageRecord where;
    if (!db_.journal().Scan(db_.mapped_limit(), h_.applied_sequence, &scan, &where).ok())
      Problem("journal: %s at %llu", where.what.c_str(), ull(where.offset));
  }

  const Database &db_;
  const Header &h_;
  const char *base_;
  std::vector<std::string> *problems_;
  // Initialised from problems_, so it must stay declared after it: members are initialised in
  // declaration order.
  size_t start_ = problems_->size();
  std::map<uint32_t, bool> records_;  // records and moved records: named by a row yet
  std::set<uint32_t> moved_;
  std::map<uint32_t, uint32_t> forwards_;  // unit -> target
  std::map<uint32_t, Free> free_;
  std::map<uint32_t, bool> buckets_;  // reached from the directory yet
  std::set<uint32_t> directories_;
  uint64_t rows_ = 0;
};

}  // namespace

// The vector must not be null, as its size is read on construction.
bool CheckStructure(const Database &db, std::vector<std::string> *problems) {
  return Checker(db, problems).Run();
}

}  // namespace kesh::native
