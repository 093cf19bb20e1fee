// Lookup: finds a key's row, and loads (and checks) the bucket of a
// directory entry on the way. It keeps the current bucket, the one loaded
// last, which the inspection view shows and the next load of the same
// entry reuses, and the memo of buckets read recently (bucket_memo.h).
//
// Reading a bucket's rows needs no trust in its other fields (a probe is
// bounded by the bucket's rows, and every record is checked when decoded),
// so its head is checked only when a walk or a change is about to use it:
// that saves a cache miss per lookup.
#ifndef KESH_NATIVE_LOOKUP_H
#define KESH_NATIVE_LOOKUP_H

#include <atomic>
#include <cstdint>

#include "common/status.h"
#include "native/bucket_memo.h"
#include "native/header.h"
#include "native/record.h"
#include "native/storage.h"

namespace kesh::native {

// Where a key is, or would go.
struct Location {
  uint32_t entry = 0;   // directory entry
  uint64_t bucket = 0;  // byte offset of the bucket
  uint32_t slot = 0;    // row of the key, or the first unused row (elems: none)
  bool found = false;
  RecordRef record;  // when found
};

class Lookup {
 public:
  Lookup(const Storage *storage, const Header *header, DamageRecord *damage)
      : storage_(storage), header_(header), damage_(damage) {}
  Lookup(const Lookup &) = delete;
  Lookup &operator=(const Lookup &) = delete;

  // Makes the bucket of a directory entry current: its unit inside the
  // used file, and with need_head its head checked (CheckBucket, and its
  // depth against its run: every use of the depth relies on this).
  // *offset: the bucket's byte offset.
  Status LoadBucket(uint32_t entry, bool need_head, uint64_t *offset);
  // Finds key (whose row hash is `hash`) in its bucket, loaded with its
  // head checked when for_change.
  Status Locate(const char *key, uint32_t key_size, uint32_t hash, bool for_change, Location *loc);
  // Makes the bucket of entry current for the view; when that fails, no
  // bucket is current.
  Status Select(uint32_t entry);

  // A read of the reading protocol (reader.h) went through the bucket at
  // unit `bucket` of entry `entry` and, when found, a record of hash
  // `hash`: the memo and the current bucket say so, for the view.
  void NoteRead(uint32_t entry, uint32_t bucket, bool found, uint32_t hash);

  Status ResizeMemo(int rows);
  // A bucket that a split freed: the memo forgets it, and it is no longer
  // current.
  void ForgetBucket(uint32_t address) { memo_.Forget(address); }
  void ClearCurrent() {
    current_entry_.store(-1, std::memory_order_relaxed);
    current_row_.store(-1, std::memory_order_relaxed);
  }
  // The file was replaced (a reorganize): nothing is remembered.
  void Reset() {
    memo_.Reset();
    ClearCurrent();
  }

  // -1: no bucket is current.
  // Under threads these are informational: whichever thread read last.
  int current_entry() const { return current_entry_.load(std::memory_order_relaxed); }
  uint32_t current_bucket() const { return current_bucket_.load(std::memory_order_relaxed); }
  int current_memo_row() const { return current_row_.load(std::memory_order_relaxed); }
  const BucketMemo &memo() const { return memo_; }

 private:
  const Storage *storage_;
  const Header *header_;
  DamageRecord *damage_;

  BucketMemo memo_;
  std::atomic<int> current_entry_{-1};
  std::atomic<uint32_t> current_bucket_{0};
  std::atomic<int> current_row_{-1};  // the current bucket's row in the memo
};

}  // namespace kesh::native

#endif  // KESH_NATIVE_LOOKUP_H
