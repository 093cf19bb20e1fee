// keshtool: everyday work on native kesh databases and their maintenance,
// from the command line. help.cc has every command's forms and options;
// each command is in a file of its own (commands.h).
//
// Exit status: 0 done (check: clean), 1 not found, refused, damage found or
// the work failed (malformed input, a full disk, output that could not be
// written), 2 a usage error or a file that could not be opened. Messages go
// to standard error and start with the program name as invoked.
#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "format_limits.h"
#include "help.h"
#include "messages.h"
#include "operand.h"

using namespace keshtool;

namespace {

enum class Command {
  kGet, kSet, kRemove, kList, kCount, kExport, kImport,
  kCheck, kStat, kDump, kLoad, kCompact,
};

// Every command's options: getopt_long's short option string (':' first,
// so that a missing value is told apart) and long options. --help and
// --version are in each.
#define KESH_HELP_OPTIONS            \
  {"help", no_argument, nullptr, 'h'}, \
  {"version", no_argument, nullptr, 'V'}
#define KESH_END_OPTIONS {nullptr, 0, nullptr, 0}
const option kKeyOptions[] = {
    {"nul", no_argument, nullptr, '0'},
    {"raw", no_argument, nullptr, 'r'},
    {"insert", no_argument, nullptr, 'i'},
    {"key-file", required_argument, nullptr, 'K'},
    {"content-file", required_argument, nullptr, 'C'},
    {"contents", no_argument, nullptr, 'c'},
    KESH_HELP_OPTIONS, KESH_END_OPTIONS};
const option kLoadOptions[] = {
    {"replace", no_argument, nullptr, 'r'},
    {"block-size", required_argument, nullptr, 'b'},
    KESH_HELP_OPTIONS, KESH_END_OPTIONS};
const option kStatOptions[] = {{"json", no_argument, nullptr, 'j'}, KESH_HELP_OPTIONS,
                               KESH_END_OPTIONS};
const option kDumpOptions[] = {{"twofile", no_argument, nullptr, 't'}, KESH_HELP_OPTIONS,
                               KESH_END_OPTIONS};
const option kNoOptions[] = {KESH_HELP_OPTIONS, KESH_END_OPTIONS};

struct CommandLine {
  const char *name;
  Command command;
  const char *shorts;
  const option *longs;
};

// A long option that is another command's (--raw of list, say) is refused
// by the check of its letter against shorts, as an unknown one is.
const CommandLine kCommandLines[] = {
    {"get", Command::kGet, ":0rK:hV", kKeyOptions},
    {"set", Command::kSet, ":0iK:C:hV", kKeyOptions},
    {"remove", Command::kRemove, ":0K:hV", kKeyOptions},
    {"list", Command::kList, ":0chV", kKeyOptions},
    {"count", Command::kCount, ":hV", kNoOptions},
    {"export", Command::kExport, ":hV", kNoOptions},
    {"import", Command::kImport, ":rb:hV", kLoadOptions},
    {"check", Command::kCheck, ":hV", kNoOptions},
    {"stat", Command::kStat, ":jhV", kStatOptions},
    {"dump", Command::kDump, ":thV", kDumpOptions},
    {"load", Command::kLoad, ":rb:hV", kLoadOptions},
    {"compact", Command::kCompact, ":hV", kNoOptions},
};

// The block size of -b: 0 or one the format has. The range is checked
// first: a value past 32 bits must not wrap into one that passes
// (4294967808 is not 512).
bool ParseBlockSize(const char *text, int *out) {
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 ||
      v > static_cast<long>(MaxBlockSize()) ||
      (v != 0 && !IsValidBlockSize(static_cast<uint32_t>(v))))
    return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 0) SetProgramName(argv[0]);
  if (argc < 2) Usage(nullptr);
  const char *name = argv[1];
  if (std::strcmp(name, "-h") == 0 || std::strcmp(name, "--help") == 0) {
    PrintHelp(nullptr);
    return EndOutput(kExitDone);
  }
  if (std::strcmp(name, "-V") == 0 || std::strcmp(name, "--version") == 0) {
    PrintVersion();
    return EndOutput(kExitDone);
  }
  const CommandLine *line = nullptr;
  for (const CommandLine &l : kCommandLines)
    if (std::strcmp(l.name, name) == 0) line = &l;
  if (line == nullptr) {
    std::fprintf(stderr, "%s: unknown command \"%s\"\n", ProgramName(), name);
    Usage(nullptr);
  }

  bool json = false, twofile = false, replace = false, nul = false, raw = false;
  bool insert_only = false, contents = false;
  int block_size = 0;
  Operand key, content;
  opterr = 0;
  optind = 2;
  int c;
  while ((c = getopt_long(argc, argv, line->shorts, line->longs, nullptr)) != -1) {
    if (c == ':') {
      std::fprintf(stderr, "%s: %s: %s needs %s\n", ProgramName(), name, argv[optind - 1],
                   optopt == 'b' ? "a block size" : "a file name");
      Usage(name);
    }
    // An option of another command comes back as its letter, which this
    // command's string does not hold.
    if (c == '?' || std::strchr(line->shorts + 1, c) == nullptr) {
      std::fprintf(stderr, "%s: %s: option %s not known here\n", ProgramName(), name,
                   argv[optind - 1]);
      Usage(name);
    }
    switch (c) {
      case 'h':
        PrintHelp(name);
        return EndOutput(kExitDone);
      case 'V':
        PrintVersion();
        return EndOutput(kExitDone);
      case 'j':
        json = true;
        break;
      case 't':
        twofile = true;
        break;
      case 'r':
        // --replace of load and import, --raw of get: one letter each.
        if (line->command == Command::kGet)
          raw = true;
        else
          replace = true;
        break;
      case 'b':
        if (!ParseBlockSize(optarg, &block_size)) {
          std::fprintf(stderr, "%s: %s: block size must be 0 or a power of two from 512 to 65536\n",
                       ProgramName(), optarg);
          Usage(name);
        }
        break;
      case '0':
        nul = true;
        break;
      case 'i':
        insert_only = true;
        break;
      case 'c':
        contents = true;
        break;
      case 'K':
        key = Operand{Operand::From::kFile, optarg};
        break;
      case 'C':
        content = Operand{Operand::From::kFile, optarg};
        break;
    }
  }

  // The operands: FILE, then the key and the content that no option gave.
  const bool takes_key = line->command == Command::kGet || line->command == Command::kSet ||
                         line->command == Command::kRemove;
  const bool key_from_file = key.from == Operand::From::kFile;
  const bool content_from_file = content.from == Operand::From::kFile;
  const int wanted = 1 + (takes_key && !key_from_file ? 1 : 0) +
                     (line->command == Command::kSet && !content_from_file ? 1 : 0);
  const int given = argc - optind;
  if (given != wanted) {
    std::fprintf(stderr, "%s: %s: %d operand%s given, %d wanted\n", ProgramName(), name, given,
                 given == 1 ? "" : "s", wanted);
    Usage(name);
  }
  if (key_from_file && content_from_file && key.text == "-" && content.text == "-") {
    std::fprintf(stderr, "%s: %s: standard input can give the key or the content, not both\n",
                 ProgramName(), name);
    Usage(name);
  }
  const std::string file = argv[optind];
  int next = optind + 1;
  if (takes_key && !key_from_file) key.text = argv[next++];
  if (line->command == Command::kSet && !content_from_file) content.text = argv[next++];

  switch (line->command) {
    case Command::kGet: return EndOutput(Get(file, key, nul, raw));
    case Command::kSet: return EndOutput(Set(file, key, content, nul, insert_only));
    case Command::kRemove: return EndOutput(Remove(file, key, nul));
    case Command::kList: return EndOutput(List(file, contents, nul));
    case Command::kCount: return EndOutput(Count(file));
    case Command::kExport: return EndOutput(Export(file));
    case Command::kImport: return EndOutput(Import(file, replace, block_size));
    case Command::kCheck: return EndOutput(Check(file));
    case Command::kStat: return EndOutput(Stat(file, json));
    case Command::kDump: return EndOutput(twofile ? DumpTwoFile(file) : DumpNative(file));
    case Command::kLoad: return EndOutput(Load(file, replace, block_size));
    case Command::kCompact: return EndOutput(Compact(file));
  }
  return kExitUnusable;
}
