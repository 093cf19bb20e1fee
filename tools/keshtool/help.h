// What keshtool says about itself: the usage text of a usage error (on
// standard error, exit 2), the --help text of the tool and of each command
// (on standard output), and --version.
#ifndef KESH_TOOLS_KESHTOOL_HELP_H
#define KESH_TOOLS_KESHTOOL_HELP_H

namespace keshtool {

// True when command is one that keshtool has.
bool IsCommand(const char *command);

// The usage lines of command (of every command when it is null or none
// that keshtool has) on standard error, then exit with kExitUnusable.
[[noreturn]] void Usage(const char *command);

// The full help of command (of the tool when null) on standard output.
void PrintHelp(const char *command);

// The version line on standard output.
void PrintVersion();

}  // namespace keshtool

#endif  // KESH_TOOLS_KESHTOOL_HELP_H
