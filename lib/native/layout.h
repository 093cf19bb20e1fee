// The first layout of a new native file (docs/format.md, "Layout"), and how
// an open tells a layout that a kill or a power cut left unfinished.
#ifndef KESH_NATIVE_LAYOUT_H
#define KESH_NATIVE_LAYOUT_H

#include <cstdint>

#include "common/status.h"
#include "native/header.h"
#include "native/storage.h"
#include "native/structure_index.h"

namespace kesh::native {

struct Geometry {
  uint32_t block_size = kDefaultBlockSize;
  uint32_t unit_shift = kDefaultUnitShift;
  uint64_t bucket_bytes = kDefaultBlockSize;  // a multiple of the unit
  uint32_t dir_bits = 0;  // the directory's, and every first bucket's depth
};

// Lays out a new database in the empty file of `storage` (mapped shared):
// header block, shared area, journal, a directory of 2^dir_bits entries and
// as many empty buckets. *header and *structures then describe it; every
// bin is empty. `unit_limit` is the largest next block allowed.
//
// The header goes first, carrying kLayoutMagic instead of the magic, and
// in sync mode is flushed alone; then the directory and buckets, flushed;
// the magic comes last. So whatever part of these writes a power cut lets
// reach the disk, the file is all zeros, or marked as a layout (which an
// open that may write lays out again: UnfinishedLayout), or whole.
// (Written in one go, a disk could hold a bucket without the header block:
// zeros with a few bytes inside, which nothing can tell from damage.)
Status LayOut(const Geometry &geometry, uint64_t unit_limit, Storage *storage, Header *header,
              StructureIndex *structures);

// Whether the file is a layout that LayOut began and a kill cut short:
// still all zeros (space allocated, nothing written yet; up to
// kMaxUnfinishedSize), or a header that carries the layout's mark instead
// of the magic. Such a file holds no record.
bool UnfinishedLayout(int fd, uint64_t size);

}  // namespace kesh::native

#endif  // KESH_NATIVE_LAYOUT_H
