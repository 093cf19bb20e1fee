/*
 * Reads command and text lines from a stdio stream and prints datums as text. prompt_line chains
 * read_line and typed, so its datum points into the caller's buffer and changes when that is
 * refilled. On output, print_fetched relies on print_shown, which shown_length bounds.
 */
#include "textio.h"

#include <cstdlib>
#include <cstring>

namespace kesh_textio {

int prompt_command() {
  std::printf("com -> ");
  std::fflush(stdout);
  int c = std::getc(stdin);
  if (c == EOF) return 'q';
  // If c is the newline, the line is already used up; dropping here would swallow the next one.
  if (c != '\n') drop_line(stdin);
  return c;
}

void drop_line(std::FILE *in) {
  int c;
  do {
    c = std::getc(in);
  } while (c != EOF && c != '\n');
}

bool read_line(std::FILE *in, char *buf, int size) {
  std::fflush(stdout);
  int kept = 0;
  bool any = false;
  for (;;) {
    int c = std::getc(in);
    if (c == EOF || c == '\n') {
      any = any || c == '\n';
      break;
    }
    any = true;
    // Surplus bytes are read but not stored: size 4 keeps "abc" of "abcdef". size must be at least
    // 1.
    if (kept < size - 1) buf[kept++] = static_cast<char>(c);
  }
  buf[kept] = '\0';
  return any;
}

datum typed(char *buf) {
  datum d;
  d.dptr = buf;
  d.dsize = static_cast<int>(std::strlen(buf)) + 1;
  return d;
}

int shown_length(datum d) {
  if (d.dptr == nullptr || d.dsize <= 0) return 0;
  // Bounded by dsize, since a datum need not contain a NUL.
  const void *nul = std::memchr(d.dptr, '\0', static_cast<size_t>(d.dsize));
  return nul ? static_cast<int>(static_cast<const char *>(nul) - d.dptr) : d.dsize;
}

void print_shown(const char *prefix, datum d, const char *suffix) {
  std::printf("%s%.*s%s", prefix, shown_length(d), d.dptr ? d.dptr : "", suffix);
}

datum prompt_line(const char *prompt, char *buf, int size) {
  std::printf("%s", prompt);
  read_line(stdin, buf, size);
  return typed(buf);
}

void print_fetched(datum content) {
  if (content.dptr == nullptr) {
    std::printf("No such item found.\n\n");
  } else {
    print_shown("data is ->", content, "\n\n");
  }
}

void dbm_usage(const char *program) {
  std::printf("Usage: %s [dbm-file] \n", program);
  std::exit(2);
}

void print_dbm_help() {
  std::printf("c - count elements\n");
  std::printf("d - delete\n");
  std::printf("f - fetch\n");
  std::printf("q - quit\n");
  std::printf("s - store\n");
  std::printf("1 - firstkey\n");
  std::printf("2 - nextkey on last return value\n\n");
}

}  // namespace kesh_textio
