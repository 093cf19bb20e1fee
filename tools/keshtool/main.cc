// keshtool: maintenance of native kesh databases from the command line.
//
//   keshtool check FILE                     structure check; exit 1 if damaged
//   keshtool stat [--json] FILE             counts and sizes, cheaply
//   keshtool dump FILE                      records as text, to standard output
//   keshtool dump --twofile NAME            the same from NAME.pag + NAME.dir
//   keshtool load [--replace] [-b SIZE] FILE   a dump from standard input
//   keshtool compact FILE                   kesh_reorganize, sizes before/after
//
// Exit status: 0 done (check: clean), 1 damage found or the work failed
// (malformed input, a full disk), 2 a usage error or a file that could not
// be opened. Messages go to standard error and start with the program name
// as invoked. Each command is in a file of its own (commands.h).
#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands.h"
#include "format_limits.h"
#include "messages.h"

using namespace keshtool;

int main(int argc, char **argv) {
  if (argc > 0) SetProgramName(argv[0]);
  if (argc < 2) Usage();
  const std::string command = argv[1];
  if (command == "-h" || command == "--help") {
    std::printf("usage: %s check|stat|dump|load|compact ... (see keshtool(1))\n", ProgramName());
    return EndOutput(kExitDone);
  }

  bool json = false, twofile = false, replace = false;
  int block_size = 0;
  static const struct option longopts[] = {
      {"json", no_argument, nullptr, 'j'},
      {"twofile", no_argument, nullptr, 't'},
      {"replace", no_argument, nullptr, 'r'},
      {"block-size", required_argument, nullptr, 'b'},
      {nullptr, 0, nullptr, 0},
  };
  // Options follow the command; each command takes only its own.
  const char *allowed = command == "stat" ? "j" : command == "dump" ? "t" : command == "load" ? "rb" : "";
  opterr = 0;
  optind = 2;
  int c;
  while ((c = getopt_long(argc, argv, "b:r", longopts, nullptr)) != -1) {
    if (c == '?' || c == ':' || std::strchr(allowed, c) == nullptr) {
      if (c == '?' && optopt == 'b')
        std::fprintf(stderr, "%s: %s: -b needs a block size\n", ProgramName(), command.c_str());
      else
        std::fprintf(stderr, "%s: %s: option %s not known here\n", ProgramName(), command.c_str(),
                     argv[optind - 1]);
      Usage();
    }
    switch (c) {
      case 'j':
        json = true;
        break;
      case 't':
        twofile = true;
        break;
      case 'r':
        replace = true;
        break;
      case 'b': {
        char *end = nullptr;
        errno = 0;
        long v = std::strtol(optarg, &end, 10);
        // The range first: a value past 32 bits must not wrap into one
        // that passes (4294967808 is not 512).
        if (errno != 0 || end == optarg || *end != '\0' || v < 0 ||
            v > static_cast<long>(MaxBlockSize()) ||
            (v != 0 && !IsValidBlockSize(static_cast<uint32_t>(v)))) {
          std::fprintf(stderr, "%s: %s: block size must be 0 or a power of two from 512 to 65536\n",
                       ProgramName(), optarg);
          Usage();
        }
        block_size = static_cast<int>(v);
        break;
      }
    }
  }
  if (optind != argc - 1) Usage();
  const std::string file = argv[optind];

  if (command == "check") return EndOutput(Check(file));
  if (command == "stat") return EndOutput(Stat(file, json));
  if (command == "dump") return EndOutput(twofile ? DumpTwoFile(file) : DumpNative(file));
  if (command == "compact") return EndOutput(Compact(file));
  if (command == "load") return EndOutput(Load(file, replace, block_size));
  std::fprintf(stderr, "%s: unknown command \"%s\"\n", ProgramName(), command.c_str());
  Usage();
}
