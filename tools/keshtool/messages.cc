#include "messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kesh/kesh.h>

namespace keshtool {

namespace {

const char *program_name = "keshtool";

// Set once a failed write of standard output has been told, so that it is
// told once.
bool output_failure_told = false;

}  // namespace

const char *ProgramName() { return program_name; }

void SetProgramName(const char *name) {
  if (name != nullptr && name[0] != '\0') program_name = name;
}

void Usage() {
  const char *p = program_name;
  std::fprintf(stderr,
               "usage: %s check FILE\n"
               "       %s stat [--json] FILE\n"
               "       %s dump FILE\n"
               "       %s dump --twofile NAME\n"
               "       %s load [--replace] [-b block_size] FILE\n"
               "       %s compact FILE\n",
               p, p, p, p, p, p);
  std::exit(kExitUnusable);
}

void Complain(const std::string &file, const char *fmt, ...) {
  std::fprintf(stderr, "%s: %s: ", program_name, file.c_str());
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

std::string Explain(kesh::Status st) {
  std::string text = kesh_strerror(st.code());
  if (st.sys_errno() != 0) text += std::string(" (") + std::strerror(st.sys_errno()) + ")";
  return text;
}

std::string ExplainErrno(int e) { return Explain(kesh::Status::FromErrno(e)); }

std::string Where(const kesh::DamageRecord &d) {
  if (!d.seen) return "";
  return d.what + " (at byte " + std::to_string(d.offset) + ")";
}

void ComplainOutputFailed(int e) {
  Complain("standard output", "%s", std::strerror(e));
  output_failure_told = true;
}

int EndOutput(int status) {
  int error = std::fflush(stdout) == 0 ? 0 : errno;
  if (error == 0 && !std::ferror(stdout)) return status;
  if (!output_failure_told)
    Complain("standard output", "%s", error != 0 ? std::strerror(error) : "write error");
  return status == kExitDone ? kExitFailed : status;
}

}  // namespace keshtool
