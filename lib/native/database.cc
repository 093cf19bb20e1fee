#include "native/database.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/lock.h"
#include "common/open_file.h"
#include "native/bucket.h"
#include "native/directory.h"
#include "native/hash.h"
#include "native/recovery.h"

namespace kesh::native {

// ---------------------------------------------------------------- opening

Status Database::Open(const std::string &path, const OpenOptions &options,
                      std::unique_ptr<Database> *out, DamageRecord *damage) {
  std::unique_ptr<Database> db(new Database());
  Status st = db->OpenFile(path, options);
  if (!st.ok()) {
    if (damage != nullptr) *damage = db->damage_;
    return st;
  }
  *out = std::move(db);
  return Status::Ok();
}

Database::~Database() {
  if (loaded_ && writable_ && !change_.failed()) {
    // A clean close ends the journal's epoch, so that the closed file holds
    // no record to apply and damage to the ring can cost nothing. In sync
    // mode the checkpoint first makes every in-place copy durable. (A close
    // has no answer to give; if a flush fails, the records stay valid.)
    if (!journal_.epoch_empty()) (void)change_.Checkpoint();
    // Give back the preallocated tail; nothing past next_block is live.
    if (storage_.size() > header_.next_block) (void)storage_.Truncate(header_.next_block);
  }
  storage_.Close();  // drops the lock
}

Status Database::OpenFile(const std::string &path, const OpenOptions &o) {
  writable_ = o.kind != OpenOptions::Kind::kRead;
  storage_.set_sync(writable_ && o.sync);
  Geometry geometry;
  geometry.block_size = o.block_size == 0 ? kDefaultBlockSize : o.block_size;
  geometry.bucket_size = geometry.block_size;
  if (!IsValidBlockSize(geometry.block_size)) return Status(KESH_ERR_BLOCK_SIZE);

  File &file = storage_.file();
  OpenRequest request;
  request.writable = writable_;
  request.create = writable_ ? OpenRequest::Create::kIfMissing : OpenRequest::Create::kNo;
  request.mode = o.mode;
  request.lock = writable_ ? LockKind::kExclusive : LockKind::kShared;
  bool created = false;
  KESH_RETURN_IF_ERROR(kesh::OpenFile(path, request, &file, &created));
  if (writable_) location_.Find(path);  // for a reorganize's rename
  KESH_RETURN_IF_ERROR(storage_.ReadSize());

  if (storage_.size() != 0 && (o.kind == OpenOptions::Kind::kNew ||
                               (writable_ && UnfinishedLayout(file.fd(), storage_.size()))))
    KESH_RETURN_IF_ERROR(storage_.Truncate(0));
  if (storage_.size() == 0) {
    if (!writable_) return Status(KESH_ERR_NOT_KESH);
    KESH_RETURN_IF_ERROR(storage_.Map(true));
    KESH_RETURN_IF_ERROR(LayOut(geometry, &storage_, &header_, &structures_, &journal_));
    free_.Clear();
    loaded_ = true;
    return Status::Ok();
  }
  KESH_RETURN_IF_ERROR(storage_.Map(writable_));
  KESH_RETURN_IF_ERROR(Load());
  if (!writable_) KESH_RETURN_IF_ERROR(storage_.ProtectReadOnly());
  loaded_ = true;
  return Status::Ok();
}

// An existing file: the journal applied again, then every structure checked
// in turn, in the order that decides which damage is reported first.
Status Database::Load() {
  KESH_RETURN_IF_ERROR(RecoverHeader(storage_, &journal_, &header_, &damage_));
  KESH_RETURN_IF_ERROR(free_.Load());
  KESH_RETURN_IF_ERROR(IndexStructures(storage_.base(), header_, &structures_, &damage_));
  KESH_RETURN_IF_ERROR(free_.CheckTable());
  // The next record starts a new epoch over the replayed ones.
  return writable_ ? change_.Checkpoint() : Status::Ok();
}

// ---------------------------------------------------------------- reading

Status Database::Fetch(const char *key, uint32_t key_size, RecordRef *out, bool *found) {
  Location loc;
  KESH_RETURN_IF_ERROR(lookup_.Locate(key, key_size, RowHash(key, key_size), false, &loc));
  *found = loc.found;
  if (loc.found) *out = loc.record;
  return Status::Ok();
}

// ---------------------------------------------------------------- changing

Status Database::CheckWritable() const {
  if (!writable_) return Status(KESH_ERR_READ_ONLY);
  if (change_.failed()) return Status(KESH_ERR_FAILED);
  return Status::Ok();
}

Status Database::Store(const char *key, uint32_t key_size, const char *data, uint32_t data_size,
                       bool replace, bool *existed) {
  KESH_RETURN_IF_ERROR(CheckWritable());
  *existed = false;
  if (key_size > kMaxKeySize) return Status(KESH_ERR_KEY_SIZE);
  if (data_size > kMaxDataSize) return Status(KESH_ERR_DATA_SIZE);
  const uint32_t hash = RowHash(key, key_size);
  KESH_RETURN_IF_ERROR(free_.Refill(&change_));
  for (;;) {
    Location loc;
    KESH_RETURN_IF_ERROR(lookup_.Locate(key, key_size, hash, true, &loc));
    if (loc.found) {
      *existed = true;
      if (!replace) return Status::Ok();
      return Replace(loc, key, key_size, data, data_size);
    }
    const uint32_t count = DecodeU32(storage_.base() + loc.bucket + kBOffCount);
    const uint32_t threshold = SplitThreshold(header_.bucket_elems);
    if (loc.slot >= header_.bucket_elems && count < threshold)
      return Damaged(&damage_, "bucket has no unused row but its count says it has",
                     loc.bucket + kBOffCount);
    if (count >= threshold) {
      bool split = false;
      KESH_RETURN_IF_ERROR(splitter_.MakeRoom(loc, hash, &split));
      if (split) continue;
      if (loc.slot >= header_.bucket_elems || count >= header_.bucket_elems)
        return Status(KESH_ERR_HASH_CLUSTER);
    }
    return Insert(loc, hash, key, key_size, data, data_size);
  }
}

Status Database::WriteRecord(uint32_t bucket, BucketHead *head, const char *key, uint32_t key_size,
                             const char *data, uint32_t data_size, uint32_t *address) {
  const uint32_t size = RecordSize(key_size, data_size);
  KESH_RETURN_IF_ERROR(free_.AllocateRecord(&change_, bucket, head, size, address));
  if (size <= InlineRecordLimit(header_.journal_slot)) {
    // Journalled with the change: one flush covers it in sync mode.
    EncodeRecord(change_.PutSpace(*address, size), key, key_size, data, data_size);
  } else {
    EncodeRecord(storage_.base() + *address, key, key_size, data, data_size);
    change_.NoteOutsideWrite();
  }
  return Status::Ok();
}

Status Database::Insert(const Location &loc, uint32_t hash, const char *key, uint32_t key_size,
                        const char *data, uint32_t data_size) {
  change_.Begin();
  BucketHead *head = change_.EditBucketHead(loc.bucket);
  uint32_t address = 0;
  Status st = WriteRecord(loc.bucket, head, key, key_size, data, data_size, &address);
  if (st.ok()) {
    change_.PutRow(loc.bucket, loc.slot, Row{hash, address});
    ++head->count;
    ++header_.record_count;
  }
  return change_.Finish(st);
}

Status Database::Replace(const Location &loc, const char *key, uint32_t key_size, const char *data,
                         uint32_t data_size) {
  change_.Begin();
  const uint32_t size = RecordSize(key_size, data_size);
  const Row old = ReadRow(storage_.base() + loc.bucket, loc.slot);
  if (size == loc.record.total && size <= InlineRecordLimit(header_.journal_slot)) {
    // The same size: the new record is journalled as an after-image of the
    // old one's bytes and so written over it, like any structure the
    // journal covers; its row, its bucket's free space and the header stay
    // as they are.
    EncodeRecord(change_.PutSpace(old.address, size), key, key_size, data, data_size);
    return change_.Commit();
  }
  BucketHead *head = change_.EditBucketHead(loc.bucket);
  uint32_t address = 0;
  Status st = WriteRecord(loc.bucket, head, key, key_size, data, data_size, &address);
  if (st.ok()) {
    change_.PutRow(loc.bucket, loc.slot, Row{old.hash, address});
    change_.FreeFromBucket(old.address, loc.record.total);
  }
  return change_.Finish(st);
}

Status Database::Delete(const char *key, uint32_t key_size, bool *found) {
  KESH_RETURN_IF_ERROR(CheckWritable());
  Location loc;
  KESH_RETURN_IF_ERROR(lookup_.Locate(key, key_size, RowHash(key, key_size), true, &loc));
  *found = loc.found;
  if (!loc.found) return Status::Ok();
  return Remove(loc);
}

// Rows are moved by their stored hash values (ShiftRowsBack): one that
// cannot belong to this bucket is damage, found before anything changes.
Status Database::Remove(const Location &loc) {
  change_.Begin();
  const char *b = storage_.base() + loc.bucket;
  BucketHead *head = change_.EditBucketHead(loc.bucket);
  const Row old = ReadRow(b, loc.slot);
  const DirRun run = RunOf(loc.entry, head->bits, header_.dir_bits);
  const uint32_t dir_bits = header_.dir_bits;
  auto belongs = [&](uint32_t hash) {
    const uint32_t entry = DirIndex(hash, dir_bits);
    return hash <= 0x7FFFFFFFu && entry >= run.first && entry < run.first + run.count;
  };
  auto put = [&](uint32_t slot, Row r) { change_.PutRow(loc.bucket, slot, r); };
  uint32_t bad = 0;
  if (!ShiftRowsBack(b, header_.bucket_elems, loc.slot, belongs, put, &bad)) {
    change_.Abort();
    return Damaged(&damage_, "row hash does not belong to its bucket", loc.bucket + RowOffset(bad));
  }
  if (head->count > 0) --head->count;
  if (header_.record_count > 0) --header_.record_count;
  change_.FreeFromBucket(old.address, loc.record.total);
  return change_.Commit();
}

}  // namespace kesh::native
