// Splitter: makes room in a full bucket (docs/format.md, "Buckets" and
// "Directory"). A bucket splits into two new buckets one bit deeper,
// written to free space as new extents, its directory run repointed and
// the old bucket freed, all in one change; a bucket as deep as the
// directory first doubles the directory, a change of its own. Rows move;
// records never do.
//
// Keys whose hash values agree in every bit cannot be parted, nor can any
// whose parting would need a directory larger than DirectoryMayGrowTo
// allows: then no split is made, and the store that needs the room is
// refused.
#ifndef KESH_NATIVE_SPLIT_H
#define KESH_NATIVE_SPLIT_H

#include <cstdint>
#include <vector>

#include "common/status.h"
#include "native/change.h"
#include "native/free_space.h"
#include "native/header.h"
#include "native/lookup.h"
#include "native/storage.h"
#include "native/structure_index.h"

namespace kesh::native {

class Splitter {
 public:
  Splitter(const Storage *storage, Header *header, StructureIndex *structures,
           FreeSpace *free_space, Change *change, Lookup *lookup)
      : storage_(storage),
        header_(header),
        structures_(structures),
        free_(free_space),
        change_(change),
        lookup_(lookup) {}
  Splitter(const Splitter &) = delete;
  Splitter &operator=(const Splitter &) = delete;

  // The bucket of loc is full and a key of row hash `hash` is to go in:
  // splits it when that can part the keys (*split true; the caller looks
  // the key up again), else changes nothing (*split false).
  Status MakeRoom(const Location &loc, uint32_t hash, bool *split);

 private:
  Status DoubleDirectory();
  Status SplitBucket(uint32_t entry, uint64_t offset);
  Status WriteDirectoryRun(uint32_t first, uint32_t count, uint32_t lo, uint32_t hi);
  // Writes a new directory of 2^bits entries from scratch_ into free
  // space, in place of the old one (freed).
  Status PlaceDirectory(uint32_t bits);

  const Storage *storage_;
  Header *header_;
  StructureIndex *structures_;
  FreeSpace *free_;
  Change *change_;
  Lookup *lookup_;
  std::vector<char> scratch_;  // a new bucket or directory as it is built
};

}  // namespace kesh::native

#endif  // KESH_NATIVE_SPLIT_H
