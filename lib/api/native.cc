// The native interface: thin C entry points over kesh::native::Database.
// Each turns a Status into kesh_errno and the call's answer, and, through
// Guarded, an exception into an error answer; blocks handed to the caller
// are malloc'd copies.
#include <cstdlib>
#include <cstring>
#include <new>

#include <kesh/kesh.h>

#include "api/native_handle.h"
#include "native/hash.h"

using kesh::Status;
using kesh::api::Guarded;
using kesh::native::Database;
using kesh::native::OpenOptions;
using kesh::native::RecordRef;

namespace {

constexpr datum kNone = {nullptr, 0};

int Fail(Status st) {
  kesh_errno = st.code();
  return -1;
}

datum NoDatum(int code) {
  kesh_errno = code;
  return kNone;
}

datum Copy(const char *bytes, uint32_t size) {
  char *p = static_cast<char *>(std::malloc(size == 0 ? 1 : size));
  if (p == nullptr) return NoDatum(KESH_ERR_NOMEM);
  if (size) std::memcpy(p, bytes, size);
  return datum{p, static_cast<int>(size)};
}

bool ValidDatum(datum d) { return d.dptr != nullptr && d.dsize >= 0; }

// The answer of a fetch or a walk step: a copy of the bytes found, or none
// with kesh_errno telling why.
inline datum Answer(Status st, bool found, const char *bytes, uint32_t size) {
  if (st.ok() && found) return Copy(bytes, size);
  return NoDatum(st.ok() ? KESH_ERR_NOT_FOUND : st.code());
}

}  // namespace

extern "C" {

const char *const kesh_version = "kesh 0.1.0 (native format 1)";

kesh_db kesh_open(const char *name, int block_size, int flags, int mode, void *reserved) {
  return Guarded<kesh_db>(nullptr, nullptr, [&]() -> kesh_db {
    OpenOptions o;
    int kind = flags & ~KESH_OPEN_SYNC;
    if (name == nullptr || reserved != nullptr ||
        (kind != KESH_OPEN_READ && kind != KESH_OPEN_CREATE && kind != KESH_OPEN_NEW)) {
      kesh_errno = KESH_ERR_BAD_ARG;
      return nullptr;
    }
    if (block_size < 0) {
      kesh_errno = KESH_ERR_BLOCK_SIZE;
      return nullptr;
    }
    o.kind = kind == KESH_OPEN_READ ? OpenOptions::Kind::kRead
             : kind == KESH_OPEN_NEW ? OpenOptions::Kind::kNew
                                     : OpenOptions::Kind::kCreate;
    o.sync = (flags & KESH_OPEN_SYNC) != 0;
    o.block_size = static_cast<uint32_t>(block_size);
    o.mode = mode;
    std::unique_ptr<kesh_file> handle(new (std::nothrow) kesh_file());
    if (handle == nullptr) {
      kesh_errno = KESH_ERR_NOMEM;
      return nullptr;
    }
    Status st = Database::Open(name, o, &handle->db);
    if (!st.ok()) {
      kesh_errno = st.code();
      return nullptr;
    }
    return handle.release();
  });
}

void kesh_close(kesh_db db) { delete db; }

int kesh_store(kesh_db db, datum key, datum content, int flag) {
  return Guarded(db, -1, [&] {
    if (db == nullptr || !ValidDatum(key) || !ValidDatum(content) ||
        (flag != KESH_STORE_INSERT && flag != KESH_STORE_REPLACE))
      return Fail(Status(KESH_ERR_BAD_ARG));
    bool existed = false;
    Status st = db->db->Store(key.dptr, static_cast<uint32_t>(key.dsize), content.dptr,
                              static_cast<uint32_t>(content.dsize), flag == KESH_STORE_REPLACE,
                              &existed);
    if (!st.ok()) return Fail(st);
    if (existed && flag == KESH_STORE_INSERT) {
      kesh_errno = KESH_ERR_EXISTS;
      return 1;
    }
    return 0;
  });
}

datum kesh_fetch(kesh_db db, datum key) {
  return Guarded(db, kNone, [&] {
    if (db == nullptr || !ValidDatum(key)) return NoDatum(KESH_ERR_BAD_ARG);
    RecordRef rec;
    bool found = false;
    Status st = db->db->Fetch(key.dptr, static_cast<uint32_t>(key.dsize), &rec, &found);
    return Answer(st, found, rec.data, rec.data_size);
  });
}

int kesh_delete(kesh_db db, datum key) {
  return Guarded(db, -1, [&] {
    if (db == nullptr || !ValidDatum(key)) return Fail(Status(KESH_ERR_BAD_ARG));
    bool found = false;
    Status st = db->db->Delete(key.dptr, static_cast<uint32_t>(key.dsize), &found);
    if (!st.ok()) return Fail(st);
    if (!found) return Fail(Status(KESH_ERR_NOT_FOUND));
    return 0;
  });
}

datum kesh_firstkey(kesh_db db) {
  return Guarded(db, kNone, [&] {
    if (db == nullptr) return NoDatum(KESH_ERR_BAD_ARG);
    RecordRef rec;
    bool found = false;
    Status st = db->db->First(&rec, &found);
    return Answer(st, found, rec.key, rec.key_size);
  });
}

datum kesh_nextkey(kesh_db db, datum key) {
  return Guarded(db, kNone, [&] {
    if (db == nullptr || !ValidDatum(key)) return NoDatum(KESH_ERR_BAD_ARG);
    RecordRef rec;
    bool found = false;
    Status st = db->db->Next(key.dptr, static_cast<uint32_t>(key.dsize), &rec, &found);
    return Answer(st, found, rec.key, rec.key_size);
  });
}

int kesh_reorganize(kesh_db db) {
  return Guarded(db, -1, [&] {
    if (db == nullptr) return Fail(Status(KESH_ERR_BAD_ARG));
    Status st = db->db->Reorganize();
    return st.ok() ? 0 : Fail(st);
  });
}

int kesh_setopt(kesh_db db, int option, void *value, int size) {
  return Guarded(db, -1, [&] {
    if (db == nullptr || value == nullptr) return Fail(Status(KESH_ERR_BAD_ARG));
    if (option != KESH_OPT_CACHESIZE || size != static_cast<int>(sizeof(int)))
      return Fail(Status(KESH_ERR_OPTION));
    int rows;
    std::memcpy(&rows, value, sizeof rows);
    Status st = db->db->SetCacheSize(rows);
    return st.ok() ? 0 : Fail(st);
  });
}

int _kesh_hash(datum key) {
  if (key.dptr == nullptr || key.dsize < 0) return 0;
  return static_cast<int>(kesh::native::RowHash(key.dptr, static_cast<size_t>(key.dsize)));
}

int _kesh_get_bucket(kesh_db db, int entry) {
  return Guarded(db, -1, [&] {
    if (db == nullptr) return Fail(Status(KESH_ERR_BAD_ARG));
    // A negative entry is out of range like any other: refused, and no
    // bucket is current afterwards.
    Status st = db->db->SelectBucket(entry < 0 ? UINT32_MAX : static_cast<uint32_t>(entry));
    return st.ok() ? 0 : Fail(st);
  });
}

}  // extern "C"
