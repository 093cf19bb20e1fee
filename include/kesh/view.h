/* The inspection view: read-only values that show what the library holds
 * below the native interface for one open handle. Used by keshprobe.
 *
 * Every pointer returned stays valid until the next call of the library on
 * the same handle. All numbers are 32-bit signed ints. Addresses, and the
 * sizes of buckets and free extents, are in units of the file (32 bytes
 * unless the file was made with another address_unit; the header's u32 at
 * byte 12 is log2 of it), so every one of them fits an int; the block size,
 * the directory size and the sizes of keys and contents are in bytes. The
 * format behind them is docs/format.md. */
#ifndef KESH_VIEW_H
#define KESH_VIEW_H

#include <kesh/kesh.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with hidden visibility; what is declared here is
 * its exported interface. */
#pragma GCC visibility push(default)

/* One slot of an avail (free space) table: a free extent's length and
 * place, in units. The header's table shows the first extent of each bin
 * of free space that is not empty (docs/format.md, "Free space"). */
typedef struct {
  int size;
  int address;
} kesh_avail_entry;

/* The file header as the library holds it. */
typedef struct {
  int magic;
  int block_size;
  int dir;          /* address of the hash directory's extent */
  int dir_size;     /* bytes, 4 per directory entry */
  int dir_bits;
  int bucket_size;  /* units */
  int bucket_elems; /* rows of every bucket's hash table */
  int next_block;   /* address of the first byte past the used file */
  int avail_size;   /* slots of the header's avail table: 64, the bins */
  int avail_count;  /* slots in use, the first ones: the bins not empty */
  int avail_next_block; /* 0: this format has no avail overflow blocks */
  const kesh_avail_entry *avail_table;
} kesh_header_view;

/* One row of a bucket's hash table. An unused row has hash_value -1. */
typedef struct {
  int hash_value;
  char key_start[4]; /* the first bytes of the key, zero-padded */
  int data_pointer;  /* address of the record */
  int key_size;
  int data_size;
} kesh_hash_row;

#define KESH_BUCKET_AVAIL 6

/* One bucket. */
typedef struct {
  int avail_count; /* 0: buckets keep no free space in this format */
  kesh_avail_entry bucket_avail[KESH_BUCKET_AVAIL];
  int bucket_bits;
  int count;
  const kesh_hash_row *h_table; /* bucket_elems rows */
} kesh_bucket_view;

/* One row of the bucket cache. */
typedef struct {
  int address;      /* the bucket this row holds; -1 when empty */
  char changed;     /* nonzero while a change to the bucket is unwritten */
  int data_hash;    /* hash value of the last record read through the row,
                       -1 if none */
} kesh_cache_row;

const kesh_header_view *kesh_view_header(kesh_db db);
/* dir_size / 4 entries, each a bucket address. */
const int *kesh_view_directory(kesh_db db);
/* Null while the cache is not set up (before the first bucket is read). */
const kesh_cache_row *kesh_view_cache(kesh_db db);
int kesh_view_cache_size(kesh_db db);
/* Null while no bucket is current. */
const kesh_bucket_view *kesh_view_current_bucket(kesh_db db);
/* -1 while no bucket is current. */
int kesh_view_current_entry(kesh_db db);
/* Null while no bucket is current. */
const kesh_cache_row *kesh_view_current_cache_row(kesh_db db);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif /* KESH_VIEW_H */
