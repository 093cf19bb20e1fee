#include "dump_format.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace keshtool {

// ---------------------------------------------------------------- writer

void DumpWriter::Line(const std::string &text) {
  out_->text() += text;
  out_->text() += '\n';
  out_->Flow();
}

void DumpWriter::Record(const char *key, size_t key_size, const char *content,
                        size_t content_size) {
  Escape(key, key_size);
  out_->text() += '\t';
  Escape(content, content_size);
  out_->text() += '\n';
  out_->Flow();
}

bool DumpWriter::End(uint64_t records) {
  Line(kDumpEnd + std::to_string(records));
  return Finish();
}

// Printable ASCII but the backslash stays as it is; every other byte (tab
// and line end included, which frame the record) is \xHH.
void DumpWriter::Escape(const char *p, size_t n) {
  static const char hex[] = "0123456789abcdef";
  std::string &buf = out_->text();
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      buf += static_cast<char>(c);
    } else if (c == '\\') {
      buf += "\\\\";
    } else {
      char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
      buf.append(esc, 4);
    }
    // A large key or content goes out in parts, not whole into the buffer.
    if ((i & 4095) == 4095) out_->Flow();
  }
}

// ---------------------------------------------------------------- reader

namespace {

int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool DumpReader::Refuse(uint64_t line, uint64_t column, const char *fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  error_ = "line " + std::to_string(line);
  if (column != 0) error_ += ", column " + std::to_string(column);
  error_ += ": ";
  error_ += text;
  return false;
}

bool DumpReader::ReadHeader() {
  // A field refused (input that cannot be read) keeps its own reason.
  if (!ReadField(&key_, max_key_size_, "header")) return false;
  if (stop_ != '\n' || escaped_ || key_ != kDumpHeader)
    // A first line with a tab is likely a record of tab-separated text.
    return Refuse(1, 0, "not a kesh dump (the first line must be \"%s\"%s)", kDumpHeader,
                  stop_ == '\t' ? "; import reads tab-separated text" : "");
  return true;
}

bool DumpReader::ReadLine() {
  ++line_;
  column_ = 0;
  if (!ReadField(&key_, max_key_size_, "key")) return false;
  if (stop_ == -1 && key_.empty() && !escaped_)
    return Refuse(line_, 0, "the input ends before the end line (a dump cut short?)");
  if (stop_ == -1) return Refuse(line_, 0, "the last line has no line end");
  if (stop_ == '\n') return EndLine();
  if (!ReadField(&content_, max_content_size_, "content")) return false;
  if (stop_ == '\t')
    return Refuse(line_, column_, "a second tab (a tab in a key or content is \\x09)");
  if (stop_ == -1) return Refuse(line_, 0, "the last line has no line end");
  ++records_;
  return true;
}

// Reads and unescapes bytes into *out up to a tab, a line end or the end of
// input (kept in stop_: '\t', '\n' or -1). Refuses a byte that must have
// been escaped, a bad escape, a field too long, or a read error.
bool DumpReader::ReadField(std::string *out, uint32_t limit, const char *what) {
  out->clear();
  escaped_ = false;
  for (;;) {
    int c = in_.Get();
    ++column_;
    if (c == -1) {
      if (in_.failed()) return Refuse(line_, 0, "cannot be read: %s", std::strerror(in_.error()));
      stop_ = -1;
      return true;
    }
    if (c == '\t' || c == '\n') {
      stop_ = c;
      return true;
    }
    if (c == '\\') {
      escaped_ = true;
      int e = in_.Get();
      ++column_;
      if (e == '\\') {
        c = '\\';
      } else if (e == 'x') {
        int hi = HexValue(in_.Get()), lo = HexValue(in_.Get());
        column_ += 2;
        if (hi < 0 || lo < 0)
          return Refuse(line_, column_, "\\x must be followed by two hex digits");
        c = hi * 16 + lo;
      } else {
        return Refuse(line_, column_, "unknown escape (only \\\\ and \\xHH are)");
      }
    } else if (c < 0x20 || c >= 0x7f) {
      return Refuse(line_, column_, "byte 0x%02x must be escaped as \\x%02x", c, c);
    }
    if (out->size() >= limit) return Refuse(line_, column_, "%s longer than %u bytes", what, limit);
    out->push_back(static_cast<char>(c));
  }
}

// A line with no tab: it must be the end line, its count must match, and
// nothing may follow it.
bool DumpReader::EndLine() {
  const size_t prefix = sizeof kDumpEnd - 1;
  bool shaped = !escaped_ && key_.size() > prefix && key_.compare(0, prefix, kDumpEnd) == 0 &&
                key_.size() - prefix <= 19;
  for (size_t i = prefix; shaped && i < key_.size(); ++i)
    shaped = key_[i] >= '0' && key_[i] <= '9';
  if (!shaped)
    return Refuse(line_, 0, "no tab between key and content (and not the end line \"%sN\")",
                  kDumpEnd);
  unsigned long long counted = std::strtoull(key_.c_str() + prefix, nullptr, 10);
  if (counted != records_)
    return Refuse(line_, 0, "the end line counts %llu records but %llu came before it", counted,
                  static_cast<unsigned long long>(records_));
  if (in_.Get() != -1) return Refuse(line_ + 1, 0, "text after the end line");
  if (in_.failed())
    return Refuse(line_ + 1, 0, "cannot be read: %s", std::strerror(in_.error()));
  at_end_ = true;
  return true;
}

}  // namespace keshtool
