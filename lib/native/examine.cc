#include "native/examine.h"

#include <algorithm>

#include "common/coding.h"
#include "native/avail.h"
#include "native/bucket.h"
#include "native/check.h"
#include "native/database.h"
#include "native/directory.h"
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

Examiner::~Examiner() = default;

// The engine inside (a walk moves its cursor, so not const).
Database &Engine(const Examiner &examiner) { return *examiner.db_; }

Status OpenExaminer(const std::string &path, std::unique_ptr<Examiner> *out,
                     DamageRecord *where) {
  *where = DamageRecord();
  native::OpenOptions options;
  options.kind = native::OpenOptions::Kind::kRead;
  std::unique_ptr<Examiner> examiner(new Examiner());
  DamageRecord found;
  Status st = Database::Open(path, options, &examiner->db_, &found);
  if (st.code() == KESH_ERR_DAMAGED && found.seen) *where = found;
  if (st.ok()) *out = std::move(examiner);
  return st;
}

HeaderInfo Header(const Examiner &examiner) { return Header(Engine(examiner)); }

// Reads the header, the directory, every bucket reached from it and the
// size fields at the head of each record; never a key's or content's
// bytes. Nothing read is trusted beyond what the open checked: every
// address is bounded before use and what does not decode is counted.
Stats Gather(const Examiner &examiner, const std::function<void(uint64_t rows_seen)> &progress) {
  using namespace native;
  const Database &db = Engine(examiner);
  const native::Header &h = db.header();
  const char *base = db.base();
  Stats s;
  s.records = h.record_count;
  s.file_bytes = db.file_size();
  s.used_bytes = h.next_block;
  s.block_size = h.block_size;
  s.dir_bits = h.dir_bits;
  s.dir_entries = h.dir_entries();
  s.dir_bytes = h.dir_size;
  s.bucket_bytes = h.bucket_size;
  s.bucket_rows = h.bucket_elems;
  for (const AvailEntry &e : db.avail()) {
    s.free_bytes += e.size;
    ++s.free_extents;
  }
  for (uint32_t entry = 0; entry < h.dir_entries();) {
    const uint32_t a = DirEntry(base, h.dir, entry);  // inside the file: checked at open
    const char *b = base + a;
    BucketHead head;
    DecodeBucketHead(b, &head);
    uint32_t used = 0;
    for (uint32_t i = 0; i < h.bucket_elems; ++i) {
      const Row r = ReadRow(b, i);
      if (r.empty()) continue;
      ++used;
      RecordRef rec;
      if (!DecodeRecord(base, r.address, h.data_start(), h.next_block, nullptr, &rec).ok()) {
        ++s.unreadable;
        continue;
      }
      s.key_bytes += rec.key_size;
      s.content_bytes += rec.data_size;
      s.largest_key = std::max<uint64_t>(s.largest_key, rec.key_size);
      s.largest_content = std::max<uint64_t>(s.largest_content, rec.data_size);
    }
    if (s.buckets == 0 || used < s.min_rows) s.min_rows = used;
    if (used > s.max_rows) s.max_rows = used;
    s.rows_used += used;
    ++s.buckets;
    if (head.avail_count > kBucketAvailSlots) ++s.unreadable;
    for (uint32_t i = 0; i < head.avail_count && i < kBucketAvailSlots; ++i) {
      s.free_bytes += head.avail[i].size;
      ++s.free_extents;
    }
    if (progress) progress(s.rows_used);
    // A bucket of depth bits is reached from one aligned run; a depth the
    // directory cannot have is damage, and the walk steps one entry on.
    if (head.bits > h.dir_bits) {
      ++s.unreadable;
      ++entry;
      continue;
    }
    const DirRun run = RunOf(entry, head.bits, h.dir_bits);
    entry = run.first + run.count > entry ? run.first + run.count : entry + 1;
  }
  // The overflow avail chain, bounded as the open bounds it.
  const uint64_t bound = h.next_block / h.block_size + 1;
  for (uint32_t at = h.avail_next; at != 0 && s.avail_blocks < bound;) {
    if (!RangeInside(at, h.block_size, h.next_block)) break;
    const char *b = base + at;
    const AvailBlockHead block = DecodeAvailBlockHead(b);
    if (block.count > AvailBlockCapacity(h.block_size)) {
      ++s.unreadable;
      break;
    }
    for (uint32_t i = 0; i < block.count; ++i) {
      s.free_bytes += DecodeAvailEntry(b + kAvailBlockHeader + kAvailEntrySize * i).size;
      ++s.free_extents;
    }
    ++s.avail_blocks;
    at = block.next;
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
  native::RecordRef rec;
  bool found = false;
  Status st = db.First(&rec, &found);
  while (st.ok() && found) {
    if (!fn(std::string_view(rec.key, rec.key_size), std::string_view(rec.data, rec.data_size)))
      return Status::Ok();
    // rec points into the mapping, which a read-only walk never changes.
    st = db.Next(rec.key, rec.key_size, &rec, &found);
  }
  return st;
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
  info.dir = h.dir;
  info.dir_size = h.dir_size;
  info.dir_bits = h.dir_bits;
  info.bucket_size = h.bucket_size;
  info.bucket_elems = h.bucket_elems;
  info.next_block = h.next_block;
  info.journal = h.journal;
  info.journal_slot = h.journal_slot;
  info.journal_epoch = h.journal_epoch;
  info.record_count = h.record_count;
  info.avail_size = h.avail_size;
  info.avail_next = h.avail_next;
  info.avail.reserve(db.avail().size());
  for (const native::AvailEntry &e : db.avail()) info.avail.push_back(AvailSlot{e.size, e.address});
  info.file_size = db.file_size();
  return info;
}

std::vector<uint32_t> Directory(const Database &db) {
  const native::Header &h = db.header();
  std::vector<uint32_t> entries(h.dir_entries());
  for (uint32_t i = 0; i < h.dir_entries(); ++i) entries[i] = native::DirEntry(db.base(), h.dir, i);
  return entries;
}

int CurrentEntry(const Database &db) { return db.lookup().current_entry(); }

bool CurrentBucket(const Database &db, BucketInfo *bucket, int *entry) {
  using namespace native;
  *entry = db.lookup().current_entry();
  if (*entry < 0) return false;
  const native::Header &h = db.header();
  const uint32_t address = db.lookup().current_bucket();
  const char *b = db.base() + address;
  BucketHead head;
  DecodeBucketHead(b, &head);
  bucket->address = address;
  bucket->bits = head.bits;
  bucket->count = head.count;
  bucket->avail_count = head.avail_count;
  for (uint32_t i = 0; i < kBucketAvailSlots; ++i)
    bucket->avail[i] = AvailSlot{head.avail[i].size, head.avail[i].address};
  bucket->rows.assign(h.bucket_elems, RowInfo());
  for (uint32_t i = 0; i < h.bucket_elems; ++i) {
    const Row r = ReadRow(b, i);
    RowInfo &out = bucket->rows[i];
    out.hash = r.hash;
    out.address = r.address;
    if (r.empty()) continue;
    RecordRef rec;
    if (DecodeRecord(db.base(), r.address, h.data_start(), h.next_block, nullptr, &rec).ok()) {
      out.readable = true;
      out.key_size = rec.key_size;
      out.data_size = rec.data_size;
      std::copy_n(rec.key, std::min<uint32_t>(rec.key_size, sizeof out.key_start), out.key_start);
    }
  }
  return true;
}

bool CurrentCacheRow(const Database &db, CacheRowInfo *row) {
  const native::Lookup &lookup = db.lookup();
  const int i = lookup.current_memo_row();
  if (lookup.current_entry() < 0 || !lookup.memo().ready() || i < 0 || i >= lookup.memo().size())
    return false;
  const native::BucketMemo::Row &r = lookup.memo().rows()[i];
  *row = CacheRowInfo{r.address, static_cast<uint32_t>(r.data_hash)};
  return true;
}

std::vector<CacheRowInfo> Cache(const Database &db) {
  std::vector<CacheRowInfo> rows;
  const native::BucketMemo &memo = db.lookup().memo();
  if (!memo.ready()) return rows;
  rows.reserve(memo.rows().size());
  for (const native::BucketMemo::Row &r : memo.rows())
    rows.push_back(CacheRowInfo{r.address, static_cast<uint32_t>(r.data_hash)});
  return rows;
}

int CacheSize(const Database &db) { return db.lookup().memo().size(); }

bool CheckStructure(const Database &db, std::vector<std::string> *problems) {
  return native::CheckStructure(db, problems);
}

Status JournalRecords(const Database &db, size_t *count) {
  native::JournalScan scan;
  const uint64_t limit = std::min<uint64_t>(db.file_size(), native::kMaxFileSize);
  KESH_RETURN_IF_ERROR(db.journal().Scan(limit, &scan, nullptr));
  *count = scan.records.size();
  return Status::Ok();
}

}  // namespace kesh::examine
