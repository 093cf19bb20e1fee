// Placeholder entry points of the ndbm-style interface, so that programs
// link while the two-file engine is written; every call fails.
#include <kesh/ndbm.h>

#include <cerrno>

extern "C" {
DBM *dbm_open(const char *, int, mode_t) { errno = ENOSYS; return nullptr; }
void dbm_close(DBM *) {}
datum dbm_fetch(DBM *, datum) { return datum{nullptr, 0}; }
int dbm_store(DBM *, datum, datum, int) { return -1; }
int dbm_delete(DBM *, datum) { return -1; }
datum dbm_firstkey(DBM *) { return datum{nullptr, 0}; }
datum dbm_nextkey(DBM *) { return datum{nullptr, 0}; }
int dbm_error(DBM *) { return 1; }
int dbm_clearerr(DBM *) { return 0; }
int dbm_dirfno(DBM *) { return -1; }
int dbm_pagfno(DBM *) { return -1; }
int dbm_rdonly(DBM *) { return 0; }
}
