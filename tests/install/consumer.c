/* A C11 program that uses kesh as an installed library: the native, the
 * ndbm-style and the dbm-style interface, each through store, fetch, walk,
 * delete and a reopen. Run in an empty directory; prints one "ok" line per
 * interface and exits 0, or names the first check that failed and exits 1.
 * Built by the install test against the staged headers and libraries. */
#define _POSIX_C_SOURCE 200809L

#include <kesh/kesh.h>
#include <kesh/ndbm.h>
#include <kesh/dbm.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kRecords = 300 };

static int failures = 0;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      printf("FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond);        \
      failures++;                                                     \
      return;                                                         \
    }                                                                 \
  } while (0)

/* Record i is "key<i>" -> "content of <i>", neither with a trailing NUL, so
 * the lengths carry the record and nothing relies on terminators. */
static char key_text[kRecords][16];
static char content_text[kRecords][32];

static datum key_of(int i) {
  datum d = {key_text[i], (int)strlen(key_text[i])};
  return d;
}

static datum content_of(int i) {
  datum d = {content_text[i], (int)strlen(content_text[i])};
  return d;
}

static int same(datum a, datum b) {
  return a.dptr != NULL && a.dsize == b.dsize &&
         memcmp(a.dptr, b.dptr, (size_t)a.dsize) == 0;
}

/* The record number of a key that a walk returned, or -1. */
static int record_of(datum key) {
  for (int i = 0; i < kRecords; i++)
    if (same(key, key_of(i))) return i;
  return -1;
}

/* Marks a walked key in SEEN; false for a foreign or repeated key. */
static int mark(char *seen, datum key) {
  int i = record_of(key);
  if (i < 0 || seen[i]) return 0;
  seen[i] = 1;
  return 1;
}

static void native_interface(void) {
  CHECK(kesh_version != NULL && kesh_version[0] != '\0');
  CHECK(strcmp(kesh_strerror(KESH_NO_ERROR), "No error") == 0);

  kesh_db db = kesh_open("native.kesh", 0, KESH_OPEN_NEW, 0664, NULL);
  CHECK(db != NULL);
  int cache = 50;
  CHECK(kesh_setopt(db, KESH_OPT_CACHESIZE, &cache, (int)sizeof cache) == 0);
  for (int i = 0; i < kRecords; i++)
    CHECK(kesh_store(db, key_of(i), content_of(i), KESH_STORE_INSERT) == 0);
  CHECK(kesh_store(db, key_of(7), content_of(8), KESH_STORE_INSERT) == 1);
  CHECK(kesh_store(db, key_of(7), content_of(8), KESH_STORE_REPLACE) == 0);

  for (int i = 0; i < kRecords; i++) {
    datum got = kesh_fetch(db, key_of(i));
    CHECK(same(got, content_of(i == 7 ? 8 : i)));
    free(got.dptr);
  }

  CHECK(kesh_delete(db, key_of(3)) == 0);
  CHECK(kesh_delete(db, key_of(3)) != 0);
  datum gone = kesh_fetch(db, key_of(3));
  CHECK(gone.dptr == NULL);
  kesh_close(db);

  /* Reopened for reading: every record but the deleted one, once each. */
  db = kesh_open("native.kesh", 0, KESH_OPEN_READ, 0, NULL);
  CHECK(db != NULL);
  char seen[kRecords] = {0};
  int walked = 0;
  for (datum key = kesh_firstkey(db); key.dptr != NULL;) {
    CHECK(mark(seen, key));
    walked++;
    datum next = kesh_nextkey(db, key);
    free(key.dptr);
    key = next;
  }
  CHECK(walked == kRecords - 1 && !seen[3]);
  kesh_close(db);
  puts("ok native");
}

static void ndbm_interface(void) {
  DBM *db = dbm_open("handle", O_RDWR | O_CREAT, 0664);
  CHECK(db != NULL);
  for (int i = 0; i < kRecords; i++)
    CHECK(dbm_store(db, key_of(i), content_of(i), DBM_REPLACE) == 0);
  CHECK(dbm_store(db, key_of(5), content_of(6), DBM_INSERT) == 1);
  for (int i = 0; i < kRecords; i++)
    CHECK(same(dbm_fetch(db, key_of(i)), content_of(i)));
  CHECK(dbm_delete(db, key_of(9)) == 0);
  CHECK(dbm_fetch(db, key_of(9)).dptr == NULL);
  dbm_close(db);

  db = dbm_open("handle", O_RDONLY, 0);
  CHECK(db != NULL);
  char seen[kRecords] = {0};
  int walked = 0;
  for (datum key = dbm_firstkey(db); key.dptr != NULL; key = dbm_nextkey(db)) {
    CHECK(mark(seen, key));
    /* The walked key stays valid across a fetch. */
    int i = record_of(key);
    CHECK(same(dbm_fetch(db, key), content_of(i)));
    CHECK(same(key, key_of(i)));
    walked++;
  }
  CHECK(walked == kRecords - 1 && !seen[9]);
  dbm_close(db);
  puts("ok ndbm");
}

static void dbm_interface(void) {
  /* dbminit opens existing files only; two empty ones are an empty
   * database. */
  FILE *pag = fopen("classic.pag", "ab");
  FILE *dir = fopen("classic.dir", "ab");
  CHECK(pag != NULL && dir != NULL);
  fclose(pag);
  fclose(dir);
  CHECK(dbminit("classic") == 0);
  CHECK(firstkey().dptr == NULL);
  for (int i = 0; i < kRecords; i++)
    CHECK(store(key_of(i), content_of(i)) == 0);
  for (int i = 0; i < kRecords; i++)
    CHECK(same(fetch(key_of(i)), content_of(i)));
  CHECK(delete(key_of(11)) == 0);
  CHECK(delete(key_of(11)) != 0);
  dbmclose();

  CHECK(dbminit("classic") == 0);
  char seen[kRecords] = {0};
  int walked = 0;
  for (datum key = firstkey(); key.dptr != NULL; key = nextkey(key)) {
    CHECK(mark(seen, key));
    walked++;
  }
  CHECK(walked == kRecords - 1 && !seen[11]);
  datum empty = {NULL, 0};
  CHECK(nextkey(empty).dptr == NULL);
  dbmclose();
  puts("ok dbm");
}

int main(void) {
  for (int i = 0; i < kRecords; i++) {
    snprintf(key_text[i], sizeof key_text[i], "key%d", i);
    snprintf(content_text[i], sizeof content_text[i], "content of %d", i);
  }
  native_interface();
  ndbm_interface();
  dbm_interface();
  return failures == 0 ? 0 : 1;
}
