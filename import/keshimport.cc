// keshimport: copies every record of a two-file database (NAME.pag +
// NAME.dir) into a native database, record by record.
//
//   keshimport [-q] [-b block_size] dbmfile [keshfile]
//
// The two-file database is read through the single-database interface and
// never changed; the native database is opened with KESH_OPEN_CREATE, so an
// existing one is added to, and each record goes in with
// KESH_STORE_INSERT, so a key already there keeps its content. The
// converter holds one record at a time: the key and content returned by
// the interface are handed straight to kesh_store, never copied.
//
// Output: an announcement, one dot per 100 records inserted (a line end
// after every 70th dot), then the counts; -q silences all of it but the
// failure messages and the usage line. Exit status 0 after the copy, 1
// after a copy that could not read the whole two-file database (the walk
// passed over damage, or a read failed: dbmerror), 2 after a usage error
// or a failed open.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <kesh/dbm.h>
#include <kesh/kesh.h>

namespace {

void usage(const char *program) {
  std::printf("usage: %s [-q] [-b block_size] dbmfile [keshfile]\n", program);
  std::exit(2);
}

// True when PATH is one of the two files of the dbm database NAME (the
// same file, whatever the spelling). Opening it as the native database
// would turn an empty .pag or .dir into a native file, and the converter
// never writes to the database it reads.
bool names_a_dbm_file(const char *path, const char *name) {
  struct stat target;
  if (::stat(path, &target) != 0) return false;
  for (const char *suffix : {".pag", ".dir"}) {
    std::string file = std::string(name) + suffix;
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && st.st_dev == target.st_dev &&
        st.st_ino == target.st_ino) {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  const char *program = (argc > 0 && argv[0] != nullptr) ? argv[0] : "keshimport";
  int block_size = 0;
  bool quiet = false;

  if (argc <= 1) usage(program);
  // opterr stays 1: the parser's own diagnostic precedes the usage line.
  int option;
  while ((option = getopt(argc, argv, "b:q")) != -1) {
    switch (option) {
      case 'b':
        block_size = std::atoi(optarg);
        break;
      case 'q':
        quiet = true;
        break;
      default:
        usage(program);
    }
  }
  if (optind >= argc) usage(program);
  const char *dbm_name = argv[optind];
  const char *kesh_name = dbm_name;
  if (optind + 1 < argc) kesh_name = argv[optind + 1];
  if (optind + 2 < argc) usage(program);

  if (dbminit(dbm_name) != 0) {
    std::printf("%s: dbm file not opened\n", program);
    std::exit(2);
  }
  if (names_a_dbm_file(kesh_name, dbm_name)) {
    std::printf("%s: kesh file not opened\n", program);
    std::exit(2);
  }
  kesh_db db = kesh_open(kesh_name, block_size, KESH_OPEN_CREATE, 0664, nullptr);
  if (db == nullptr) {
    std::printf("%s: kesh file not opened\n", program);
    std::exit(2);
  }
  if (!quiet) {
    std::printf("%s: Converting %s.pag and %s.dir to %s.\n", program, dbm_name, dbm_name,
                kesh_name);
    std::fflush(stdout);
  }

  // The counts are ints, as the report prints them; they stop at INT_MAX
  // rather than overflow.
  int inserted = 0;
  int not_inserted = 0;
  for (datum key = firstkey(); key.dptr != nullptr; key = nextkey(key)) {
    datum content = fetch(key);
    if (kesh_store(db, key, content, KESH_STORE_INSERT) != 0) {
      if (not_inserted < 0x7fffffff) not_inserted++;
      continue;
    }
    if (inserted < 0x7fffffff) inserted++;
    if (!quiet && inserted % 100 == 0) {
      std::printf(".");
      if (inserted % 7000 == 0) std::printf("\n");
      // Progress shows as it happens, also on a line-buffered terminal.
      std::fflush(stdout);
    }
  }
  // The walk goes on past a damaged page, so the copy lacks only the
  // records that could not be read; the end of the walk cannot say that
  // some were missed, the interface's error flag can.
  const bool incomplete = dbmerror() != 0;
  kesh_close(db);

  if (!quiet) {
    if (not_inserted != 0) {
      std::printf("%s: %d items not inserted into %s.\n", program, not_inserted, kesh_name);
    }
    std::printf("%s: %d items inserted into %s.\n", program, inserted, kesh_name);
  }
  if (incomplete) {
    std::printf("%s: %s.pag and %s.dir could not be read whole: some records were not copied.\n",
                program, dbm_name, dbm_name);
    std::exit(1);
  }
  std::exit(0);
}
