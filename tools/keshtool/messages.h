// What keshtool says and how it ends: the name its messages start with,
// the exit statuses, the words for a failure's cause, and the check of
// standard output that ends every command.
//
// Messages go to standard error as "PROGRAM: FILE: text", PROGRAM being
// the name the tool was invoked under. Reports go to standard output.
#ifndef KESH_TOOLS_KESHTOOL_MESSAGES_H
#define KESH_TOOLS_KESHTOOL_MESSAGES_H

#include <string>
#include <string_view>

#include "common/status.h"

namespace keshtool {

// Exit statuses.
constexpr int kExitDone = 0;      // the work is done (check: the file is clean)
constexpr int kExitFailed = 1;    // damage found, a key not found, a refused change, or
                                  // the work failed
constexpr int kExitUnusable = 2;  // a usage error, or a file that could not be opened

// The name messages start with: argv[0] as invoked, "keshtool" until main
// has set it (and when argv[0] is empty).
const char *ProgramName();
void SetProgramName(const char *name);

// "PROGRAM: FILE: text" on standard error.
void Complain(const std::string &file, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The cause of a failure with kesh_errno code, in a user's words: the
// system's own text where there is one (so that a cause reads the same
// whichever way it was found), never the library's names for its parts.
const char *Cause(int code);
// The same for a failed Status: the text of the system call that failed
// when one did (it is the more precise), else Cause of its code.
std::string Explain(kesh::Status st);
// The text of errno e of a system call of the tool's own.
std::string ExplainErrno(int e);

// Where damage was first seen: "what (at byte N)", empty if nowhere.
std::string Where(const kesh::DamageRecord &d);

// A key or content as a message shows it: in double quotes, escaped as in
// exported text, cut to its first 60 bytes or so ("..." then).
std::string Quoted(std::string_view bytes);

// Tells that standard output refused a write (errno e), once: the command
// has failed, and EndOutput must not say it again.
void ComplainOutputFailed(int e);

// The end of every command: a report that could not be written (a full
// disk, a closed pipe) is lost, so the command failed, whatever it did.
// Returns the exit status.
int EndOutput(int status);

}  // namespace keshtool

#endif  // KESH_TOOLS_KESHTOOL_MESSAGES_H
