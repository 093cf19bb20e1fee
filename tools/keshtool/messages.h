// What keshtool says and how it ends: the name its messages start with,
// the usage text, the exit statuses, the texts of a failure, and the check
// of standard output that ends every command.
//
// Messages go to standard error as "PROGRAM: FILE: text", PROGRAM being
// the name the tool was invoked under. Reports go to standard output.
#ifndef KESH_TOOLS_KESHTOOL_MESSAGES_H
#define KESH_TOOLS_KESHTOOL_MESSAGES_H

#include <string>

#include "common/status.h"

namespace keshtool {

// Exit statuses.
constexpr int kExitDone = 0;      // the work is done (check: the file is clean)
constexpr int kExitFailed = 1;    // damage found, or the work failed
constexpr int kExitUnusable = 2;  // a usage error, or a file that could not be opened

// The name messages start with: argv[0] as invoked, "keshtool" until main
// has set it (and when argv[0] is empty).
const char *ProgramName();
void SetProgramName(const char *name);

// The usage text on standard error, then exit with kExitUnusable.
[[noreturn]] void Usage();

// "PROGRAM: FILE: text" on standard error.
void Complain(const std::string &file, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The text of a failed Status: the library's, and the system's when a
// system call failed.
std::string Explain(kesh::Status st);
// The same for a system call of the tool's own that left errno e.
std::string ExplainErrno(int e);

// Where damage was first seen: "what (at byte N)", empty if nowhere.
std::string Where(const kesh::DamageRecord &d);

// Tells that standard output refused a write (errno e), once: the command
// has failed, and EndOutput must not say it again.
void ComplainOutputFailed(int e);

// The end of every command: a report that could not be written (a full
// disk, a closed pipe) is lost, so the command failed, whatever it did.
// Returns the exit status.
int EndOutput(int status);

}  // namespace keshtool

#endif  // KESH_TOOLS_KESHTOOL_MESSAGES_H
