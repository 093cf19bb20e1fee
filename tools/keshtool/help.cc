/*
 * Holds the usage and help texts in one constant table and prints them. Find looks a command up
 * there, and IsCommand, Usage and PrintHelp all start from its answer; a null answer makes the two
 * printers fall back to the text about the whole tool. PrintForms writes the synopsis lines for
 * both, so a usage error and --help show the same forms. Usage ends the process, while PrintHelp
 * and PrintVersion return and leave the exit status to their caller. No function here changes the
 * table or keeps state between calls.
 */
#include "help.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <kesh/kesh.h>

#include "messages.h"

namespace keshtool {

namespace {

// One row of the table. The pointers are to string literals, which live as long as the program, so
// nothing is copied or freed. The fields differ in how they end: forms needs a line feed after
// every form, the last included, because PrintForms searches for it; summary has none, because
// PrintHelp adds it; details brings its own, because PrintHelp prints it last and adds nothing
// after it.
struct CommandText {
  // Compared whole and case-sensitively by Find, so neither "ge" nor "GET" finds "get". Names must
  // differ, since a second row of the same name would never be reached.
  const char *name;
  // Its forms, one a line, each without the program name.
  const char *forms;
  // One line for the tool's help.
  const char *summary;
  // What it does, its options, and its exit statuses, for its --help.
  const char *details;
};

// Lines shared by the commands that take a key (and a content).
#define KESH_OPERAND_NOTES                                                         \
  "KEY and CONTENT are text with the escapes \\\\ \\t \\n \\r and \\xHH (any byte);\n" \
  "an operand that starts with - comes after --.\n"
// Both macros expand to plain string literals, which the compiler joins to the literals beside
// them. That is why they stand in the table with no comma around them: a comma would begin another
// initializer, one more than CommandText has members, and the table would not compile.
#define KESH_COMMON_OPTIONS                          \
  "  -h, --help            this text, then exit\n" \
  "  -V, --version         the version, then exit\n"

// The order of the rows is the order in which Usage names the commands and PrintHelp describes
// them. A row added here is at once known to Find, and so to IsCommand, Usage and PrintHelp. The
// texts are not derived from the code they describe: the block size range in import, load, salvage
// and copy, the option letters and the exit statuses are written out, so a change to any of them
// has to be repeated here by hand.
const CommandText kCommands[] = {
    {"get",
     "get [-0] [-r] FILE KEY\n"
     "get [-0] [-r] -K KEYFILE FILE\n",
     "the content stored under a key, on standard output",
     "Prints the content stored under KEY in the native database FILE, escaped\n"
     "as exported text is, on one line.\n"
     "\n"
     "  -0, --nul             the key ends in a NUL byte, as the testers store typed\n"
     "                        keys; a NUL at the end of the content is not shown\n"
     "  -r, --raw             the content's bytes as they are, with no line end\n"
     "  -K, --key-file=FILE   the key is the bytes of FILE as they are (-: standard\n"
     "                        input)\n" KESH_COMMON_OPTIONS
     "\n" KESH_OPERAND_NOTES
     "Exit status: 0 found, 1 not found (or the file could not be read), 2 a usage\n"
     "error or a FILE that cannot be opened.\n"},
    {"set",
     "set [-0] [-i] FILE KEY CONTENT\n"
     "set [-0] [-i] -K KEYFILE FILE CONTENT\n"
     "set [-0] [-i] -C CONTENTFILE FILE KEY\n"
     "set [-0] [-i] -K KEYFILE -C CONTENTFILE FILE\n",
     "stores one record; a missing database is made",
     "Stores CONTENT under KEY in the native database FILE, replacing the content\n"
     "of a key already stored. A missing FILE is made.\n"
     "\n"
     "  -i, --insert          only a new key: a key already stored is left as it was\n"
     "                        (exit status 1)\n"
     "  -0, --nul             the key and the content end in a NUL byte, as the\n"
     "                        testers store what is typed\n"
     "  -K, --key-file=FILE   the key is the bytes of FILE as they are (-: standard\n"
     "                        input)\n"
     "  -C, --content-file=FILE  the content is the bytes of FILE as they are\n"
     "                        (-: standard input)\n" KESH_COMMON_OPTIONS
     "\n" KESH_OPERAND_NOTES
     "Exit status: 0 stored, 1 refused (-i and a stored key) or not stored (a full\n"
     "disk, say), 2 a usage error or a FILE that cannot be opened.\n"},
    {"remove",
     "remove [-0] FILE KEY\n"
     "remove [-0] -K KEYFILE FILE\n",
     "deletes one record",
     "Deletes the record stored under KEY in the native database FILE.\n"
     "\n"
     "  -0, --nul             the key ends in a NUL byte, as the testers store typed\n"
     "                        keys\n"
     "  -K, --key-file=FILE   the key is the bytes of FILE as they are (-: standard\n"
     "                        input)\n" KESH_COMMON_OPTIONS
     "\n" KESH_OPERAND_NOTES
     "Exit status: 0 removed, 1 not found (or not removed), 2 a usage error or a\n"
     "FILE that cannot be opened (a missing FILE is not made).\n"},
    {"list",
     "list [-0] [-c] FILE\n",
     "the keys, or keys and contents, one record a line",
     "Prints every key of the native database FILE, one a line, escaped as\n"
     "exported text is, in the order of a walk of the file.\n"
     "\n"
     "  -c, --contents        each key followed by a tab and its content\n"
     "  -0, --nul             a NUL at the end of a key or content is not shown\n"
     "                        (the testers store one with all they are typed)\n" KESH_COMMON_OPTIONS
     "\n"
     "Exit status: 0 done, 1 the walk stopped (damage) or the output failed, 2 a\n"
     "usage error or a FILE that cannot be opened.\n"},
    {"count",
     "count FILE\n",
     "the number of records",
     "Prints the number of records of the native database FILE, counted by a\n"
     "walk of the file.\n"
     "\n" KESH_COMMON_OPTIONS
     "\n"
     "Exit status: 0 done, 1 the walk stopped (damage) or the output failed, 2 a\n"
     "usage error or a FILE that cannot be opened.\n"},
    {"export",
     "export FILE\n",
     "every record as tab-separated text, to standard output",
     "Writes every record of the native database FILE to standard output as\n"
     "tab-separated text: one record a line, the key, a tab, the content, with\n"
     "\\\\ \\t \\n \\r for a backslash, tab, line feed and carriage return, \\xHH for\n"
     "any other control byte and for bytes that are not UTF-8 text.\n"
     "\n" KESH_COMMON_OPTIONS
     "\n"
     "Exit status: 0 done, 1 the walk stopped (damage) or the output failed (the\n"
     "text is then not whole), 2 a usage error or a FILE that cannot be opened.\n"},
    {"import",
     "import [--replace] [-b SIZE] FILE\n",
     "tab-separated text from standard input, all or nothing",
     "Reads tab-separated text (as export writes it) from standard input and\n"
     "makes FILE a native database holding exactly its records. The new database\n"
     "is built beside FILE and takes its name only once every line is stored: a\n"
     "malformed line, a key given twice, a full disk or an interruption leaves\n"
     "FILE as it was.\n"
     "\n"
     "  -r, --replace         replace a FILE that holds data\n"
     "  -b, --block-size=SIZE the new database's block size: 0 (the library's) or a\n"
     "                        power of two from 512 to 65536\n" KESH_COMMON_OPTIONS
     "\n"
     "Exit status: 0 imported, 1 refused input or a failed store, 2 a usage error,\n"
     "a FILE that holds data without --replace, or one that cannot be opened.\n"},
    {"check",
     "check FILE\n",
     "the structure check; exit status 1 if the file is damaged",
     "Checks the whole native database FILE: the header, the directory, every\n"
     "bucket, row and record, the free-space tables, and that none overlap.\n"
     "Each problem is printed with where it is, then their count.\n"
     "\n" KESH_COMMON_OPTIONS
     "\n"
     "Exit status: 0 clean, 1 damaged, 2 a usage error or a FILE that cannot be\n"
     "opened.\n"},
    {"stat",
     "stat [--json] FILE\n",
     "counts and sizes, read cheaply",
     "Prints the record count, sizes, free space and the layout of the native\n"
     "database FILE, read without a key's or content's bytes.\n"
     "\n"
     "  -j, --json            the same as one JSON object on one line\n" KESH_COMMON_OPTIONS
     "\n"
     "Exit status: 0 done, 1 damage or the output failed, 2 a usage error or a FILE\n"
     "that cannot be opened.\n"},
    {"dump",
     "dump FILE\n"
     "dump --twofile NAME\n",
     "every record as a self-checking dump, to standard output",
     "Writes every record of the native database FILE (of the two-file database\n"
     "NAME.pag and NAME.dir with --twofile) to standard output as a dump, whose\n"
     "end line counts the records, so that load refuses a dump cut short.\n"
     "\n"
     "  -t, --twofile         the operand names a database of the two-file form\n"
     KESH_COMMON_OPTIONS
     "\n"
     "Exit status: 0 done, 1 the walk stopped (damage; no end line is written) or\n"
     "the output failed, 2 a usage error or a database that cannot be opened.\n"},
    {"load",
     "load [--replace] [-b SIZE] FILE\n",
     "a dump from standard input, all or nothing",
     "Reads a dump from standard input and makes FILE a native database holding\n"
     "exactly its records. The new database is built beside FILE and takes its\n"
     "name only once the whole dump is stored: a malformed or short dump, a full\n"
     "disk or an interruption leaves FILE as it was.\n"
     "\n"
     "  -r, --replace         replace a FILE that holds data\n"
     "  -b, --block-size=SIZE the new database's block size: 0 (the library's) or a\n"
     "                        power of two from 512 to 65536\n" KESH_COMMON_OPTIONS
     "\n"
     "Exit status: 0 loaded, 1 refused input or a failed store, 2 a usage error,\n"
     "a FILE that holds data without --replace, or one that cannot be opened.\n"},
    {"compact",
     "compact FILE\n",
     "rebuilds the file compactly",
     "Rebuilds the native database FILE compactly and prints its size before and\n"
     "after, in bytes, and its number of records. A compact file that is the\n"
     "larger (a file just loaded may already be tight) is told, with where the\n"
     "bytes went.\n"
     "\n" KESH_COMMON_OPTIONS
     "\n"
     "Exit status: 0 done, 1 not compacted (or the directory not flushed), 2 a\n"
     "usage error or a FILE that cannot be opened (a missing FILE is not made).\n"},
    {"salvage",
     "salvage [--replace] [-b SIZE] SRC DEST\n",
     "every record still readable in a damaged file, into a new one",
     "Reads every record that can still be read from the native database SRC,\n"
     "damaged or not, into a new database DEST, and reports what was lost and\n"
     "where. SRC is only read. A SRC that opens is read with its journal applied;\n"
     "one that does not is scanned as its bytes lie, from extent to extent, past\n"
     "stretches that cannot be read (each is reported with its place and size).\n"
     "Records found right after such a stretch may include ones deleted earlier.\n"
     "A key met twice keeps the record found first. DEST is made as load makes\n"
     "its FILE: it takes its name only once every record is stored.\n"
     "\n"
     "  -r, --replace         replace a DEST that holds data\n"
     "  -b, --block-size=SIZE the new database's block size: 0 (the library's) or a\n"
     "                        power of two from 512 to 65536\n" KESH_COMMON_OPTIONS
     "\n"
     "Exit status: 0 salvaged and nothing found missing, 1 salvaged with losses\n"
     "(a stretch lost, or fewer records than the header counts) or not made, 2 a\n"
     "usage error, a SRC that cannot be read, a DEST that is SRC or that holds\n"
     "data without --replace.\n"},
    {"copy",
     "copy [--replace] [-b SIZE] SRC DEST\n",
     "a consistent copy of a database, as a new file",
     "Copies the native database SRC, as it was at one instant, to a new file\n"
     "DEST, beside a writer of SRC that keeps working: the writer is held back\n"
     "between two changes for the copy's last pass only, at most 250 ms at a\n"
     "time. DEST takes its name only once the copy is whole and flushed. Without\n"
     "write permission to SRC the copy cannot hold the writer, and fails (exit\n"
     "status 1) if the writer never pauses. With -b the records are stored one\n"
     "by one into a new database of that block size instead, made as load makes\n"
     "its FILE, while the copy holds SRC's writer lock: a writer of SRC open\n"
     "elsewhere then makes it refuse (exit status 2).\n"
     "\n"
     "  -r, --replace         replace a DEST that holds data\n"
     "  -b, --block-size=SIZE the new database's block size: 0 (the library's) or a\n"
     "                        power of two from 512 to 65536\n" KESH_COMMON_OPTIONS
     "\n"
     "Exit status: 0 copied, 1 the copy failed (a damaged SRC, a full disk, a\n"
     "writer that never paused), 2 a usage error, a SRC that cannot be opened\n"
     "(with -b: or has a writer), a DEST that is SRC or that holds data without\n"
     "--replace.\n"},
};

// Walks the table from the top and answers a pointer into it, which stays valid for the whole run.
// Null means that no row matches; callers use that both as "not a command" and as "talk about the
// whole tool".
const CommandText *Find(const char *command) {
  // Usage and PrintHelp may be called with no command at all, and strcmp must not be given a null
  // pointer.
  if (command == nullptr) return nullptr;
  for (const CommandText &c : kCommands)
    if (std::strcmp(c.name, command) == 0) return &c;
  // An empty string ends up here too, since no row has an empty name.
  return nullptr;
}

// Each form of c on a line: "FIRST PROGRAM FORM" for the first, INDENT in
// place of FIRST for the others; without the program name when program is
// false.
void PrintForms(FILE *to, const CommandText &c, const char *first, const char *indent,
                bool program = true) {
  // p stands at the start of the form to print next. The forms are printed straight from the
  // literal, slice by slice, with no copy made.
  const char *p = c.forms;
  // The step clause clears at_first after one pass, so only the first form gets the "usage: "
  // label. The loop ends when p reaches the terminating NUL, which comes right after the last
  // form's line feed; an empty forms text would print nothing.
  for (bool at_first = true; *p != '\0'; at_first = false) {
    // Every form must end in a line feed: without one strchr would answer null, and the length
    // computed from it below would be meaningless.
    const char *end = std::strchr(p, '\n');
    // The precision limits %s to this one form, as the text runs on into the next; it must be an
    // int, hence the cast. For "get [-0] [-r] FILE KEY\n" it is 22, the characters before the line
    // feed, and the format supplies the line feed itself. Without the program name its separating
    // space goes too, so the form follows the indent directly.
    std::fprintf(to, "%s%s%s%.*s\n", at_first ? first : indent, program ? ProgramName() : "",
                 program ? " " : "", static_cast<int>(end - p), p);
    // Steps over the line feed: for "count FILE\n" the slice is 10 characters long, so p moves on
    // by 11 and meets the NUL, ending the loop after one line.
    p = end + 1;
  }
}

}  // namespace

// Null is answered with false, through Find.
bool IsCommand(const char *command) { return Find(command) != nullptr; }

// Prints the forms of a known command, or the list of all names for null or an unknown one, and
// then exits in either case. It does not say what was wrong with the command line, so a caller
// that wants to explain the error has to do so before calling.
void Usage(const char *command) {
  if (const CommandText *c = Find(command)) {
    // The indent is seven spaces, the width of "usage: ", so the second and later forms line up
    // under the first.
    PrintForms(stderr, *c, "usage: ", "       ");
    std::fprintf(stderr, "(\"%s %s --help\" tells more)\n", ProgramName(), c->name);
  } else {
    // The text stops after "commands:" with no line feed, because the loop below continues that
    // line, each name bringing its own leading space: "commands: get set remove" and so on. The
    // message after the loop begins with the line feed that closes it.
    std::fprintf(stderr, "usage: %s COMMAND [OPTION]... FILE [OPERAND]...\ncommands:",
                 ProgramName());
    for (const CommandText &c : kCommands) std::fprintf(stderr, " %s", c.name);
    std::fprintf(stderr, "\n(\"%s --help\" tells more)\n", ProgramName());
  }
  // Stands after both branches because the function is declared [[noreturn]] and must not fall off
  // its end. std::exit flushes the stdio streams but does not unwind the stack, so destructors of
  // the callers' local objects, such as a Handle that would close its database, do not run.
  std::exit(kExitUnusable);
}

// Find answers null for an unknown name as well as for a null one, so an unknown command gets the
// tool's help without any complaint. A caller that wants to refuse it asks IsCommand first.
void PrintHelp(const char *command) {
  if (const CommandText *c = Find(command)) {
    PrintForms(stdout, *c, "usage: ", "       ");
    // The details go through %s rather than serving as the format, so a percent sign in them needs
    // no doubling.
    std::printf("\n%s", c->details);
    // Keeps the tool's general help from following the command's own.
    return;
  }
  std::printf("usage: %s COMMAND [OPTION]... FILE [OPERAND]...\n"
              "The tool of native kesh databases. Its commands:\n",
              ProgramName());
  for (const CommandText &c : kCommands) {
    std::printf("\n");
    // First and later forms get the same two spaces, as there is no label to align with, and the
    // program name is left out because the usage line above has given it. The summary follows on a
    // line of its own, indented by six.
    PrintForms(stdout, c, "  ", "  ", false);
    std::printf("      %s\n", c.summary);
  }
  // Unlike the details, this text is itself the printf format and has no arguments, so a percent
  // sign added to it would have to be written twice.
  std::printf("\n"
              "Every command takes --help (its options in full) and --version.\n"
              "Keys and contents given as arguments are text with the escapes \\\\ \\t \\n\n"
              "\\r and \\xHH (any byte).\n"
              "Exit status: 0 done, 1 not found, refused, damaged or failed, 2 a usage\n"
              "error or a file that cannot be opened. See keshtool(1).\n");
}

// The tool's name is fixed text here, unlike in the usage lines, which take it from ProgramName().
void PrintVersion() { std::printf("keshtool, part of %s\n", kesh_version); }

}  // namespace keshtool
