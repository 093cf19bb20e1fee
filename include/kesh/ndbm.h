/* The handle-based ndbm-style interface over the classic two-file form:
 * NAME.pag (pages) and NAME.dir (split bitmap). See docs/format-twofile.md.
 *
 * Keys and contents returned stay the library's and are never freed by the
 * caller: a key from dbm_firstkey or dbm_nextkey stays valid and unchanged
 * across dbm_fetch and dbm_store calls until the next dbm_firstkey or
 * dbm_nextkey on the handle; a fetched content until the next call on it. */
#ifndef KESH_NDBM_H
#define KESH_NDBM_H

#include <sys/types.h>
#include <kesh/datum.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with hidden visibility; what is declared here is
 * its exported interface. */
#pragma GCC visibility push(default)

typedef struct kesh_dbm DBM;

#define DBM_INSERT 0
#define DBM_REPLACE 1

/* flags are open(2) flags (O_RDONLY, O_RDWR, O_CREAT, O_TRUNC, O_EXCL),
 * applied to both files; mode is the creation mode. Null on failure, with
 * errno set. */
DBM *dbm_open(const char *name, int flags, mode_t mode);
/* Flushes a writable database and releases the handle. It has no answer:
 * a failed flush sets errno (left alone otherwise), and the next handle
 * that dbm_open returns in the process starts with dbm_error nonzero. */
void dbm_close(DBM *db);
datum dbm_fetch(DBM *db, datum key);
/* 0 = stored; 1 = DBM_INSERT found the key; -1 = refused, errno set. */
int dbm_store(DBM *db, datum key, datum content, int flags);
/* 0 = deleted; -1 = not stored or failed. */
int dbm_delete(DBM *db, datum key);
/* The walk: pages in order. A damaged page is passed over and the walk
 * goes on; dbm_error is then set, and the walk's end comes with errno
 * EINVAL. */
datum dbm_firstkey(DBM *db);
datum dbm_nextkey(DBM *db);
/* Nonzero after a failed call or a walk that passed over damage, until
 * dbm_clearerr. */
int dbm_error(DBM *db);
int dbm_clearerr(DBM *db);
int dbm_dirfno(DBM *db);
int dbm_pagfno(DBM *db);
int dbm_rdonly(DBM *db);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif /* KESH_NDBM_H */
