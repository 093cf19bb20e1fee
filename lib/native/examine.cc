/*
 * Turns what an open engine holds into plain structs and counters for inspection. OpenExaminer has
 * to succeed first: it puts the engine into an Examiner, and the functions that take an Examiner
 * reach that engine through Engine. Gather then makes two passes of its own, over the extents and
 * over the buckets named by the directory, while the rest copy fields out or hand on to an
 * overload or an engine call. The functions that take a Database read the header, directory,
 * current bucket and memo of a handle that is already open.
 */
#include "native/examine.h"

#include <algorithm>

#include "common/coding.h"
#include "native/bucket.h"
#include "native/check.h"
#include "native/database.h"
#include "native/directory.h"
#include "native/extent.h"
#include "native/record.h"

namespace kesh::examine {

Limits FormatLimits() {
  Limits l;
  l.max_key_size = native::kMaxKeySize;
  l.max_content_size = native::kMaxDataSize;
  l.min_block_size = native::kMinBlockSize;
  l.max_block_size = native::kMaxBlockSize;
  return l;
}

bool IsValidBlockSize(uint32_t block_size) { return native::IsValidBlockSize(block_size); }


using native::Database;

// Defined here because destroying db_ needs the complete Database type, which the header only
// declares.
Examiner::~Examiner() = default;

// The engine inside (a walk moves its cursor, so not const).
Database &Engine(const Examiner &examiner) { return *examiner.db_; }

Status OpenExaminer(const std::string &path, std::unique_ptr<Examiner> *out,
                     DamageRecord *where) {
  *where = DamageRecord();
  native::OpenOptions options;
  options.kind = native::OpenOptions::Kind::kRead;
  // The constructor is private, so std::make_unique could not call it; this function is a friend
  // and can.
  std::unique_ptr<Examiner> examiner(new Examiner());
  DamageRecord found;
  Status st = Database::Open(path, options, &examiner->db_, &found);
  // The finding goes through a local, so *where stays empty for any outcome but damage that was
  // placed.
  if (st.code() == KESH_ERR_DAMAGED && found.seen) *where = found;
  // *out is set on success only; otherwise the Examiner made above is destroyed on return.
  if (st.ok()) *out = std::move(examiner);
  return st;
}

HeaderInfo Header(const Examiner &examiner) { return Header(Engine(examiner)); }

// Reads the header, the extents' words, the directory, every bucket
// reached from it and the size fields at the head of each record; never a
// key's or content's bytes. Nothing read is trusted beyond what the open
// checked: every place is bounded before use and what does not decode is
// counted.
Stats Gather(const Examiner &examiner, const std::function<void(uint64_t rows_seen)> &progress) {
  using namespace native;
  const Database &db = Engine(examiner);
  // Qualified because a plain Header finds this namespace's function first, even with the using
  // directive above.
  const native::Header &h = db.header();
  const char *base = db.base();
  Stats s;
  // Copied from the header, not counted; rows_used below is what the walk itself finds.
  s.records = h.record_count;
  s.file_bytes = db.file_size();
  s.used_bytes = h.Bytes(h.next_block);
  s.block_size = h.block_size;
  s.dir_bits = h.dir_bits;
  s.dir_entries = h.dir_entries();
  s.dir_bytes = h.dir_bytes();
  s.bucket_bytes = h.bucket_bytes();
  s.bucket_rows = h.bucket_elems;
  for (uint64_t unit = h.data_start(); unit < h.next_block;) {
    // A word of 100, for example, has kind 4 (free) in its low bits and 100 >> 5 = 3 units, so
    // three units are added to free_bytes and the walk moves on by three.
    const ExtentHead e = DecodeExtentWord(DecodeU32(base + h.Bytes(unit)));
    // A length of zero would keep the loop in place and one past next_block would lead out of the
    // data area. Without a usable length the next extent cannot be found, so this pass ends here
    // and the free totals cover only the extents before it. The bucket pass still runs.
    if (e.kind == ExtentKind::kNone || e.units == 0 || e.units > h.next_block - unit) {
      ++s.unreadable;
      break;
    }
    if (e.kind == ExtentKind::kFree) {
      s.free_bytes += h.Bytes(e.units);
      ++s.free_extents;
    }
    unit += e.units;
  }
  // Visits buckets, not entries: each step jumps to the end of the run that shares the bucket.
  for (uint32_t entry = 0; entry < h.dir_entries();) {
    const uint32_t a = DirEntry(base, h, entry);  // inside the file: checked at open
    const char *b = base + h.Bytes(a);
    BucketHead head;
    DecodeBucketHead(b, &head);
    uint32_t used = 0;
    for (uint32_t i = 0; i < h.bucket_elems; ++i) {
      const Row r = ReadRow(b, i);
      if (r.empty()) continue;
      // Counted before the record is decoded, so rows_used includes unreadable rows while the key
      // and content totals leave them out.
      ++used;
      RecordRef rec;
      if (!DecodeRecord(base, h, r.address, nullptr, &rec).ok()) {
        ++s.unreadable;
        continue;
      }
      s.key_bytes += rec.key_size;
      s.content_bytes += rec.data_size;
      s.largest_key = std::max<uint64_t>(s.largest_key, rec.key_size);
      s.largest_content = std::max<uint64_t>(s.largest_content, rec.data_size);
    }
    // min_rows starts at 0, which no count is below, so the first bucket has to set it; buckets is
    // therefore raised only afterwards.
    if (s.buckets == 0 || used < s.min_rows) s.min_rows = used;
    if (used > s.max_rows) s.max_rows = used;
    s.rows_used += used;
    ++s.buckets;
    // Calling an empty std::function throws, so a caller may pass one to go without progress.
    if (progress) progress(s.rows_used);
    // A bucket of depth bits is reached from one aligned run; a depth the
    // directory cannot have is damage, and the walk steps one entry on.
    if (head.bits > h.dir_bits) {
      ++s.unreadable;
      ++entry;
      continue;
    }
    // With dir_bits 3, a bucket of depth 1 met at entry 4 has shift 2 and the run 4..7, so the
    // walk goes on at 8 and ends. The run contains entry, so its end lies beyond it.
    const DirRun run = RunOf(entry, head.bits, h.dir_bits);
    entry = run.first + run.count > entry ? run.first + run.count : entry + 1;
  }
  return s;
}

bool CheckStructure(const Examiner &examiner, std::vector<std::string> *problems) {
  return native::CheckStructure(Engine(examiner), problems);
}

Status ForEachRecord(
    const Examiner &examiner,
    const std::function<bool(std::string_view key, std::string_view content)> &fn) {
  Database &db = Engine(examiner);
  // Not passed on: a caller whose fn ends the walk has to remember that itself.
  bool stopped = false;
  return db.ForEach(
      [&](const char *key, uint32_t key_size, const char *data, uint32_t data_size) {
        // The views point at the walk's own bytes; nothing is copied here.
        return fn(std::string_view(key, key_size), std::string_view(data, data_size));
      },
      &stopped);
}

DamageRecord Damage(const Examiner &examiner) { return Engine(examiner).damage(); }

Status JournalRecords(const Examiner &examiner, size_t *count) {
  return JournalRecords(Engine(examiner), count);
}

HeaderInfo Header(const Database &db) {
  const native::Header &h = db.header();
  HeaderInfo info;
  info.magic = h.magic;
  info.version = h.version;
  info.block_size = h.block_size;
  info.unit_size = static_cast<uint32_t>(h.unit());
  info.dir = h.dir;
  info.dir_size = static_cast<uint32_t>(h.dir_bytes());
  info.dir_bits = h.dir_bits;
  info.bucket_size = h.bucket_size;
  info.bucket_elems = h.bucket_elems;
  info.next_block = h.next_block;
  info.journal = h.journal;
  info.journal_slot = h.journal_slot;
  info.journal_epoch = h.journal_epoch;
  info.record_count = h.record_count;
  info.applied_sequence = h.applied_sequence;
  info.avail_size = native::kBins;
  info.avail_next = 0;
  // BinOf gives bin 0 to no extent of a unit or more, so the bins of sizes start at 1. Only the
  // head of each list is shown: free extents of 3, 3 and 40 units give two slots, from bins 3 and
  // 33.
  for (uint32_t k = 1; k < native::kBins; ++k) {
    if (h.bins[k] == 0) continue;
    // The bin's first extent, as its word says (checked at open and
    // before every use; a length past the file shows as read).
    const uint32_t units =
        native::DecodeExtentWord(DecodeU32(db.base() + h.Bytes(h.bins[k]))).units;
    info.avail.push_back(AvailSlot{units, h.bins[k]});
  }
  info.file_size = db.file_size();
  return info;
}

std::vector<uint32_t> Directory(const Database &db) {
  const native::Header &h = db.header();
  std::vector<uint32_t> entries(h.dir_entries());
  // A bucket appears once for each entry that names it: four times at depth 1 in a directory of 3
  // bits.
  for (uint32_t i = 0; i < h.dir_entries(); ++i) entries[i] = native::DirEntry(db.base(), h, i);
  return entries;
}

int CurrentEntry(const Database &db) { return db.lookup().current_entry(); }

bool CurrentBucket(const Database &db, BucketInfo *bucket, int *entry) {
  using namespace native;
  *entry = db.lookup().current_entry();
  // *entry is already set here, but *bucket is left as the caller had it.
  if (*entry < 0) return false;
  const native::Header &h = db.header();
  const uint32_t address = db.lookup().current_bucket();
  const char *b = db.base() + h.Bytes(address);
  BucketHead head;
  DecodeBucketHead(b, &head);
  bucket->address = address;
  bucket->bits = head.bits;
  bucket->count = head.count;
  bucket->avail_count = 0;
  // Replaces all rows, so a BucketInfo used again keeps none from an earlier bucket.
  bucket->rows.assign(h.bucket_elems, RowInfo());
  for (uint32_t i = 0; i < h.bucket_elems; ++i) {
    const Row r = ReadRow(b, i);
    RowInfo &out = bucket->rows[i];
    // Copied before the empty test, so an unused row still shows the hash and address it holds.
    out.hash = r.hash;
    out.address = r.address;
    if (r.empty()) continue;
    RecordRef rec;
    // A record that does not decode leaves readable false and the sizes at 0, and the other rows
    // are still filled in.
    if (DecodeRecord(db.base(), h, r.address, nullptr, &rec).ok()) {
      out.readable = true;
      out.key_size = rec.key_size;
      out.data_size = rec.data_size;
      // At most four bytes are copied and the rest stay zero: the key "ab" gives a, b, 0, 0, and
      // key_size tells that padding from zero bytes in the key.
      std::copy_n(rec.key, std::min<uint32_t>(rec.key_size, sizeof out.key_start), out.key_start);
    }
  }
  return true;
}

bool CurrentCacheRow(const Database &db, CacheRowInfo *row) {
  const native::Lookup &lookup = db.lookup();
  const int i = lookup.current_memo_row();
  // The row number is checked against the memo's size before RowAt uses it; on false *row is
  // untouched.
  if (lookup.current_entry() < 0 || !lookup.memo().ready() || i < 0 || i >= lookup.memo().size())
    return false;
  const native::BucketMemo::RowView r = lookup.memo().RowAt(i);
  *row = CacheRowInfo{r.address, static_cast<uint32_t>(r.data_hash)};
  return true;
}

std::vector<CacheRowInfo> Cache(const Database &db) {
  std::vector<CacheRowInfo> rows;
  const native::BucketMemo &memo = db.lookup().memo();
  if (!memo.ready()) return rows;
  rows.reserve(static_cast<size_t>(memo.size()));
  for (int i = 0; i < memo.size(); ++i) {
    const native::BucketMemo::RowView r = memo.RowAt(i);
    // The cast keeps the low 32 bits, so a value of -1 becomes all ones, which CacheRowInfo uses
    // for none.
    rows.push_back(CacheRowInfo{r.address, static_cast<uint32_t>(r.data_hash)});
  }
  return rows;
}

int CacheSize(const Database &db) { return db.lookup().memo().size(); }

bool CheckStructure(const Database &db, std::vector<std::string> *problems) {
  return native::CheckStructure(db, problems);
}

Status JournalRecords(const Database &db, size_t *count) {
  native::JournalScan scan;
  // Scans the journal again at each call; a failed scan returns its status and leaves *count
  // unchanged.
  KESH_RETURN_IF_ERROR(
      db.journal().Scan(db.mapped_limit(), db.header().applied_sequence, &scan, nullptr));
  *count = scan.records.size();
  return Status::Ok();
}

}  // namespace kesh::examine
