// keshtool's commands. Each takes what main read from the command line,
// does its work, prints its report, and returns the exit status
// (messages.h); main checks standard output after it.
#ifndef KESH_TOOLS_KESHTOOL_COMMANDS_H
#define KESH_TOOLS_KESHTOOL_COMMANDS_H

#include <string>

#include "operand.h"

namespace keshtool {

// ---- maintenance (check.cc, stat.cc, dump.cc, load.cc, compact.cc)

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

// ---- one record (get.cc, set.cc, remove.cc); nul: the NUL switch

// The content stored under a key, escaped on one line, or as it is (raw).
int Get(const std::string &file, const Operand &key, bool nul, bool raw);
// Stores a record, replacing a stored key's content unless insert_only.
int Set(const std::string &file, const Operand &key, const Operand &content, bool nul,
        bool insert_only);
int Remove(const std::string &file, const Operand &key, bool nul);

// ---- every record as text (list.cc, import.cc)

// The keys, or keys and contents, one record a line.
int List(const std::string &file, bool contents, bool nul);
// The number of records, counted by a walk.
int Count(const std::string &file);
// Every record as tab-separated text on standard output, and from standard
// input into a new database as load does.
int Export(const std::string &file);
int Import(const std::string &file, bool replace, int block_size);

}  // namespace keshtool

#endif  // KESH_TOOLS_KESHTOOL_COMMANDS_H
