#include "text_format.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace keshtool {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kEscapes[] = "the escapes are \\\\ \\t \\n \\r and \\xHH";

int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte that the one-letter escape \e stands for, -1 if e is none.
int ShortEscape(int e) {
  switch (e) {
    case '\\': return '\\';
    case 't': return '\t';
    case 'n': return '\n';
    case 'r': return '\r';
    default: return -1;
  }
}

// Bytes that the writer keeps as they are, one at a time: printable ASCII
// but the backslash.
bool PlainAscii(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '\\'; }

// The length of the well-formed UTF-8 sequence at p (left bytes available)
// when it encodes a printable character, U+00A0 or above (no C1 control,
// no surrogate, no overlong form, nothing past U+10FFFF); 0 otherwise.
size_t PrintableUtf8(const unsigned char *p, size_t left) {
  const unsigned char c = p[0];
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    if (c == 0xC2) lo = 0xA0;  // U+0080 to U+009F are the C1 controls
  } else if (c == 0xE0) {
    len = 3, lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    len = 3;
  } else if (c == 0xED) {
    len = 3, hi = 0x9F;  // not the surrogates
  } else if (c == 0xF0) {
    len = 4, lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    len = 4;
  } else if (c == 0xF4) {
    len = 4, hi = 0x8F;
  } else {
    return 0;
  }
  if (left < len || p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < len; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return len;
}

}  // namespace

// ---------------------------------------------------------------- writer

void AppendText(std::string *out, std::string_view bytes) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // A run of bytes kept as they are goes in at once.
    size_t run = i;
    for (;;) {
      if (run < n && PlainAscii(p[run])) {
        ++run;
      } else if (size_t len = run < n && p[run] >= 0x80 ? PrintableUtf8(p + run, n - run) : 0) {
        run += len;
      } else {
        break;
      }
    }
    out->append(bytes.data() + i, run - i);
    if (run == n) return;
    const unsigned char c = p[run];
    char esc[4] = {'\\', 0, 0, 0};
    switch (c) {
      case '\\': esc[1] = '\\'; break;
      case '\t': esc[1] = 't'; break;
      case '\n': esc[1] = 'n'; break;
      case '\r': esc[1] = 'r'; break;
      default:
        esc[1] = 'x', esc[2] = kHex[c >> 4], esc[3] = kHex[c & 15];
        break;
    }
    out->append(esc, esc[2] != 0 ? 4 : 2);
    i = run + 1;
  }
}

void WriteText(Output *out, std::string_view bytes) {
  constexpr size_t kPart = 1 << 16;
  while (bytes.size() > kPart) {
    // Not before a continuation byte, so that a UTF-8 character is written
    // whole or escaped whole as it would be in one piece.
    size_t cut = kPart;
    for (int back = 0; back < 3 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80; ++back)
      --cut;
    AppendText(&out->text(), bytes.substr(0, cut));
    out->Flow();
    bytes.remove_prefix(cut);
  }
  AppendText(&out->text(), bytes);
}

bool Unescape(std::string_view text, std::string *out, std::string *error) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '\\') {
      out->push_back(static_cast<char>(c));
      continue;
    }
    if (i + 1 == text.size()) {
      *error = "column " + std::to_string(i + 1) +
               ": a backslash at the end (a backslash itself is written \\\\)";
      return false;
    }
    const int e = static_cast<unsigned char>(text[++i]);
    if (e == 'x') {
      int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        *error = "column " + std::to_string(i) + ": \\x must be followed by two hex digits";
        return false;
      }
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (int b = ShortEscape(e); b >= 0) {
      out->push_back(static_cast<char>(b));
    } else {
      *error = "column " + std::to_string(i) + ": unknown escape (" + kEscapes + ")";
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- reader

bool TextReader::Refuse(uint64_t line, uint64_t column, const char *fmt, ...) {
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

TextReader::Step TextReader::Next() {
  ++line_;
  column_ = 0;
  const uint64_t line_start = in_.consumed();
  if (!ReadField(&key_, max_key_size_, "key")) return Step::kRefused;
  if (stop_ == -1 && in_.consumed() == line_start) return Step::kEnd;
  if (stop_ != '\t') {
    // The text of the line is in key_ (unescaped): enough to tell a dump
    // or an empty line from a record without its tab.
    if (line_ == 1 && key_ == "kesh-dump 1")
      Refuse(line_, 0, "this is a kesh dump; load reads it, import reads tab-separated text");
    else if (key_.empty() && in_.consumed() == line_start + 1)
      Refuse(line_, 0, "an empty line (each line is a key, a tab and a content)");
    else
      Refuse(line_, 0, "no tab between key and content");
    return Step::kRefused;
  }
  if (!ReadField(&content_, max_content_size_, "content")) return Step::kRefused;
  if (stop_ == '\t') {
    Refuse(line_, column_, "a second tab (a tab in a key or content is written \\t)");
    return Step::kRefused;
  }
  // A last line without its line end is taken: text made by hand often
  // lacks it, and the format has no end line by which to tell a cut.
  return Step::kRecord;
}

// Reads and unescapes bytes into *out up to a tab, a line end or the end of
// input (kept in stop_: '\t', '\n' or -1). Refuses a control byte that must
// have been escaped, a bad escape, a field too long, or a read error.
bool TextReader::ReadField(std::string *out, uint32_t limit, const char *what) {
  out->clear();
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
      int e = in_.Get();
      ++column_;
      if (e == 'x') {
        int hi = HexValue(in_.Get()), lo = HexValue(in_.Get());
        column_ += 2;
        if (hi < 0 || lo < 0)
          return Refuse(line_, column_, "\\x must be followed by two hex digits");
        c = hi * 16 + lo;
      } else if (e == '\n' || e == -1) {
        if (in_.failed()) return Refuse(line_, 0, "cannot be read: %s", std::strerror(in_.error()));
        return Refuse(line_, column_ - 1,
                      "a backslash at the end of the line (a backslash itself is written \\\\)");
      } else if ((c = ShortEscape(e)) < 0) {
        return Refuse(line_, column_, "unknown escape (%s)", kEscapes);
      }
    } else if (c == '\r') {
      return Refuse(line_, column_,
                    "a carriage return (a file with DOS line ends?); in a key or content it "
                    "is written \\r");
    } else if (c < 0x20 || c == 0x7f) {
      return Refuse(line_, column_, "byte 0x%02x must be written \\x%02x", c, c);
    }
    if (out->size() >= limit) return Refuse(line_, column_, "%s longer than %u bytes", what, limit);
    out->push_back(static_cast<char>(c));
  }
}

}  // namespace keshtool
