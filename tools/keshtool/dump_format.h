// The dump format (docs/dump-format.md): a header line, one line per
// record (escaped key, a tab, escaped content), and an end line that
// counts the records, so that a dump cut short is refused rather than
// loaded in part. The writer escapes every byte outside printable ASCII and
// the backslash; the reader takes a dump from standard input, one record at
// a time, and refuses a malformed one with the line (and column) at fault.
#ifndef KESH_TOOLS_KESHTOOL_DUMP_FORMAT_H
#define KESH_TOOLS_KESHTOOL_DUMP_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "input.h"
#include "output.h"

namespace keshtool {

constexpr const char kDumpHeader[] = "kesh-dump 1";
constexpr const char kDumpEnd[] = "kesh-dump end ";

// Writes dump lines to standard output (through out).
class DumpWriter {
 public:
  explicit DumpWriter(Output *out) : out_(out) {}

  void Header() { Line(kDumpHeader); }
  void Record(const char *key, size_t key_size, const char *content, size_t content_size);
  // The end line, then everything flushed. False when standard output
  // refused the bytes (a full disk, a closed pipe under SIG_IGN): the dump
  // is then not whole, and the Output's error() tells why.
  bool End(uint64_t records);
  // Flushes what is buffered, for a dump that ends without its end line.
  // False as End is.
  bool Finish() { return out_->Flush(); }

 private:
  void Line(const std::string &text);
  void Escape(const char *p, size_t n);

  Output *out_;
};

// Reads a dump from standard input. Lines are counted from 1 (the
// header), columns are bytes of a line from 1. A refusal leaves its text,
// "line N: ..." or "line N, column M: ...", in error().
class DumpReader {
 public:
  enum class Step { kRecord, kEnd, kRefused };

  // Keys and contents longer than these (once unescaped) are refused.
  DumpReader(uint32_t max_key_size, uint32_t max_content_size)
      : max_key_size_(max_key_size), max_content_size_(max_content_size) {}

  // The header line; false if the input does not start with one.
  bool ReadHeader();
  // The next line: a record (key() and content() hold it, line() is its
  // line), the end line (its count matched and nothing follows it), or a
  // refusal.
  Step Next() {
    if (!ReadLine()) return Step::kRefused;
    return at_end_ ? Step::kEnd : Step::kRecord;
  }

  const std::string &key() const { return key_; }
  const std::string &content() const { return content_; }
  uint64_t line() const { return line_; }
  // Bytes of input read so far.
  uint64_t bytes_read() const { return in_.consumed(); }
  // Bytes the input holds, 0 when unknown (Input::expected).
  uint64_t bytes_expected() const { return in_.expected(); }
  const std::string &error() const { return error_; }

  // Formats a refusal of the given line (and column, unless 0) into
  // error(); returns false.
  bool Refuse(uint64_t line, uint64_t column, const char *fmt, ...)
      __attribute__((format(printf, 4, 5)));

 private:
  bool ReadLine();
  bool ReadField(std::string *out, uint32_t limit, const char *what);
  bool EndLine();

  Input in_;
  const uint32_t max_key_size_, max_content_size_;
  std::string key_, content_;
  int stop_ = 0;          // what ended the last field: '\t', '\n' or -1 (end of input)
  bool escaped_ = false;  // the last field held an escape
  uint64_t line_ = 1;
  uint64_t column_ = 0;
  uint64_t records_ = 0;  // record lines read
  bool at_end_ = false;   // the end line has been read
  std::string error_;
};

}  // namespace keshtool

#endif  // KESH_TOOLS_KESHTOOL_DUMP_FORMAT_H
