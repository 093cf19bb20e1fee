/* datum: a key or a content, passed to and from every kesh interface by
 * value. Shared by <kesh/kesh.h>, <kesh/ndbm.h> and <kesh/dbm.h>. */
#ifndef KESH_DATUM_H
#define KESH_DATUM_H

typedef struct {
  char *dptr; /* the bytes; a null pointer means "none" */
  int dsize;  /* length in bytes */
} datum;

#endif /* KESH_DATUM_H */
