/* The native kesh interface: one single-file hash database per handle.
 *
 * Every change is complete in the operating system when the call that made
 * it returns; with KESH_OPEN_SYNC it is on stable storage as well. A process
 * killed at any instant leaves a database that opens consistent and holds
 * every change whose call had returned. See docs/promises.md.
 *
 * Blocks returned by kesh_fetch, kesh_firstkey and kesh_nextkey belong to
 * the caller, who releases them with free(). kesh_fetch_into allocates
 * nothing.
 *
 * Sharing (docs/concurrency.md): one writer and any number of readers, in
 * other processes or this one, use one file at once; a reader sees every
 * change whole or not at all, and never waits for the writer. A second
 * writer's open fails with KESH_ERR_LOCKED, or with KESH_OPEN_WAIT waits
 * for the first to close. One handle may be used by many threads at once:
 * fetches, counts and walks run in parallel, changes one at a time, and
 * kesh_errno is each thread's own (while a batch is open, the handle's
 * reads from every thread wait for its changes: see kesh_begin). A read that meets the writer changing
 * the same places for too long (one second of retries) fails
 * with KESH_ERR_BUSY. */
#ifndef KESH_KESH_H
#define KESH_KESH_H

#include <kesh/datum.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with hidden visibility; what is declared here is
 * its exported interface. */
#pragma GCC visibility push(default)

/* A handle on one open database; null when kesh_open fails. */
typedef struct kesh_file *kesh_db;

/* Open kinds (the flags argument of kesh_open). */
#define KESH_OPEN_READ 0   /* read only; any number, beside one writer */
#define KESH_OPEN_CREATE 2 /* read-write, the file made if missing */
#define KESH_OPEN_NEW 3    /* read-write, always a new, empty database */
#define KESH_OPEN_SYNC 0x20 /* with CREATE or NEW: flush every change */
#define KESH_OPEN_WAIT 0x40 /* with CREATE or NEW: wait for another writer */

/* Store flags. */
#define KESH_STORE_INSERT 0  /* refuse a key that is already stored */
#define KESH_STORE_REPLACE 1 /* replace the content of a stored key */

/* Options for kesh_setopt. */
#define KESH_OPT_CACHESIZE 1 /* int: rows of the bucket cache */

/* Values of kesh_errno; kesh_strerror gives the text of each. */
enum {
  KESH_NO_ERROR = 0,
  KESH_ERR_NOMEM = 1,        /* out of memory */
  KESH_ERR_BLOCK_SIZE = 2,   /* block size outside the accepted range */
  KESH_ERR_OPEN = 3,         /* the file could not be opened */
  KESH_ERR_NO_FILE = 4,      /* the file does not exist */
  KESH_ERR_ACCESS = 5,       /* permission denied */
  KESH_ERR_LOCKED = 6,       /* another handle holds the file */
  KESH_ERR_NOT_KESH = 7,     /* the file is not a kesh database */
  KESH_ERR_DAMAGED = 8,      /* the file holds inconsistent values */
  KESH_ERR_READ_ONLY = 9,    /* a change on a read-only handle */
  KESH_ERR_BAD_ARG = 10,     /* null handle, null dptr, bad flag ... */
  KESH_ERR_EXISTS = 11,      /* KESH_STORE_INSERT of a stored key */
  KESH_ERR_NOT_FOUND = 12,   /* the key is not stored */
  KESH_ERR_KEY_SIZE = 13,    /* key larger than the format holds */
  KESH_ERR_DATA_SIZE = 14,   /* content larger than the format holds */
  KESH_ERR_DB_FULL = 15,     /* the database would outgrow the format */
  KESH_ERR_NO_SPACE = 16,    /* no space left on the device */
  KESH_ERR_FILE_SIZE = 17,   /* the process's file-size limit */
  KESH_ERR_IO = 18,          /* a read, write or flush failed */
  KESH_ERR_FAILED = 19,      /* the handle refuses changes after a failure */
  KESH_ERR_HASH_CLUSTER = 20,/* too many keys share their hash bits */
  KESH_ERR_OPTION = 21,      /* unknown option or wrong value size */
  KESH_ERR_OPTION_VALUE = 22,/* option value out of range */
  KESH_ERR_VERSION = 23,     /* a format version this library cannot read */
  KESH_ERR_INTERNAL = 24,    /* a broken invariant of the library */
  KESH_ERR_NOT_REGULAR = 25, /* a directory, FIFO, device or socket */
  KESH_ERR_MOVED = 26,       /* the file's name no longer leads to it */
  KESH_ERR_BUSY = 27,        /* a read met the writer changing it too long */
  KESH_ERR_IN_BATCH = 28,    /* refused while a batch is open */
  KESH_ERR_NO_BATCH = 29,    /* commit or abort with no batch open */
  KESH_ERR_BATCH_FULL = 30   /* the batch holds as many changes as it can */
};

/* kesh_errno: the code of the last failure in this thread. */
extern int *_kesh_errno_location(void);
#define kesh_errno (*_kesh_errno_location())

/* The library's version text. */
extern const char *const kesh_version;

/* The text of an error code; a static string, never freed. */
const char *kesh_strerror(int code);

/* Opens NAME. block_size 0 takes the default (4096); otherwise a power of
 * two from 512 to 65536, used only when the file is made. mode is the
 * creation mode of a new file. reserved must be null. */
kesh_db kesh_open(const char *name, int block_size, int flags, int mode,
                  void *reserved);

/* The options of kesh_open_with. size is sizeof(kesh_options) as the
 * caller was built with, so that later versions can add fields at the
 * end; kesh_options_init fills in the defaults. */
