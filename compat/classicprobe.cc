// classicprobe: interactive tester of the single-database interface.
//
// Makes one database (NAME.pag + NAME.dir, default "junkdbm") current with
// dbminit, creating whichever of its two files is missing, and reads
// one-letter commands from standard input. There is no handle and no walk
// position in the interface: the walk is carried by the last key, which
// 1, 2, d, f and s set and 2 continues from. Nothing is ever closed, so
// every change must be complete when its call returns.
//
// Everything printed goes to standard output; prompts end without a line
// end and are flushed by the line reader before it waits.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <kesh/dbm.h>

#include "textio.h"

namespace {

using kesh_textio::kContentLineSize;
using kesh_textio::kKeyLineSize;

// Creates PATH empty if it does not exist. O_EXCL makes the test and the
// creation one step, so an existing file is never opened, let alone
// truncated. A failure is left for the second dbminit to report.
void create_if_missing(const std::string &path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
}

// Makes KEY the last key, copying its bytes into STORE: a key returned by
// the interface is valid only until its next firstkey or nextkey, and the
// last key must outlive the walk that a c makes. A null key stays null;
// an empty non-null key stays non-null (STORE never has zero bytes).
datum keep_key(std::vector<char> &store, datum key) {
  if (key.dptr == nullptr || key.dsize < 0) return datum{nullptr, 0};
  if (!store.empty() && key.dptr == store.data()) return key;
  store.assign(key.dptr, key.dptr + key.dsize);
  if (store.empty()) store.push_back('\0');
  return datum{store.data(), key.dsize};
}

// The answer of 1 and 2 for the new last key: the content is fetched
// before anything is shown.
void print_walk_step(datum key) {
  if (key.dptr == nullptr) {
    std::printf("No such item found.\n\n");
    return;
  }
  datum content = fetch(key);
  kesh_textio::print_shown("key  is ->", key, "\n");
  kesh_textio::print_shown("data is ->", content, "\n\n");
}

}  // namespace

int main(int argc, char **argv) {
  const char *program = (argc > 0 && argv[0] != nullptr) ? argv[0] : "classicprobe";
  if (argc > 2) kesh_textio::dbm_usage(program);
  const std::string name = argc == 2 ? argv[1] : "junkdbm";

  if (dbminit(name.c_str()) != 0) {
    create_if_missing(name + ".pag");
    create_if_missing(name + ".dir");
    if (dbminit(name.c_str()) != 0) {
      std::printf("dbminit failed.\n");
      std::exit(2);
    }
  }
  std::printf("\nWelcome to the dbm test program.  Type ? for help.\n\n");

  char key_line[kKeyLineSize];
  char content_line[kContentLineSize];
  std::vector<char> last_key_bytes;
  datum last_key{nullptr, 0};
  for (;;) {
    switch (kesh_textio::prompt_command()) {
      case 'c': {
        int count = 0;
        for (datum key = firstkey(); key.dptr != nullptr; key = nextkey(key)) count++;
        std::printf("There are %d items in the database.\n\n", count);
        break;
      }
      case 'd': {
        datum key = kesh_textio::prompt_line("key -> ", key_line, kKeyLineSize);
        last_key = keep_key(last_key_bytes, key);
        if (dbmdelete(key) != 0) std::printf("Item not found or deleted\n");
        std::printf("\n");
        break;
      }
      case 'f': {
        datum key = kesh_textio::prompt_line("key -> ", key_line, kKeyLineSize);
        last_key = keep_key(last_key_bytes, key);
        kesh_textio::print_fetched(fetch(key));
        break;
      }
      case 'q':
        std::exit(0);
      case 's': {
        datum key = kesh_textio::prompt_line("key -> ", key_line, kKeyLineSize);
        datum content = kesh_textio::prompt_line("data -> ", content_line, kContentLineSize);
        last_key = keep_key(last_key_bytes, key);
        if (store(key, content) != 0) std::printf("Item not inserted. \n");
        std::printf("\n");
        break;
      }
      case '1':
        last_key = keep_key(last_key_bytes, firstkey());
        print_walk_step(last_key);
        break;
      case '2':
        last_key = keep_key(last_key_bytes, nextkey(last_key));
        print_walk_step(last_key);
        break;
      case '?':
        kesh_textio::print_dbm_help();
        break;
      default:
        std::printf("What? \n\n");
        break;
    }
  }
}
