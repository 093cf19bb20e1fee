/*
 * Turns failure codes and damage records into message text, writes messages to standard error, and
 * settles the exit status once standard output has been flushed. Complain puts the program name
 * and a file before its text, while Cause, Explain, Where and Quoted only build words and print
 * nothing. ComplainOutputFailed and EndOutput share a flag, so the first has to run before the
 * second for a lost write to be told a single time.
 */
#include "messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <kesh/kesh.h>

#include "text_format.h"

namespace keshtool {

namespace {

// Holds the caller's pointer, not a copy, so a string given to SetProgramName must outlive every
// later message, as argv[0] does.
const char *program_name = "keshtool";

// Set once a failed write of standard output has been told, so that it is
// told once.
bool output_failure_told = false;

}  // namespace

const char *ProgramName() { return program_name; }

void SetProgramName(const char *name) {
  if (name != nullptr && name[0] != '\0') program_name = name;
}

void Complain(const std::string &file, const char *fmt, ...) {
  std::fprintf(stderr, "%s: %s: ", program_name, file.c_str());
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

const char *Cause(int code) {
  switch (code) {
    case KESH_ERR_NOMEM: return "Out of memory";
    case KESH_ERR_BLOCK_SIZE: return "Block size must be 0 or a power of two from 512 to 65536";
    case KESH_ERR_OPEN: return "Cannot be opened";
    case KESH_ERR_NO_FILE: return "No such file or directory";
    case KESH_ERR_ACCESS: return "Permission denied";
    case KESH_ERR_LOCKED: return "In use by another process";
    case KESH_ERR_NOT_KESH: return "Not a kesh database";
    case KESH_ERR_DAMAGED: return "The file is damaged";
    case KESH_ERR_READ_ONLY: return "Opened for reading only";
    case KESH_ERR_BAD_ARG: return "Invalid argument";
    case KESH_ERR_EXISTS: return "The key is already stored";
    case KESH_ERR_NOT_FOUND: return "The key is not stored";
    case KESH_ERR_KEY_SIZE: return "The key is longer than a kesh database holds";
    case KESH_ERR_DATA_SIZE: return "The content is longer than a kesh database holds";
    case KESH_ERR_DB_FULL: return "The database would grow past the largest size it can have";
    case KESH_ERR_NO_SPACE: return "No space left on device";
    case KESH_ERR_FILE_SIZE: return "File size limit exceeded";
    case KESH_ERR_IO: return "Input/output error";
    case KESH_ERR_FAILED: return "A write failed earlier, so no more changes are taken";
    case KESH_ERR_HASH_CLUSTER: return "Too many keys have the same hash value";
    case KESH_ERR_VERSION: return "Made by a newer kesh: a format version this one cannot read";
    case KESH_ERR_NOT_REGULAR: return "Not a regular file";
    case KESH_ERR_MOVED: return "Renamed or replaced by another process meanwhile";
    default: return kesh_strerror(code);  // none a tool meets: the library's own text
  }
}

std::string Explain(kesh::Status st) {
  if (st.sys_errno() != 0) return std::strerror(st.sys_errno());
  return Cause(st.code());
}

std::string ExplainErrno(int e) { return std::strerror(e); }

std::string Where(const kesh::DamageRecord &d) {
  if (!d.seen) return "";
  return d.what + " (at byte " + std::to_string(d.offset) + ")";
}

std::string Quoted(std::string_view bytes) {
  constexpr size_t kShown = 60;
  std::string text;
  // Cut before escaping, so no escape sequence is split: 60 bytes show whole, 61 show the first 60
  // and then the dots.
  AppendText(&text, bytes.substr(0, kShown));
  return "\"" + text + (bytes.size() > kShown ? "\"..." : "\"");
}

void ComplainOutputFailed(int e) {
  Complain("standard output", "%s", std::strerror(e));
  output_failure_told = true;
}

int EndOutput(int status) {
  int error = std::fflush(stdout) == 0 ? 0 : errno;
  // A flush can succeed after an earlier write was lost, but the stream's error indicator stays
  // set, so both are tested. The errno of that earlier write is not kept, hence the plain "write
  // error" below.
  if (error == 0 && !std::ferror(stdout)) return status;
  if (!output_failure_told)
    Complain("standard output", "%s", error != 0 ? std::strerror(error) : "write error");
  // Only success is turned into failure: 0 becomes 1, while 1 and 2 stay as the command returned
  // them.
  return status == kExitDone ? kExitFailed : status;
}

}  // namespace keshtool
