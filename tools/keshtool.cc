// keshtool: maintenance of native kesh databases from the command line.
//
//   keshtool check FILE                     structure check; exit 1 if damaged
//   keshtool stat [--json] FILE             counts and sizes, cheaply
//   keshtool dump FILE                      records as text, to standard output
//   keshtool dump --twofile NAME            the same from NAME.pag + NAME.dir
//   keshtool load [--replace] [-b SIZE] FILE   a dump from standard input
//   keshtool compact FILE                   kesh_reorganize, sizes before/after
//
// Exit status: 0 done (check: clean), 1 damage found or the work failed
// (malformed input, a full disk), 2 a usage error or a file that could not
// be opened. Messages go to standard error and start with the program name
// as invoked.
//
// The dump format is docs/dump-format.md: a header line, one line per
// record (key, a tab, content; bytes outside printable ASCII and the
// backslash escaped), and an end line that counts the records, so a dump
// cut short is refused rather than loaded in part.
//
// load never changes the target in place: it builds a new database under a
// temporary name in the target's directory, flushes it, and renames it over
// the target only after the whole input was read and stored. Any failure
// removes the temporary and leaves the target as it was.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kesh/kesh.h>
#include <kesh/ndbm.h>

#include "api/maintenance_open.h"
#include "api/native_handle.h"
#include "common/coding.h"
#include "common/file.h"
#include "native/bucket.h"
#include "native/check.h"
#include "native/directory.h"
#include "native/header.h"
#include "native/record.h"

