// handleprobe: interactive tester of the handle-based interface.
//
// Opens one database (NAME.pag + NAME.dir, default "junkndbm") with
// dbm_open and reads one-letter commands from standard input. The walk
// position lives in the handle: 1 restarts it, 2 and c move it on. The
// database is closed at q and at end of input.
//
// Everything printed goes to standard output; prompts end without a line
// end and are flushed by the line reader before it waits.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>

#include <kesh/ndbm.h>

#include "textio.h"

namespace {

using kesh_textio::kContentLineSize;
using kesh_textio::kKeyLineSize;

// The answer of 1 and 2: the content is fetched before anything is shown,
// so the key must outlive that fetch (the interface promises it does).
void print_walk_step(DBM *db, datum key) {
  if (key.dptr == nullptr) {
    std::printf("No such item found.\n\n");
    return;
  }
  datum content = dbm_fetch(db, key);
  kesh_textio::print_shown("key is ->", key, "\n");
  kesh_textio::print_shown("data is ->", content, "\n\n");
}

}  // namespace

int main(int argc, char **argv) {
  const char *program = (argc > 0 && argv[0] != nullptr) ? argv[0] : "handleprobe";
  if (argc > 2) kesh_textio::dbm_usage(program);
  const char *name = argc == 2 ? argv[1] : "junkndbm";

  DBM *db = dbm_open(name, O_RDWR | O_CREAT, 0664);
  if (db == nullptr) {
    std::printf("dbm_open failed.\n");
    std::exit(2);
  }
  std::printf("\nWelcome to the nkesh test program.  Type ? for help.\n\n");

  char key_line[kKeyLineSize];
  char content_line[kContentLineSize];
  for (;;) {
    switch (kesh_textio::prompt_command()) {
      case 'c': {
        int count = 0;
        for (datum key = dbm_firstkey(db); key.dptr != nullptr; key = dbm_nextkey(db)) {
          count++;
        }
        std::printf("There are %d items in the database.\n\n", count);
        break;
      }
      case 'd': {
        datum key = kesh_textio::prompt_line("key -> ", key_line, kKeyLineSize);
        if (dbm_delete(db, key) != 0) std::printf("Item not found or deleted\n");
        std::printf("\n");
        break;
      }
      case 'f': {
        datum key = kesh_textio::prompt_line("key -> ", key_line, kKeyLineSize);
        kesh_textio::print_fetched(dbm_fetch(db, key));
        break;
      }
      case 'q':
        dbm_close(db);
        std::exit(0);
      case 's': {
        datum key = kesh_textio::prompt_line("key -> ", key_line, kKeyLineSize);
        datum content = kesh_textio::prompt_line("data -> ", content_line, kContentLineSize);
        if (dbm_store(db, key, content, DBM_REPLACE) != 0) {
          std::printf("Item not inserted. \n");
        }
        std::printf("\n");
        break;
      }
      case '1':
        print_walk_step(db, dbm_firstkey(db));
        break;
      case '2':
        print_walk_step(db, dbm_nextkey(db));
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
