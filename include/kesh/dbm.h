/* The single-database dbm-style interface over the classic two-file form:
 * one database per process, made current by dbminit.
 *
 * Keys and contents returned stay the library's: a key from firstkey or
 * nextkey stays valid and unchanged across fetch and store calls until the
 * next firstkey or nextkey; a fetched content until the next call. */
#ifndef KESH_DBM_H
#define KESH_DBM_H

#include <kesh/datum.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with hidden visibility; what is declared here is
 * its exported interface. */
#pragma GCC visibility push(default)

/* Opens NAME.pag and NAME.dir, read-write where it can, read-only
 * otherwise; closes a database opened before. 0 = open; -1 = failed, with
 * errno set; also when the close of the database before failed to flush
 * it (no database is open then). */
int dbminit(const char *name);
/* Flushes and closes the current database. 0 = done; -1 = the flush
 * failed, errno set. */
int dbmclose(void);
/* Nonzero when no database is open, or a call on the current one failed
 * or a walk of it passed over damage (records it could not yield) since
 * dbminit opened it. */
int dbmerror(void);
datum fetch(datum key);
/* 0 = stored (replacing); -1 = refused. */
int store(datum key, datum content);
/* The walk: pages in order. A damaged page is passed over and the walk
 * goes on; its end then comes with errno EINVAL, and dbmerror() says so. */
datum firstkey(void);
/* The key after KEY in the walk; a null dptr for an empty, absent or last
 * key. */
datum nextkey(datum key);

/* 0 = deleted; -1 = not stored or failed. "delete" is a keyword of C++:
 * C++ callers use dbmdelete, which names the same entry point. */
#ifdef __cplusplus
int dbmdelete(datum key) __asm__("delete");
#else
int delete(datum key);
#define dbmdelete delete
#endif

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif /* KESH_DBM_H */
