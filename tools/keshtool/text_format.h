// Tab-separated text (docs/text-format.md): one record a line, the key, a
// tab, the content. Written by export and list, read by import; the keys
// and contents given to get, set and remove as arguments use its escapes.
//
//   \\  backslash     \t  tab     \n  line feed     \r  carriage return
//   \xHH  any byte (two hex digits, either case)
//
// The writer escapes the backslash, every control byte, and every byte
// that is not part of well-formed UTF-8 of a printable character; the rest
// (printable ASCII, UTF-8 text) stays as it is, so text reads as text. The
// dump format's escapes (\\ and \xHH) are a subset, so a dump's field is
// also an argument.
#ifndef KESH_TOOLS_KESHTOOL_TEXT_FORMAT_H
#define KESH_TOOLS_KESHTOOL_TEXT_FORMAT_H

#include <cstdint>
#include <string>
#include <string_view>

#include "input.h"
#include "output.h"

namespace keshtool {

// Appends the text form of bytes to *out.
void AppendText(std::string *out, std::string_view bytes);
// The same into out, in parts of some KiB (cut between characters, never
// inside one), so that a large content never sits whole in the buffer.
void WriteText(Output *out, std::string_view bytes);

// The bytes that an argument stands for: its escapes decoded, every other
// byte as it is (an argument may hold a raw tab, or UTF-8). False with
// *error naming the column (a byte of the argument, from 1) of a bad
// escape.
bool Unescape(std::string_view text, std::string *out, std::string *error);

// Reads tab-separated records from standard input, one at a time. Lines
// and columns (bytes of a line) are counted from 1. A refusal leaves its
// text, "line N: ..." or "line N, column M: ...", in error().
class TextReader {
 public:
  enum class Step { kRecord, kEnd, kRefused };

  // Keys and contents longer than these (once unescaped) are refused.
  TextReader(uint32_t max_key_size, uint32_t max_content_size)
      : max_key_size_(max_key_size), max_content_size_(max_content_size) {}

  // The next line: a record (key() and content() hold it, line() is its
  // number), the end of the input, or a refusal.
  Step Next();

  const std::string &key() const { return key_; }
  const std::string &content() const { return content_; }
  uint64_t line() const { return line_; }
  uint64_t bytes_read() const { return in_.consumed(); }
  // Bytes the input holds, 0 when unknown (Input::expected).
  uint64_t bytes_expected() const { return in_.expected(); }
  const std::string &error() const { return error_; }

  // Formats a refusal of the given line (and column, unless 0) into
  // error(); returns false.
  bool Refuse(uint64_t line, uint64_t column, const char *fmt, ...)
      __attribute__((format(printf, 4, 5)));

 private:
  bool ReadField(std::string *out, uint32_t limit, const char *what);

  Input in_;
  const uint32_t max_key_size_, max_content_size_;
  std::string key_, content_;
  int stop_ = 0;  // what ended the last field: '\t', '\n' or -1 (end of input)
  uint64_t line_ = 0;
  uint64_t column_ = 0;
  std::string error_;
};

}  // namespace keshtool

#endif  // KESH_TOOLS_KESHTOOL_TEXT_FORMAT_H
