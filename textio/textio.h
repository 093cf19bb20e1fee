// Line and text handling shared by the three interactive testers
// (keshprobe, handleprobe, classicprobe); it belongs to none of them.
//
// Input rules: a command is the first character of a line, the rest of the
// line is read and dropped; a typed line keeps what fits its buffer and the
// rest of the line is dropped, so it never becomes a command; a line cut
// short by end of input still counts; every byte value is an ordinary
// character, NUL included. Standard output is flushed before every read so
// that a prompt is visible before the program waits.
#ifndef KESH_TEXTIO_TEXTIO_H
#define KESH_TEXTIO_TEXTIO_H

#include <cstdio>

#include <kesh/datum.h>

namespace kesh_textio {

// Line buffers of the testers, the terminating NUL counted.
constexpr int kKeyLineSize = 512;
constexpr int kContentLineSize = 1008;

// Prints the prompt "com -> ", reads one command line from standard input
// and returns its first character (0..255); end of input before any
// character is the command 'q'. A bare newline returns '\n'.
int prompt_command();

// Reads one line into buf (size bytes, room for the NUL counted), without
// its newline. Returns false when input ended before any character; buf
// then holds the empty line.
bool read_line(std::FILE *in, char *buf, int size);

// Reads and drops characters up to and including a newline, or to end of
// input.
void drop_line(std::FILE *in);

// The typed datum of a line buffer: the bytes up to the first NUL, plus
// that NUL.
datum typed(char *buf);

// Length of the shown text of d: its bytes up to the first NUL, or dsize
// bytes when no NUL comes first; 0 for a null dptr.
int shown_length(datum d);

// printf with one "%s"-like slot filled by the shown text of d:
// prefix, the shown text, suffix.
void print_shown(const char *prefix, datum d, const char *suffix);

// Prints the prompt, reads a typed line into buf and returns its typed
// datum. End of input before any character leaves the empty line, so
// nothing of an earlier command is reused.
datum prompt_line(const char *prompt, char *buf, int size);

// The answer of f: the content as shown text, or that there is none.
void print_fetched(datum content);

// What handleprobe and classicprobe share: the usage line for two or more
// operands (then exit with status 2), and the seven help lines.
[[noreturn]] void dbm_usage(const char *program);
void print_dbm_help();

}  // namespace kesh_textio

#endif  // KESH_TEXTIO_TEXTIO_H