typedef struct kesh_options {
  int size;
  int flags;        /* as kesh_open's; default KESH_OPEN_CREATE */
  int mode;         /* creation mode of a new file; default 0664 */
  int block_size;   /* as kesh_open's; 0 = 4096 */
  int address_unit; /* bytes a file address counts, for a new file: 0 = 32,
                       else a power of two from 32 to 512 no larger than the
                       block size; the file holds at most 2^31 of them */
  int wait_ms;      /* with KESH_OPEN_WAIT: how long to wait for another
                       writer, in ms; 0 or -1 = for ever. Without it: 0 */
  int cache_size;   /* rows of the bucket cache; 0 = the default */
} kesh_options;

void kesh_options_init(kesh_options *options);
/* Opens NAME as OPTIONS say: a kesh_db, or null with kesh_errno set. */
kesh_db kesh_open_with(const char *name, const kesh_options *options);
void kesh_close(kesh_db db);

/* 0 = stored; 1 = KESH_STORE_INSERT found the key; -1 = failed. */
int kesh_store(kesh_db db, datum key, datum content, int flag);
datum kesh_fetch(kesh_db db, datum key);
/* 0 = deleted; -1 = not stored or failed (kesh_errno tells). */
int kesh_delete(kesh_db db, datum key);
datum kesh_firstkey(kesh_db db);
datum kesh_nextkey(kesh_db db, datum key);
/* Copies at most SIZE bytes of KEY's content into BUF and returns the
 * content's size (call again with a larger buffer when it is larger than
 * SIZE); -1 with kesh_errno KESH_ERR_NOT_FOUND when KEY is not stored, or
 * with the failure. */
int kesh_fetch_into(kesh_db db, datum key, void *buf, int size);
/* Calls VISIT(ARG, key, content) for every record, in the order of
 * kesh_firstkey and kesh_nextkey; the datums point into copies the library
 * owns, valid only during that call. VISIT may change the database through
 * DB: the walk then goes on as beside any writer (every key stored
 * throughout is visited once). 0 = every record visited; 1 = VISIT
 * answered nonzero and the walk stopped; -1 = failed, kesh_errno set. */
typedef int (*kesh_visit)(void *arg, datum key, datum content);
int kesh_walk(kesh_db db, kesh_visit visit, void *arg);
/* As kesh_walk, but hands over the keys alone: content is always
 * {NULL, 0}, and no content is read or copied. */
int kesh_walk_keys(kesh_db db, kesh_visit visit, void *arg);
/* The number of records stored; -1 = failed, kesh_errno set. */
long long kesh_count(kesh_db db);
/* Rebuilds the file compactly in place of the old one; 0 = done. */
int kesh_reorganize(kesh_db db);
/* Writes a copy of DB's file as it was at one instant to a new file at
 * PATH (a temporary name in PATH's directory, flushed, renamed into place,
 * the directory flushed), from a read-only or a writable handle, while a
 * writer in this process or another keeps working: a change or batch that
 * commits meanwhile is wholly in the copy or wholly out. An existing PATH
 * is refused with KESH_ERR_EXISTS unless FLAGS has KESH_COPY_REPLACE; DB's
 * own file with KESH_ERR_BAD_ARG. The copy holds the writer back between
 * two changes for its last pass only, at most 250 ms a time and at most 4
 * times a copy; a copier that may not write DB's file cannot ask that and
 * gets KESH_ERR_BUSY when the writer never pauses long enough. A file
 * replaced by kesh_reorganize meanwhile is copied anew. On a failure
 * (KESH_ERR_NO_SPACE, KESH_ERR_FILE_SIZE, ...) nothing is left at PATH and
 * DB's file is untouched. 0 = copied; -1 = failed, kesh_errno set. */
#define KESH_COPY_REPLACE 1 /* replace an existing PATH */
int kesh_copy(kesh_db db, const char *path, int flags);
/* How kesh_reorganize_with reports its copy. size is
 * sizeof(kesh_reorganize_options) as the caller was built with, as for
 * kesh_options; kesh_reorganize_options_init fills in the defaults (no
 * progress). progress, when not null, is called as
 * progress(progress_arg, done, total) with the records copied so far and
 * the records to copy: once before the first is copied (done 0), after
 * every `every` records (0: 65536) and once when all are copied, in the
 * calling thread, which holds DB's lock (so it must not call the library
 * on DB). A
 * nonzero answer stops the reorganize before the copy replaces the file,
 * which stays as it was. */
typedef int (*kesh_progress)(void *arg, long long done, long long total);
typedef struct kesh_reorganize_options {
  int size;
  kesh_progress progress;
  void *progress_arg;
  long long every;
} kesh_reorganize_options;
void kesh_reorganize_options_init(kesh_reorganize_options *options);
/* kesh_reorganize with OPTIONS: 0 = done; 1 = progress answered nonzero
 * and the file is as it was; -1 = failed, kesh_errno set. */
int kesh_reorganize_with(kesh_db db, const kesh_reorganize_options *options);
/* Batches: between kesh_begin and kesh_commit the handle's stores and
 * deletes are one change, seen by this handle at once and by others only
 * when kesh_commit returns; kesh_abort (or kesh_close) drops them. Each
 * answers 0 = done, -1 with kesh_errno set. */
int kesh_begin(kesh_db db);
int kesh_commit(kesh_db db);
int kesh_abort(kesh_db db);
/* -1 = refused, kesh_errno set; 0 = done. */
int kesh_setopt(kesh_db db, int option, void *value, int size);

/* Internal entries for the inspection tools. */
int _kesh_hash(datum key);
int _kesh_get_bucket(kesh_db db, int entry);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif /* KESH_KESH_H */
