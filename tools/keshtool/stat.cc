// keshtool stat [--json] FILE: counts and sizes of a native file, read
// cheaply (never a key's or content's bytes).
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "commands.h"
#include "messages.h"
#include "native_file.h"
#include "progress.h"

namespace keshtool {

namespace {

using Stats = kesh::examine::Stats;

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
    s = kesh::examine::Gather(*db, [&](uint64_t rows_seen) { progress.Tick(rows_seen); });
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
