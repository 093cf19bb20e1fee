// Walk: the records of a database one after another, in file order
// (kesh_firstkey, kesh_nextkey, kesh_walk; docs/format.md, "The walk").
//
// The walk steps from extent to extent by their words, from the start of
// the data area to next block, and returns each key where it was first
// stored: at a record, or at a forward (through the moved record it names);
// moved records themselves and every other kind are passed over. A key
// that stays stored is met once however often it is replaced (its origin
// never moves), and splits move rows, never records.
//
// kesh_nextkey(key) goes on after the key's origin. A small table of
// recent positions (a fingerprint of the key and its origin, packed in one
// word) saves the lookup of a key the walk has just returned; an entry is
// trusted only once the key at that origin compares equal in place, so a
// stale entry costs a lookup, never a wrong step. No key is hashed again.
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

  Status First(RecordRef *out, bool *found);
  // The record after KEY; *found false at the end or when KEY is not stored.
  Status Next(const char *key, uint32_t key_size, RecordRef *out, bool *found);
  // Every record in walk order, until visit(record) returns false; *stopped
  // tells whether it did.
  template <typename Visit>
  Status ForEach(Visit visit, bool *stopped) {
    *stopped = false;
    uint64_t unit = header_->data_start();
    RecordRef rec;
    bool found = false;
    for (;;) {
      KESH_RETURN_IF_ERROR(StepFrom(unit, &rec, &found, &unit));
      if (!found) return Status::Ok();
      if (!visit(rec)) {
        *stopped = true;
        return Status::Ok();
      }
    }
  }
  // The file was replaced: nothing remembered holds.
  void Reset();

 private:
  static constexpr uint32_t kPositions = 16;

  // The first key whose origin lies at or after unit: *out, and *next the
  // unit after its origin extent.
  Status StepFrom(uint64_t unit, RecordRef *out, bool *found, uint64_t *next);
  // The unit after the origin extent of the key, when `origin` is where
  // KEY lies (a record of that key, or a forward to one).
  bool OriginHolds(uint32_t origin, const char *key, uint32_t key_size, uint64_t *after) const;
  void Remember(const RecordRef &rec, uint32_t origin);

  Lookup *lookup_;
  const Storage *storage_;
  const Header *header_;
  DamageRecord *damage_;
  // (fingerprint << 32) | origin unit; 0: empty.
  uint64_t positions_[kPositions] = {};
};

// A cheap fingerprint of a key (its size and its first and last eight
// bytes): what the walk's position table is keyed by.
uint32_t KeyFingerprint(const char *key, uint32_t key_size);

}  // namespace kesh::native

#endif  // KESH_NATIVE_WALK_H