namespace {

using kesh::DamageRecord;
using kesh::Status;
using kesh::native::Database;

const char *program = "keshtool";

constexpr const char kDumpHeader[] = "kesh-dump 1";
constexpr const char kDumpEnd[] = "kesh-dump end ";

void Usage() {
  std::fprintf(stderr,
               "usage: %s check FILE\n"
               "       %s stat [--json] FILE\n"
               "       %s dump FILE\n"
               "       %s dump --twofile NAME\n"
               "       %s load [--replace] [-b block_size] FILE\n"
               "       %s compact FILE\n",
               program, program, program, program, program, program);
  std::exit(2);
}

// "PROGRAM: FILE: text" on standard error.
void Complain(const std::string &file, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void Complain(const std::string &file, const char *fmt, ...) {
  std::fprintf(stderr, "%s: %s: ", program, file.c_str());
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// The text of a failed Status: the library's, and the system's when a
// system call failed.
std::string Explain(Status st) {
  std::string text = kesh_strerror(st.code());
  if (st.sys_errno() != 0) text += std::string(" (") + std::strerror(st.sys_errno()) + ")";
  return text;
}

std::string Where(const DamageRecord &d) {
  if (!d.seen) return "";
  return d.what + " (at byte " + std::to_string(d.offset) + ")";
}

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Progress on standard error: shown only when it is a terminal and the
// work has run for a second, then at most four times a second. Callers
// call Tick as often as they like; it reads the clock every 1024th call.
class Progress {
 public:
  explicit Progress(const char *what) : what_(what), start_(Now()), tty_(isatty(2) == 1) {}
  ~Progress() { Finish(); }

  void Tick(uint64_t records, uint64_t bytes = 0) {
    if (!tty_ || (++calls_ & 1023) != 0) return;
    Show(records, bytes);
  }
  void Show(uint64_t records, uint64_t bytes) {
    double now = Now();
    if (now - start_ < 1.0 || now - last_ < 0.25) return;
    last_ = now;
    if (bytes != 0)
      std::fprintf(stderr, "\r%s: %s: %llu records, %llu MiB read\033[K", program, what_,
                   static_cast<unsigned long long>(records),
                   static_cast<unsigned long long>(bytes >> 20));
    else
      std::fprintf(stderr, "\r%s: %s: %llu records\033[K", program, what_,
                   static_cast<unsigned long long>(records));
    shown_ = true;
  }
  void ShowSeconds() {
    double now = Now();
    if (!tty_ || now - start_ < 1.0) return;
    std::fprintf(stderr, "\r%s: %s: %.0f s\033[K", program, what_, now - start_);
    shown_ = true;
  }
  // Clears the progress line, so that what follows starts on a clean one.
  void Finish() {
    if (shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
  }

 private:
  const char *what_;
  double start_;
  double last_ = 0;
  bool tty_;
  bool shown_ = false;
  uint64_t calls_ = 0;
};

// Opens FILE read-only for check, stat and dump. Returns null after saying
// why; *damaged tells whether the refusal was damage (exit 1) rather than
// an open error (exit 2).
std::unique_ptr<Database> OpenNative(const std::string &file, bool *damaged) {
  std::unique_ptr<Database> db;
  DamageRecord where;
  Status st = kesh::api::OpenForInspection(file, &db, &where);
  *damaged = st.code() == KESH_ERR_DAMAGED;
  if (st.ok()) return db;
  if (*damaged && where.seen)
    Complain(file, "damaged: %s", Where(where).c_str());
  else
    Complain(file, "%s", Explain(st).c_str());
  return nullptr;
}

// ---------------------------------------------------------------- check

int Check(const std::string &file) {
  // Damage that makes the open refuse the file is a finding like any
  // other: it goes to standard output with its place.
  std::unique_ptr<Database> db;
  DamageRecord where;
  Status st = kesh::api::OpenForInspection(file, &db, &where);
  if (st.code() == KESH_ERR_DAMAGED) {
    std::printf("%s: %s\n", file.c_str(),
                where.seen ? Where(where).c_str() : "damage that the open refuses, place unknown");
    std::printf("%s: 1 problem found; the file does not open\n", file.c_str());
    return 1;
  }
  if (!st.ok()) {
    Complain(file, "%s", Explain(st).c_str());
    return 2;
  }

  // The structure check is one call into the library; it runs beside a
  // loop that shows how long it has taken.
  std::vector<std::string> problems;
  bool clean = false, done = false;
  std::mutex mu;
  std::condition_variable cv;
  std::thread worker([&] {
    bool ok = kesh::native::CheckStructure(*db, &problems);
    std::lock_guard<std::mutex> lock(mu);
    clean = ok;
    done = true;
    cv.notify_one();
  });
  {
    Progress progress("check");
    std::unique_lock<std::mutex> lock(mu);
    while (!cv.wait_for(lock, std::chrono::milliseconds(250), [&] { return done; }))
      progress.ShowSeconds();
  }
  worker.join();

  for (const std::string &p : problems) std::printf("%s: %s\n", file.c_str(), p.c_str());
  if (clean) {
    std::printf("%s: clean, %u records\n", file.c_str(), db->header().record_count);
    return 0;
  }
  std::printf("%s: %zu problem%s found\n", file.c_str(), problems.size(),
              problems.size() == 1 ? "" : "s");
  return 1;
}

// ---------------------------------------------------------------- stat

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
void Gather(const Database &db, Stats *s) {
  using namespace kesh::native;
  const Header &h = db.header();
  const char *base = db.base();
  s->records = h.record_count;
  s->used_bytes = h.next_block;
  s->block_size = h.block_size;
  s->dir_bits = h.dir_bits;
  s->dir_entries = h.dir_entries();
  s->dir_bytes = h.dir_size;
  s->bucket_bytes = h.bucket_size;
  s->bucket_rows = h.bucket_elems;
  for (const AvailEntry &e : db.avail()) {
    s->free_bytes += e.size;
    ++s->free_extents;
  }
  Progress progress("stat");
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
        ++s->unreadable;
        continue;
      }
      s->key_bytes += rec.key_size;
      s->content_bytes += rec.data_size;
      if (rec.key_size > s->largest_key) s->largest_key = rec.key_size;
      if (rec.data_size > s->largest_content) s->largest_content = rec.data_size;
    }
    if (s->buckets == 0 || used < s->min_rows) s->min_rows = used;
    if (used > s->max_rows) s->max_rows = used;
    s->rows_used += used;
    ++s->buckets;
    if (head.avail_count > kBucketAvailSlots) ++s->unreadable;
    for (uint32_t i = 0; i < head.avail_count && i < kBucketAvailSlots; ++i) {
      s->free_bytes += head.avail[i].size;
      ++s->free_extents;
    }
    progress.Tick(s->rows_used);
    // A bucket of depth bits is reached from one aligned run; a depth the
    // directory cannot have is damage, and the walk steps one entry on.
    if (head.bits > h.dir_bits) {
      ++s->unreadable;
      ++entry;
      continue;
    }
    DirRun run = RunOf(entry, head.bits, h.dir_bits);
    entry = run.first + run.count > entry ? run.first + run.count : entry + 1;
  }
  // The overflow avail chain, bounded as the open bounds it.
  uint64_t bound = h.next_block / h.block_size + 1;
  for (uint32_t at = h.avail_next; at != 0 && s->avail_blocks < bound;) {
    if (!kesh::RangeInside(at, h.block_size, h.next_block)) break;
    const char *b = base + at;
    uint32_t count = kesh::DecodeU32(b + 4);
    if (count > (h.block_size - kAvailBlockHeader) / kAvailEntrySize) {
      ++s->unreadable;
      break;
    }
    for (uint32_t i = 0; i < count; ++i) {
      s->free_bytes += kesh::DecodeU32(b + kAvailBlockHeader + kAvailEntrySize * i);
      ++s->free_extents;
    }
    ++s->avail_blocks;
    at = kesh::DecodeU32(b + 8);
  }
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

int Stat(const std::string &file, bool json) {
  bool damaged = false;
  std::unique_ptr<Database> db = OpenNative(file, &damaged);
  if (!db) return damaged ? 1 : 2;
  Stats s;
  struct stat st;
  if (::stat(file.c_str(), &st) == 0) s.file_bytes = static_cast<uint64_t>(st.st_size);
  Gather(*db, &s);
  double slots = static_cast<double>(s.buckets) * static_cast<double>(s.bucket_rows);
  double fill = slots > 0 ? static_cast<double>(s.rows_used) / slots : 0.0;
  using ull = unsigned long long;
  if (json) {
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
  } else {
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
      std::printf("unreadable       %llu (run \"%s check\")\n", ull(s.unreadable), program);
  }
  return 0;
}

// ---------------------------------------------------------------- dump

// Writes dump lines to standard output through one large buffer.
class DumpWriter {
 public:
  DumpWriter() { buf_.reserve(kFlushAt + 64); }

  void Line(const char *text) {
    buf_ += text;
    buf_ += '\n';
    MaybeFlush();
  }
  void Record(const char *key, size_t key_size, const char *content, size_t content_size) {
    Escape(key, key_size);
    buf_ += '\t';
    Escape(content, content_size);
    buf_ += '\n';
    MaybeFlush();
  }
  // False when standard output refused the bytes (a full disk, a closed
  // pipe under SIG_IGN): the dump is then not whole.
  bool Finish() {
    Flush();
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
  }

 private:
  static constexpr size_t kFlushAt = 1 << 20;

  // Printable ASCII but the backslash stays as it is; every other byte
  // (tab and line end included, which frame the record) is \xHH.
  void Escape(const char *p, size_t n) {
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(p[i]);
      if (c >= 0x20 && c < 0x7f && c != '\\') {
        buf_ += static_cast<char>(c);
      } else if (c == '\\') {
        buf_ += "\\\\";
      } else {
        char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
        buf_.append(esc, 4);
      }
      if (buf_.size() >= kFlushAt) Flush();
    }
  }
  void MaybeFlush() {
    if (buf_.size() >= kFlushAt) Flush();
  }
  void Flush() {
    if (!buf_.empty()) std::fwrite(buf_.data(), 1, buf_.size(), stdout);
    buf_.clear();
  }

  std::string buf_;
};

// Set once a failed write of standard output has been told, so that it is
// told once.
bool output_failure_told = false;

// Ends a whole dump with its count line; 1 when standard output refused it.
int EndDump(DumpWriter *out, uint64_t records) {
  std::string end = kDumpEnd + std::to_string(records);
  out->Line(end.c_str());
  if (!out->Finish()) {
    Complain("standard output", "%s", std::strerror(errno));
    output_failure_told = true;
    return 1;
  }
  return 0;
}

// The end of every command: a report that could not be written (a full
// disk, a closed pipe) is lost, so the command failed, whatever it did.
int FinishOutput(int status) {
  int error = std::fflush(stdout) == 0 ? 0 : errno;
  if (error == 0 && !std::ferror(stdout)) return status;
  if (!output_failure_told)
    Complain("standard output", "%s", error != 0 ? std::strerror(error) : "write error");
  return status == 0 ? 1 : status;
}

int DumpNative(const std::string &file) {
  bool damaged = false;
  std::unique_ptr<Database> db = OpenNative(file, &damaged);
  if (!db) return damaged ? 1 : 2;
  DumpWriter out;
  Progress progress("dump");
  out.Line(kDumpHeader);
  uint64_t records = 0;
  kesh::native::RecordRef rec;
  bool found = false;
  Status st = db->First(&rec, &found);
  while (st.ok() && found) {
    out.Record(rec.key, rec.key_size, rec.data, rec.data_size);
    progress.Tick(++records);
    // rec points into the mapping, which a read-only walk never changes.
    st = db->Next(rec.key, rec.key_size, &rec, &found);
  }
  progress.Finish();
  if (!st.ok()) {
    out.Finish();
    std::string where = Where(db->damage());
    Complain(file, "walk stopped after %llu records: %s", static_cast<unsigned long long>(records),
             where.empty() ? Explain(st).c_str() : where.c_str());
    return 1;
  }
  return EndDump(&out, records);
}

int DumpTwoFile(const std::string &name) {
  DBM *db = dbm_open(name.c_str(), O_RDONLY, 0);
  if (db == nullptr) {
    Complain(name, "two-file database not opened: %s", std::strerror(errno));
    return 2;
  }
  DumpWriter out;
  Progress progress("dump");
  out.Line(kDumpHeader);
  uint64_t records = 0;
  bool lost = false;
  for (datum key = dbm_firstkey(db); key.dptr != nullptr; key = dbm_nextkey(db)) {
    datum content = dbm_fetch(db, key);
    if (content.dptr == nullptr) {
      lost = true;
      break;
    }
    out.Record(key.dptr, static_cast<size_t>(key.dsize), content.dptr,
               static_cast<size_t>(content.dsize));
    progress.Tick(++records);
  }
  progress.Finish();
  int err = errno;
  if (lost || dbm_error(db) != 0) {
    out.Finish();
    Complain(name, "walk stopped after %llu records: %s", static_cast<unsigned long long>(records),
             lost ? "a key of the walk does not fetch" : std::strerror(err));
    dbm_close(db);
    return 1;
  }
  dbm_close(db);
  return EndDump(&out, records);
}

// ---------------------------------------------------------------- load

// The temporary database of a load in progress, removed by the signal
// handler when the load is interrupted (unlink is async-signal-safe).
char temp_path[PATH_MAX + 32];
volatile sig_atomic_t temp_live = 0;

void RemoveTempAndDie(int sig) {
  if (temp_live) ::unlink(temp_path);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Reads standard input in large blocks; Get returns a byte or -1 at the
// end (or after a read error, which failed() then tells).
class Input {
 public:
  int Get() {
    if (at_ == end_ && !Fill()) return -1;
    return static_cast<unsigned char>(buf_[at_++]);
  }
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }
  uint64_t consumed() const { return total_ - (end_ - at_); }

 private:
  bool Fill() {
    if (error_ != 0 || eof_) return false;
    ssize_t n;
    do {
      n = ::read(0, buf_, sizeof buf_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      if (n < 0) error_ = errno;
      eof_ = true;
      return false;
    }
    at_ = 0;
    end_ = static_cast<size_t>(n);
    total_ += static_cast<uint64_t>(n);
    return true;
  }

  char buf_[1 << 16];
  size_t at_ = 0, end_ = 0;
  uint64_t total_ = 0;
  bool eof_ = false;
  int error_ = 0;
};

int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses dump lines and stores each record. Errors name the line (from 1)
// and the column (byte of the line, from 1).
class Loader {
 public:
  Loader(Input *in, kesh_db db) : in_(in), db_(db) {}

  uint64_t records() const { return records_; }

  // True when the whole input was a well-formed dump and every record was
  // stored; otherwise *error says why.
  bool Run(std::string *error) {
    Progress progress("load");
    if (!ReadField(&key_, kesh::native::kMaxKeySize, "header") ||
        stop_ != '\n' || escaped_ || key_ != kDumpHeader)
      return Fail(error, 1, "not a kesh dump (the first line must be \"%s\")", kDumpHeader);
    for (;;) {
      ++line_;
      column_ = 0;
      if (!ReadField(&key_, kesh::native::kMaxKeySize, "key")) return Fail(error);
      if (stop_ == -1 && key_.empty() && !escaped_)
        return Fail(error, line_, "the input ends before the end line (a dump cut short?)");
      if (stop_ == -1) return Fail(error, line_, "the last line has no line end");
      if (stop_ == '\n') return EndLine(error);
      if (!ReadField(&content_, kesh::native::kMaxDataSize, "content")) return Fail(error);
      if (stop_ == '\t') return Fail(error, line_, column_, "a second tab (a tab in a key or content is \\x09)");
      if (stop_ == -1) return Fail(error, line_, "the last line has no line end");
      datum key = {key_.data(), static_cast<int>(key_.size())};
      datum content = {content_.data(), static_cast<int>(content_.size())};
      int r = kesh_store(db_, key, content, KESH_STORE_INSERT);
      if (r == 1) return Fail(error, line_, "the key of this line was on an earlier line too");
      if (r != 0) return Fail(error, line_, "not stored: %s", kesh_strerror(kesh_errno));
      ++records_;
      progress.Tick(records_, in_->consumed());
    }
  }

 private:
  // Reads and unescapes bytes into *out up to a tab, a line end or the end
  // of input (kept in stop_: '\t', '\n' or -1). False with message_ set on
  // a byte that must have been escaped, a bad escape, a field too long, or
  // a read error.
  bool ReadField(std::string *out, uint32_t limit, const char *what) {
    out->clear();
    escaped_ = false;
    for (;;) {
      int c = in_->Get();
      ++column_;
      if (c == -1) {
        if (in_->failed()) return Say("standard input: %s", std::strerror(in_->error()));
        stop_ = -1;
        return true;
      }
      if (c == '\t' || c == '\n') {
        stop_ = c;
        return true;
      }
      if (c == '\\') {
        escaped_ = true;
        int e = in_->Get();
        ++column_;
        if (e == '\\') {
          c = '\\';
        } else if (e == 'x') {
          int hi = HexValue(in_->Get()), lo = HexValue(in_->Get());
          column_ += 2;
          if (hi < 0 || lo < 0) return SayAt("\\x must be followed by two hex digits");
          c = hi * 16 + lo;
        } else {
          return SayAt("unknown escape (only \\\\ and \\xHH are)");
        }
      } else if (c < 0x20 || c >= 0x7f) {
        return SayAt("byte 0x%02x must be escaped as \\x%02x", c, c);
      }
      if (out->size() >= limit) return SayAt("%s longer than %u bytes", what, limit);
      out->push_back(static_cast<char>(c));
    }
  }

  // A line with no tab: it must be the end line, its count must match,
  // and nothing may follow it.
  bool EndLine(std::string *error) {
    const size_t prefix = sizeof kDumpEnd - 1;
    bool shaped = !escaped_ && key_.size() > prefix && key_.compare(0, prefix, kDumpEnd) == 0 &&
                  key_.size() - prefix <= 19;
    for (size_t i = prefix; shaped && i < key_.size(); ++i)
      shaped = key_[i] >= '0' && key_[i] <= '9';
    if (!shaped)
      return Fail(error, line_, "no tab between key and content (and not the end line \"%sN\")",
                  kDumpEnd);
    unsigned long long counted = std::strtoull(key_.c_str() + prefix, nullptr, 10);
    if (counted != records_)
      return Fail(error, line_, "the end line counts %llu records but %llu came before it", counted,
                  static_cast<unsigned long long>(records_));
    if (in_->Get() != -1) return Fail(error, line_ + 1, "text after the end line");
    if (in_->failed()) return Fail(error, line_ + 1, "standard input: %s", std::strerror(in_->error()));
    return true;
  }

  template <typename... Args>
  bool Say(const char *fmt, Args... args) {
    char text[256];
    std::snprintf(text, sizeof text, fmt, args...);
    message_ = "line " + std::to_string(line_) + ": " + text;
    return false;
  }
  template <typename... Args>
  bool SayAt(const char *fmt, Args... args) {
    char text[256];
    std::snprintf(text, sizeof text, fmt, args...);
    message_ = "line " + std::to_string(line_) + ", column " + std::to_string(column_) + ": " + text;
    return false;
  }
  bool Fail(std::string *error) {
    *error = message_;
    return false;
  }
  template <typename... Args>
  bool Fail(std::string *error, uint64_t line, const char *fmt, Args... args) {
    char text[256];
    std::snprintf(text, sizeof text, fmt, args...);
    *error = "line " + std::to_string(line) + ": " + text;
    return false;
  }
  template <typename... Args>
  bool Fail(std::string *error, uint64_t line, uint64_t column, const char *fmt, Args... args) {
    char text[256];
    std::snprintf(text, sizeof text, fmt, args...);
    *error = "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + text;
    return false;
  }

  Input *in_;
  kesh_db db_;
  std::string key_, content_;
  int stop_ = 0;
  bool escaped_ = false;
  uint64_t line_ = 1;
  uint64_t column_ = 0;
  uint64_t records_ = 0;
  std::string message_;  // set by Say and SayAt, taken by Fail(error)
};

// Whether an existing target may be replaced without --replace: only an
// empty file or a native database that holds no records.
bool HoldsNothing(const std::string &file, uint64_t size) {
  if (size == 0) return true;
  std::unique_ptr<Database> db;
  DamageRecord where;
  return kesh::api::OpenForInspection(file, &db, &where).ok() && db->header().record_count == 0;
}

int Load(const std::string &given, bool replace, int block_size) {
  // A symbolic link stays a link: the new file takes the name it points at.
  std::string target = given;
  char resolved[PATH_MAX];
  struct stat lst;
  if (::lstat(given.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (::realpath(given.c_str(), resolved) == nullptr) {
      Complain(given, "cannot follow the link: %s", std::strerror(errno));
      return 2;
    }
    target = resolved;
  }

  // An existing target is held with a shared lock while the new file is
  // built: no writer can change what is about to be replaced, and a writer
  // holding it now makes the load refuse before reading anything.
  struct stat st;
  bool exists = ::stat(target.c_str(), &st) == 0;
  kesh::File old;
  mode_t mode = 0666;
  if (exists) {
    if (!S_ISREG(st.st_mode)) {
      Complain(given, "not a regular file");
      return 2;
    }
    Status s = kesh::File::Open(target, O_RDONLY, 0, &old);
    if (!s.ok()) {
      Complain(given, "%s", Explain(s).c_str());
      return 2;
    }
    if (::flock(old.fd(), LOCK_SH | LOCK_NB) != 0) {
      Complain(given, "in use by another process");
      return 2;
    }
    if (!replace && !HoldsNothing(target, static_cast<uint64_t>(st.st_size))) {
      Complain(given, "exists and holds data; --replace to overwrite it");
      return 2;
    }
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }

  // The directory is opened first: the rename is made durable by flushing
  // it, and a load that could not do so is refused before it starts.
  const std::string dir = kesh::DirectoryOf(target);
  kesh::File directory;
  Status opened = kesh::File::OpenDirectory(dir, &directory);
  if (!opened.ok()) {
    Complain(dir, "cannot open the directory to flush it: %s", Explain(opened).c_str());
    return 2;
  }
  std::snprintf(temp_path, sizeof temp_path, "%s/.keshtool-load-XXXXXX", dir.c_str());
  kesh::File temp;
  {
    int fd = ::mkostemp(temp_path, O_CLOEXEC);
    if (fd < 0) {
      Complain(dir, "cannot make a temporary file: %s", std::strerror(errno));
      return 2;
    }
    temp_live = 1;
    (void)kesh::File::Adopt(fd, &temp);
  }
  auto give_up = [&](int status) {
    temp_live = 0;
    ::unlink(temp_path);
    return status;
  };
  if (::fchmod(temp.fd(), mode) != 0 ||
      (exists && ::fchown(temp.fd(), st.st_uid, st.st_gid) != 0 && errno != EPERM)) {
    Complain(temp_path, "%s", std::strerror(errno));
    return give_up(2);
  }
  kesh_db db = kesh_open(temp_path, block_size, KESH_OPEN_NEW, static_cast<int>(mode), nullptr);
  if (db == nullptr) {
    Complain(temp_path, "%s", kesh_strerror(kesh_errno));
    return give_up(2);
  }

  Input in;
  Loader loader(&in, db);
  std::string error;
  bool ok = loader.Run(&error);
  kesh_close(db);
  if (!ok) {
    Complain("standard input", "%s; %s is unchanged", error.c_str(), given.c_str());
    return give_up(1);
  }
  // The new file reaches the disk before its name does, so a power cut
  // leaves the old database or the whole new one.
  Status s = temp.Sync();
  if (!s.ok()) {
    Complain(temp_path, "%s", Explain(s).c_str());
    return give_up(1);
  }
  // Without a target, link(2) gives the name only if nobody took it since:
  // a file made meanwhile is never replaced unasked.
  int r = exists ? ::rename(temp_path, target.c_str()) : ::link(temp_path, target.c_str());
  if (r != 0) {
    Complain(given, "%s", errno == EEXIST ? "made by someone else during the load; nothing replaced"
                                          : std::strerror(errno));
    return give_up(1);
  }
  if (!exists) ::unlink(temp_path);
  temp_live = 0;
  // Until the directory is on disk, a power cut can undo the rename.
  s = directory.Sync();
  if (!s.ok()) {
    Complain(given,
             "the new database is in place, but its directory was not flushed (%s): "
             "a power cut may bring back what was there before",
             Explain(s).c_str());
    return 1;
  }
  std::printf("%s: %llu records loaded\n", given.c_str(),
              static_cast<unsigned long long>(loader.records()));
  return 0;
}

// ---------------------------------------------------------------- compact

int Compact(const std::string &file) {
  // kesh_open would make a missing file; compaction works on one that is.
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    Complain(file, "%s", std::strerror(errno));
    return 2;
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0) {
    Complain(file, "%s", kesh_strerror(KESH_ERR_NOT_KESH));
    return 2;
  }
  kesh_db db = kesh_open(file.c_str(), 0, KESH_OPEN_CREATE, 0664, nullptr);
  if (db == nullptr) {
    int code = kesh_errno;
    Complain(file, "%s", kesh_strerror(code));
    return code == KESH_ERR_DAMAGED ? 1 : 2;
  }
  // The size before is the file's size as it stands on disk, preallocated
  // tail included, since that is what compaction gives back.
  unsigned long long before = static_cast<unsigned long long>(st.st_size);
  if (kesh_reorganize(db) != 0) {
    int code = kesh_errno;
    kesh_close(db);
    // A failed flush of the directory comes after the rename: the file
    // under the name is then the compact one, though not for certain on
    // disk. (Another file under the name, made by someone else, is the
    // refusal KESH_ERR_MOVED.)
    struct stat now;
    if (code != KESH_ERR_MOVED && ::stat(file.c_str(), &now) == 0 &&
        (now.st_ino != st.st_ino || now.st_dev != st.st_dev))
      Complain(file,
               "compacted, but the directory was not flushed (%s): "
               "a power cut may bring back the file as it was",
               kesh_strerror(code));
    else
      Complain(file, "not compacted: %s", kesh_strerror(code));
    return 1;
  }
  // The count of the new file: the records copied, whatever the old
  // header said.
  unsigned records = db->db->header().record_count;
  kesh_close(db);
  unsigned long long after = 0;
  if (::stat(file.c_str(), &st) == 0) after = static_cast<unsigned long long>(st.st_size);
  std::printf("%s: %llu bytes before, %llu after, %u records\n", file.c_str(), before, after,
              records);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') program = argv[0];
  if (argc < 2) Usage();
  const std::string command = argv[1];
  if (command == "-h" || command == "--help") {
    std::printf("usage: %s check|stat|dump|load|compact ... (see keshtool(1))\n", program);
    return FinishOutput(0);
  }

  bool json = false, twofile = false, replace = false;
  int block_size = 0;
  static const struct option longopts[] = {
      {"json", no_argument, nullptr, 'j'},
      {"twofile", no_argument, nullptr, 't'},
      {"replace", no_argument, nullptr, 'r'},
      {"block-size", required_argument, nullptr, 'b'},
      {nullptr, 0, nullptr, 0},
  };
  // Options follow the command; each command takes only its own.
  const char *allowed = command == "stat" ? "j" : command == "dump" ? "t" : command == "load" ? "rb" : "";
  opterr = 0;
  optind = 2;
  int c;
  while ((c = getopt_long(argc, argv, "b:r", longopts, nullptr)) != -1) {
    if (c == '?' || c == ':' || std::strchr(allowed, c) == nullptr) {
      if (c == '?' && optopt == 'b')
        std::fprintf(stderr, "%s: %s: -b needs a block size\n", program, command.c_str());
      else
        std::fprintf(stderr, "%s: %s: option %s not known here\n", program, command.c_str(),
                     argv[optind - 1]);
      Usage();
    }
    switch (c) {
      case 'j':
        json = true;
        break;
      case 't':
        twofile = true;
        break;
      case 'r':
        replace = true;
        break;
      case 'b': {
        char *end = nullptr;
        errno = 0;
        long v = std::strtol(optarg, &end, 10);
        // The range first: a value past 32 bits must not wrap into one
        // that passes (4294967808 is not 512).
        if (errno != 0 || end == optarg || *end != '\0' || v < 0 ||
            v > static_cast<long>(kesh::native::kMaxBlockSize) ||
            (v != 0 && !kesh::native::IsValidBlockSize(static_cast<uint32_t>(v)))) {
          std::fprintf(stderr, "%s: %s: block size must be 0 or a power of two from 512 to 65536\n",
                       program, optarg);
          Usage();
        }
        block_size = static_cast<int>(v);
        break;
      }
    }
  }
  if (optind != argc - 1) Usage();
  const std::string file = argv[optind];

  if (command == "check") return FinishOutput(Check(file));
  if (command == "stat") return FinishOutput(Stat(file, json));
  if (command == "dump") return FinishOutput(twofile ? DumpTwoFile(file) : DumpNative(file));
  if (command == "compact") return FinishOutput(Compact(file));
  if (command == "load") {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, RemoveTempAndDie);
    return FinishOutput(Load(file, replace, block_size));
  }
  std::fprintf(stderr, "%s: unknown command \"%s\"\n", program, command.c_str());
  Usage();
}
