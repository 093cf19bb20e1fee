// keshtool's commands. Each takes what main read from the command line,
// does its work, prints its report, and returns the exit status
// (messages.h); main checks standard output after it.
#ifndef KESH_TOOLS_KESHTOOL_COMMANDS_H
#define KESH_TOOLS_KESHTOOL_COMMANDS_H

#include <string>

namespace keshtool {

// The structure check of a native file; 1 if it is damaged.
int Check(const std::string &file);
// Counts and sizes of a native file, as text or one JSON object.
int Stat(const std::string &file, bool json);
// The records of a native file, or of the two-file database NAME, as a
// dump on standard output.
int DumpNative(const std::string &file);
int DumpTwoFile(const std::string &name);
// A dump from standard input into a new database that replaces FILE only
// once the whole dump is stored. block_size 0 leaves it to the library.
int Load(const std::string &file, bool replace, int block_size);
// kesh_reorganize of FILE, with its size before and after.
int Compact(const std::string &file);

}  // namespace keshtool

#endif  // KESH_TOOLS_KESHTOOL_COMMANDS_H
