// keshprobe: interactive tester and examiner of the native interface.
//
// Opens one native database (default "junk.kesh") as the options say, sets
// the bucket cache size, and reads one-letter commands from standard input:
// record commands over the native interface, and inspection commands that
// show the header, avail table, hash directory, buckets and bucket cache
// through the inspection view. The database is never closed: every change
// is complete in the library when the call that made it returns, so q and
// end of input simply end the process.
//
// The last key: one datum carries the key that 1, 2 and n leave for the
// next 2. It is empty (null dptr) or holds a block the library returned,
// which this program owns and frees. It never points at the key line buffer
// between commands. Commands that read a typed key free it first and leave
// it empty; 2 frees the old key only after the call that used it.
//
// Everything printed goes to standard output; prompts end without a line
// end and the line reader flushes them before it waits.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <kesh/kesh.h>
#include <kesh/view.h>

#include "textio.h"

namespace {

using kesh_textio::kContentLineSize;
using kesh_textio::kKeyLineSize;
// The bucket-number line of B, the terminating NUL counted.
constexpr int kBucketLineSize = 80;

// D pauses after every this many directory lines when reading a terminal.
constexpr int kLinesPerPage = 20;

// The open database; the printing routines read it.
kesh_db db;

const datum kNoKey = {nullptr, 0};

void usage(const char *program) {
  std::printf("Usage: %s [-r or -ns] [-b block-size] [-c cache-size] [-g kesh-file]\n", program);
  std::exit(2);
}

// The end of a start whose library call failed: the library's text for
// kesh_errno, read before anything else can change it.
[[noreturn]] void start_failed(const char *call) {
  int error = kesh_errno;
  std::printf("%s failed, %s\n", call, kesh_strerror(error));
  std::exit(2);
}

void print_help() {
  std::printf("c - count (number of entries)\n");
  std::printf("d - delete\n");
  std::printf("f - fetch\n");
  std::printf("n - nextkey\n");
  std::printf("q - quit\n");
  std::printf("s - store\n");
  std::printf("1 - firstkey\n");
  std::printf("2 - nextkey on last key (from n, 1 or 2)\n\n");
  std::printf("r - reorganize\n");
  std::printf("A - print avail list\n");
  std::printf("B - get and print current bucket n\n");
  std::printf("C - print current bucket\n");
  std::printf("D - print hash directory\n");
  std::printf("F - print file header\n");
  std::printf("H - hash value of key\n");
  std::printf("K - print the bucket cache\n");
  std::printf("V - print version of kesh\n");
}

// The common end of n, 1 and 2: the key is shown before its content is
// fetched; the content block is freed, the key stays held.
void print_record(datum key) {
  kesh_textio::print_shown("key is  ->", key, "\n");
  datum content = kesh_fetch(db, key);
  kesh_textio::print_shown("data is ->", content, "\n\n");
  std::free(content.dptr);
}

int directory_entries(const kesh_header_view *header) {
  return header->dir_size / 4;
}

// Rows: all bucket_elems of them, used or not. Home is the row's hash value
// modulo bucket_elems in signed arithmetic (truncated division), so a
// negative hash value shows a home of zero or below.
void print_bucket(const kesh_bucket_view *bucket, const char *title) {
  const int elems = kesh_view_header(db)->bucket_elems;
  std::printf("******* %s **********\n\nbits = %d\ncount= %d\nHash Table:\n", title,
              bucket->bucket_bits, bucket->count);
  std::printf("     #    hash value     key size    data size     data adr  home\n");
  for (int i = 0; i < elems; i++) {
    const kesh_hash_row &row = bucket->h_table[i];
    std::printf("  %4d  %12x  %11d  %11d  %11d %5d\n", i,
                static_cast<unsigned>(row.hash_value), row.key_size, row.data_size,
                row.data_pointer, row.hash_value % elems);
  }
  std::printf("\nAvail count = %1d\n", bucket->avail_count);
  std::printf("Avail  adr     size\n");
  for (int i = 0; i < bucket->avail_count && i < KESH_BUCKET_AVAIL; i++) {
    std::printf("%9d%9d\n", bucket->bucket_avail[i].address, bucket->bucket_avail[i].size);
  }
}

// C. Before the library has made any bucket current there is nothing to
// list, and the command says so on a line of its own.
void print_current_bucket() {
  const kesh_bucket_view *bucket = kesh_view_current_bucket(db);
  const kesh_cache_row *row = kesh_view_current_cache_row(db);
  if (bucket == nullptr || row == nullptr) {
    std::printf("No bucket is current yet.\n\n");
    return;
  }
  print_bucket(bucket, "Current bucket");
  std::printf("\n current directory entry = %d.\n", kesh_view_current_entry(db));
  std::printf(" current bucket address  = %d.\n\n", row->address);
}

// The header's avail table: size first, then address.
void print_header_avail() {
  const kesh_header_view *header = kesh_view_header(db);
  std::printf("\nheader block\nsize  = %d\ncount = %d\n", header->avail_size,
              header->avail_count);
  for (int i = 0; i < header->avail_count && i < header->avail_size; i++) {
    std::printf("  %15d   %10d \n", header->avail_table[i].size,
                header->avail_table[i].address);
  }
  std::printf("\n");
}

void print_cache() {
  const kesh_cache_row *cache = kesh_view_cache(db);
  if (cache == nullptr) {
    std::printf("Bucket cache has not been initialized.\n");
    return;
  }
  const int size = kesh_view_cache_size(db);
  std::printf("Bucket Cache (size %d):\n  Index:  Address  Changed  Data_Hash \n", size);
  for (int i = 0; i < size; i++) {
    std::printf("  %5d:  %7d  %7s  %x\n", i, cache[i].address,
                cache[i].changed ? "True" : "False", static_cast<unsigned>(cache[i].data_hash));
  }
}

// At a terminal the listing stops after every page until a line is typed;
// end of input ends the pause (and, being sticky, every later one at once).
void print_directory() {
  const kesh_header_view *header = kesh_view_header(db);
  const int *directory = kesh_view_directory(db);
  const int entries = directory_entries(header);
  std::printf("Hash table directory.\n");
  std::printf("  Size =  %d.  Bits = %d. \n\n", header->dir_size, header->dir_bits);
  for (int i = 0; i < entries; i++) {
    std::printf("  %10d:  %12d\n", i, directory[i]);
    if ((i + 1) % kLinesPerPage == 0 && isatty(STDIN_FILENO)) {
      std::printf("*** CR to continue: ");
      std::fflush(stdout);
      kesh_textio::drop_line(stdin);
    }
  }
  std::printf("\n");
}

void print_file_header() {
  const kesh_header_view *header = kesh_view_header(db);
  std::printf("\nFile Header: \n\n");
  std::printf("  table        = %d\n", header->dir);
  std::printf("  table size   = %d\n", header->dir_size);
  std::printf("  table bits   = %d\n", header->dir_bits);
  std::printf("  block size   = %d\n", header->block_size);
  std::printf("  bucket elems = %d\n", header->bucket_elems);
  std::printf("  bucket size  = %d\n", header->bucket_size);
  std::printf("  header magic = %x\n", static_cast<unsigned>(header->magic));
  std::printf("  next block   = %d\n", header->next_block);
  std::printf("  avail size   = %d\n", header->avail_size);
  std::printf("  avail count  = %d\n", header->avail_count);
  std::printf("  avail nx blk = %d\n", header->avail_next_block);
  std::printf("\n");
}

// The first integer of line as "%d" reads it: white space skipped, an
// optional sign, decimal digits. False when there is none or it does not
// fit in an int.
bool parse_int(const char *line, int *value) {
  char *end;
  errno = 0;
  long n = std::strtol(line, &end, 10);
  if (end == line || errno == ERANGE || n < INT_MIN || n > INT_MAX) return false;
  *value = static_cast<int>(n);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  const char *program = (argc > 0 && argv[0] != nullptr) ? argv[0] : "keshprobe";
  bool reader = false;
  bool new_database = false;
  int sync = 0;
  int block_size = 0;
  int cache_size = 100;
  const char *file_name = nullptr;

  // The order of the flags matters: each conflict is refused at the option
  // that completes it, before any later argument is read.
  opterr = 0;
  int option;
  while ((option = getopt(argc, argv, "srnc:b:g:")) != -1) {
    switch (option) {
      case 'b':
        block_size = std::atoi(optarg);
        break;
      case 'c':
        cache_size = std::atoi(optarg);
        break;
      case 'g':
        file_name = optarg;
        break;
      case 'n':
        new_database = true;
        if (reader) usage(program);
        break;
      case 'r':
        reader = true;
        if (new_database) usage(program);
        break;
      case 's':
        sync = KESH_OPEN_SYNC;
        if (reader) usage(program);
        break;
      default:
        usage(program);
    }
  }
  if (file_name == nullptr) file_name = "junk.kesh";

  int kind;
  if (reader) {
    kind = KESH_OPEN_READ;
  } else if (new_database) {
    kind = KESH_OPEN_NEW | sync;
  } else {
    kind = KESH_OPEN_CREATE | sync;
  }

  db = kesh_open(file_name, block_size, kind, 0664, nullptr);
  if (db == nullptr) start_failed("kesh_open");
  if (kesh_setopt(db, KESH_OPT_CACHESIZE, &cache_size, sizeof cache_size) == -1)
    start_failed("kesh_setopt");

  std::printf("\nWelcome to the kesh test program.  Type ? for help.\n\n");

  char key_line[kKeyLineSize];
  char content_line[kContentLineSize];
  char bucket_line[kBucketLineSize];
  // The last key, and the typed key of d, f, n, s and H (see the top).
  datum key = kNoKey;
  for (;;) {
    switch (kesh_textio::prompt_command()) {
      case '\n':
        std::printf("\n");
        break;
      case '?':
        print_help();
        break;
      case 'c': {
        std::free(key.dptr);
        key = kNoKey;
        // Each key is freed only once its successor has been returned.
        int count = 0;
        datum walk = kesh_firstkey(db);
        while (walk.dptr != nullptr) {
          datum next = kesh_nextkey(db, walk);
          count++;
          std::free(walk.dptr);
          walk = next;
        }
        std::printf("There are %d items in the database.\n\n", count);
        break;
      }
      case 'd':
        std::free(key.dptr);
        key = kesh_textio::prompt_line("key -> ", key_line, kKeyLineSize);
        if (kesh_delete(db, key) != 0) std::printf("Item not found or deleted\n");
        std::printf("\n");
        key = kNoKey;
        break;
      case 'f': {
        std::free(key.dptr);
        key = kesh_textio::prompt_line("key -> ", key_line, kKeyLineSize);
        datum content = kesh_fetch(db, key);
        kesh_textio::print_fetched(content);
        std::free(content.dptr);
        key = kNoKey;
        break;
      }
      case 'n': {
        std::free(key.dptr);
        key = kesh_textio::prompt_line("key -> ", key_line, kKeyLineSize);
        datum next = kesh_nextkey(db, key);
        if (next.dptr != nullptr) {
          key = next;
          print_record(key);
        } else {
          key = kNoKey;
          std::printf("No such item found.\n\n");
        }
        break;
      }
      case 'q':
        std::exit(0);
      case 's': {
        std::free(key.dptr);
        key = kesh_textio::prompt_line("key -> ", key_line, kKeyLineSize);
        datum content = kesh_textio::prompt_line("data -> ", content_line, kContentLineSize);
        if (kesh_store(db, key, content, KESH_STORE_REPLACE) != 0) {
          std::printf("Item not inserted. \n");
        }
        std::printf("\n");
        key = kNoKey;
        break;
      }
      case '1':
        std::free(key.dptr);
        key = kesh_firstkey(db);
        if (key.dptr != nullptr) {
          print_record(key);
        } else {
          key = kNoKey;
          std::printf("No such item found.\n\n");
        }
        break;
      case '2': {
        datum next = kesh_nextkey(db, key);
        if (next.dptr != nullptr) {
          std::free(key.dptr);
          key = next;
          print_record(key);
        } else {
          std::printf("No such item found.\n\n");
        }
        break;
      }
      case 'r':
        if (kesh_reorganize(db) == 0) {
          std::printf("Reorganization succeeded. \n\n");
        } else {
          std::printf("Reorganization failed. \n\n");
        }
        break;
      case 'V':
        std::printf("%s\n\n", kesh_version);
        break;
      case 'A':
        print_header_avail();
        break;
      case 'B': {
        std::printf("bucket? ");
        kesh_textio::read_line(stdin, bucket_line, kBucketLineSize);
        int entry;
        if (!parse_int(bucket_line, &entry) || entry < 0 ||
            entry >= directory_entries(kesh_view_header(db))) {
          std::printf("Not a bucket. \n\n");
          break;
        }
        _kesh_get_bucket(db, entry);
        std::printf("Your bucket is now ");
        print_current_bucket();
        break;
      }
      case 'C':
        print_current_bucket();
        break;
      case 'D':
        print_directory();
        break;
      case 'F':
        print_file_header();
        break;
      case 'H': {
        std::free(key.dptr);
        key = kesh_textio::prompt_line("key -> ", key_line, kKeyLineSize);
        std::printf("hash value = %x. \n\n", static_cast<unsigned>(_kesh_hash(key)));
        key = kNoKey;
        break;
      }
      case 'K':
        print_cache();
        break;
      default:
        std::printf("What? \n\n");
        break;
    }
  }
}
