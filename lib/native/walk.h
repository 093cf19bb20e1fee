// Walk: the records of a database one after another, in directory order,
// each bucket's rows in row order (kesh_firstkey, kesh_nextkey).
//
// The walk remembers where the record it returned last lies, so that the
// next step goes on from there without a lookup as long as no change came
// between and the caller gives back that record's key. Every bucket's head
// is checked before its depth steers the walk to the next bucket, and a
// record whose key does not hash to its row is damage: handing it out
// would let it reappear after a delete of the key, or under another key's
// content after a reorganize.
#ifndef KESH_NATIVE_WALK_H
#define KESH_NATIVE_WALK_H

#include <cstdint>

#include "common/status.h"
#include "native/header.h"
#include "native/lookup.h"
#include "native/record.h"
#include "native/storage.h"

namespace kesh::native {

class Walk {
 public:
  Walk(Lookup *lookup, const Storage *storage, const Header *header, DamageRecord *damage)
      : lookup_(lookup), storage_(storage), header_(header), damage_(damage) {}
  Walk(const Walk &) = delete;
  Walk &operator=(const Walk &) = delete;

  // `changes` counts the changes made through the handle so far
  // (Change::committed): a step after a change looks the key up again.
  Status First(uint64_t changes, RecordRef *out, bool *found);
  // The record after KEY; *found false at the end or when KEY is not stored.
  Status Next(const char *key, uint32_t key_size, uint64_t changes, RecordRef *out, bool *found);
  // The file was replaced: the next step starts afresh.
  void Reset() { valid_ = false; }

 private:
  Status ScanFrom(uint32_t entry, uint32_t row, uint64_t changes, RecordRef *out, bool *found);

  Lookup *lookup_;
  const Storage *storage_;
  const Header *header_;
  DamageRecord *damage_;

  // Where the record last returned lies.
  bool valid_ = false;
  uint64_t changes_ = 0;  // changes made when it was returned
  uint32_t entry_ = 0;
  uint32_t row_ = 0;
  uint32_t ahead_ = 0;   // last row of entry_'s bucket prefetched
  uint32_t key_at_ = 0;  // where its key lies in the file
  uint32_t key_size_ = 0;
};

}  // namespace kesh::native

#endif  // KESH_NATIVE_WALK_H
