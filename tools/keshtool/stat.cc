// keshtool stat [--json] FILE: counts and sizes of a native file, read
// cheaply (never a key's or content's bytes).
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "commands.h"
#include "common/coding.h"
#include "messages.h"
#include "native/bucket.h"
#include "native/database.h"
#include "native/directory.h"
#include "native/header.h"
#include "native/record.h"
#include "native_file.h"
#include "progress.h"

namespace keshtool {

namespace {

struct Stats {
  uint64_t records = 0;       // the header's count
  uint64_t file_bytes = 0;
  uint64_t used_bytes = 0;    // next block
  uint64_t block_size = 0;
  uint64_t dir_bits = 0, dir_entries = 0, dir_bytes = 0;
  uint64_t buckets = 0, bucket_bytes = 0, bucket_rows = 0;
  uint64_t rows_used = 0, min_rows = 0, max_rows = 0;
  uint64_t key_bytes = 0, content_bytes = 0;
  uint64_t largest_key = 0, largest_content = 0;
  uint64_t free_bytes = 0, free_extents = 0, avail_blocks = 0;
  uint64_t unreadable = 0;    // rows or tables that could not be decoded
};

// Reads the header, the directory, every bucket reached from it and the
// size fields at the head of each record; never a key's or content's
// bytes. Nothing read is trusted beyond what the open checked: every
// address is bounded before use and what does not decode is counted.
// progress is told the rows seen after every bucket. (file_bytes is the
// caller's.)
Stats Gather(const NativeFile &db, const std::function<void(uint64_t rows_seen)> &progress) {
  using namespace kesh::native;
  Stats s;
  const Header &h = db.header();
  const char *base = db.base();
  s.records = h.record_count;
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
    uint32_t a = DirEntry(base, h.dir, entry);  // inside the file: checked at open
    const char *b = base + a;
    BucketHead head;
    DecodeBucketHead(b, &head);
    uint32_t used = 0;
    for (uint32_t i = 0; i < h.bucket_elems; ++i) {
      Row r = ReadRow(b, i);
      if (r.empty()) continue;
      ++used;
      RecordRef rec;
      if (!DecodeRecord(base, r.address, h.data_start(), h.next_block, nullptr, &rec).ok()) {
        ++s.unreadable;
        continue;
      }
      s.key_bytes += rec.key_size;
      s.content_bytes += rec.data_size;
      if (rec.key_size > s.largest_key) s.largest_key = rec.key_size;
      if (rec.data_size > s.largest_content) s.largest_content = rec.data_size;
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
    progress(s.rows_used);
    // A bucket of depth bits is reached from one aligned run; a depth the
    // directory cannot have is damage, and the walk steps one entry on.
    if (head.bits > h.dir_bits) {
      ++s.unreadable;
      ++entry;
      continue;
    }
    DirRun run = RunOf(entry, head.bits, h.dir_bits);
    entry = run.first + run.count > entry ? run.first + run.count : entry + 1;
  }
  // The overflow avail chain, bounded as the open bounds it.
  uint64_t bound = h.next_block / h.block_size + 1;
  for (uint32_t at = h.avail_next; at != 0 && s.avail_blocks < bound;) {
    if (!kesh::RangeInside(at, h.block_size, h.next_block)) break;
    const char *b = base + at;
    uint32_t count = kesh::DecodeU32(b + 4);
    if (count > (h.block_size - kAvailBlockHeader) / kAvailEntrySize) {
      ++s.unreadable;
      break;
    }
    for (uint32_t i = 0; i < count; ++i) {
      s.free_bytes += kesh::DecodeU32(b + kAvailBlockHeader + kAvailEntrySize * i);
      ++s.free_extents;
    }
    ++s.avail_blocks;
    at = kesh::DecodeU32(b + 8);
  }
  return s;
}

// A JSON string literal of arbitrary bytes: quotes, backslashes and
// control characters escaped, bytes from 0x80 as \u00XX (so that output is
// valid whatever the file name's encoding).
std::string JsonString(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

using ull = unsigned long long;

void PrintJson(const std::string &file, const Stats &s, double fill) {
  std::printf(
      "{\"file\": %s, \"records\": %llu, \"file_bytes\": %llu, \"used_bytes\": %llu, "
      "\"payload_bytes\": %llu, \"key_bytes\": %llu, \"content_bytes\": %llu, "
      "\"free_bytes\": %llu, \"free_extents\": %llu, \"avail_blocks\": %llu, "
      "\"block_size\": %llu, \"directory_bits\": %llu, \"directory_entries\": %llu, "
      "\"directory_bytes\": %llu, \"buckets\": %llu, \"bucket_bytes\": %llu, "
      "\"bucket_rows\": %llu, \"rows_used\": %llu, \"fill\": %.4f, "
      "\"min_bucket_rows\": %llu, \"max_bucket_rows\": %llu, "
      "\"largest_key\": %llu, \"largest_content\": %llu, \"unreadable\": %llu}\n",
      JsonString(file).c_str(), ull(s.records), ull(s.file_bytes), ull(s.used_bytes),
      ull(s.key_bytes + s.content_bytes), ull(s.key_bytes), ull(s.content_bytes),
      ull(s.free_bytes), ull(s.free_extents), ull(s.avail_blocks), ull(s.block_size),
      ull(s.dir_bits), ull(s.dir_entries), ull(s.dir_bytes), ull(s.buckets),
      ull(s.bucket_bytes), ull(s.bucket_rows), ull(s.rows_used), fill, ull(s.min_rows),
      ull(s.max_rows), ull(s.largest_key), ull(s.largest_content), ull(s.unreadable));
}

void PrintText(const std::string &file, const Stats &s, double fill) {
  std::printf("file             %s\n", file.c_str());
  std::printf("records          %llu\n", ull(s.records));
  std::printf("file bytes       %llu (%llu used)\n", ull(s.file_bytes), ull(s.used_bytes));
  std::printf("payload bytes    %llu (keys %llu, contents %llu)\n",
              ull(s.key_bytes + s.content_bytes), ull(s.key_bytes), ull(s.content_bytes));
  std::printf("free bytes       %llu in %llu extents, %llu overflow blocks\n",
              ull(s.free_bytes), ull(s.free_extents), ull(s.avail_blocks));
  std::printf("block size       %llu\n", ull(s.block_size));
  std::printf("directory        depth %llu, %llu entries, %llu bytes\n", ull(s.dir_bits),
              ull(s.dir_entries), ull(s.dir_bytes));
  std::printf("buckets          %llu of %llu bytes, %llu rows each\n", ull(s.buckets),
              ull(s.bucket_bytes), ull(s.bucket_rows));
  std::printf("bucket fill      %.1f%% (%llu to %llu rows used)\n", 100.0 * fill,
              ull(s.min_rows), ull(s.max_rows));
  std::printf("largest key      %llu bytes\n", ull(s.largest_key));
  std::printf("largest content  %llu bytes\n", ull(s.largest_content));
  if (s.unreadable != 0)
    std::printf("unreadable       %llu (run \"%s check\")\n", ull(s.unreadable), ProgramName());
}

}  // namespace

int Stat(const std::string &file, bool json) {
  bool damaged = false;
  std::unique_ptr<NativeFile> db = OpenNativeOrSay(file, &damaged);
  if (!db) return damaged ? kExitFailed : kExitUnusable;
  uint64_t file_bytes = 0;
  struct stat st;
  if (::stat(file.c_str(), &st) == 0) file_bytes = static_cast<uint64_t>(st.st_size);
  Stats s;
  {
    Progress progress("stat");
    s = Gather(*db, [&](uint64_t rows_seen) { progress.Tick(rows_seen); });
  }
  s.file_bytes = file_bytes;
  double slots = static_cast<double>(s.buckets) * static_cast<double>(s.bucket_rows);
  double fill = slots > 0 ? static_cast<double>(s.rows_used) / slots : 0.0;
  if (json)
    PrintJson(file, s, fill);
  else
    PrintText(file, s, fill);
  return kExitDone;
}

}  // namespace keshtool
