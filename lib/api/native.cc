// The native interface: thin C entry points over kesh::native::Database.
// Each turns a Status into kesh_errno and the call's answer, and, through
// Guarded, an exception into an error answer; blocks handed to the caller
// are malloc'd copies.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <kesh/kesh.h>

#include "api/native_handle.h"
#include "native/hash.h"

using kesh::Status;
using kesh::api::Guarded;
using kesh::native::Database;
using kesh::native::OpenOptions;

namespace {

// Null means no answer. Empty content differs from it: a real pointer with size 0.
constexpr datum kNone = {nullptr, 0};

// Returns -1 so that an entry point can record the error and answer in one statement. Pass only a
// failed status.
int Fail(Status st) {
  kesh_errno = st.code();
  return -1;
}

datum NoDatum(int code) {
  kesh_errno = code;
  return kNone;
}

// Stricter than DatumBytes of the two-file interfaces: a null pointer is refused even with size 0,
// so an empty key needs a real pointer. Once this holds, casting dsize to uint32_t loses nothing.
bool ValidDatum(datum d) { return d.dptr != nullptr && d.dsize >= 0; }

// A fetch's content, copied out inside the read (Reader::Fetch) into one
// malloc'd block, kept when an attempt is repeated and large enough.
struct MallocSink {
  // There is no destructor: the entry point must either hand this block to the caller or free it.
  char *bytes = nullptr;
  uint32_t size = 0, room = 0;
  bool failed = false;
  static void Take(void *ctx, const char *data, uint32_t n) {
    MallocSink *s = static_cast<MallocSink *>(ctx);
    // A repeated attempt reuses the block if it fits. After 10 bytes, an attempt with 8 keeps the
    // block and sets size to 8; one with 20 frees it and allocates anew. The old bytes need no
    // saving, since the attempt delivers the whole content again.
    if (s->bytes == nullptr || n > s->room) {
      std::free(s->bytes);
      // malloc(0) may return null, which would read as out of memory; one byte gives empty content
      // a real pointer.
      s->bytes = static_cast<char *>(std::malloc(n == 0 ? 1 : n));
      s->room = s->bytes == nullptr ? 0 : n;
    }
    // Set afresh on each attempt, so an earlier failed allocation does not spoil a later one that
    // succeeds.
    s->failed = s->bytes == nullptr;
    s->size = n;
    if (!s->failed && n) std::memcpy(s->bytes, data, n);
  }
};

// The answer of a walk step: the malloc'd copy of the key found, or none
// with kesh_errno telling why.
datum Answer(Status st, bool found, MallocSink *key) {
  // Here the block passes to the caller; the paths below free it, because an attempt may have
  // copied a key before the step failed.
  if (st.ok() && found && !key->failed) return datum{key->bytes, static_cast<int>(key->size)};
  std::free(key->bytes);
  if (st.ok() && found) return NoDatum(KESH_ERR_NOMEM);
  return NoDatum(st.ok() ? KESH_ERR_NOT_FOUND : st.code());
}

// kesh_fetch_into's: as much as fits the caller's buffer, and the size.
struct BufferSink {
  char *buf;
  uint32_t room;
  uint32_t size = 0;
  static void Take(void *ctx, const char *data, uint32_t n) {
    BufferSink *s = static_cast<BufferSink *>(ctx);
    // The full length is kept even when the buffer is shorter: with room 10 and content of 25
    // bytes, 10 are copied and size is 25.
    s->size = n;
    const uint32_t k = std::min(n, s->room);
    if (k) std::memcpy(s->buf, data, k);
  }
};

}  // namespace

extern "C" {

const char *const kesh_version = "kesh 0.1.0 (native format 2)";

namespace {

// The open of kesh_open and kesh_open_with, once their arguments are
// checked; cache_rows 0 keeps the default.
kesh_db Open(const char *name, int flags, int block_size, int unit, int mode, int cache_rows,
             int wait_ms) {
  OpenOptions o;
  // With the two modifier bits removed, the rest must equal one of the three kinds exactly, so an
  // unknown flag bit is refused rather than ignored.
  const int kind = flags & ~(KESH_OPEN_SYNC | KESH_OPEN_WAIT);
  if (name == nullptr ||
      (kind != KESH_OPEN_READ && kind != KESH_OPEN_CREATE && kind != KESH_OPEN_NEW)) {
    kesh_errno = KESH_ERR_BAD_ARG;
    return nullptr;
  }
  // Tested before the cast below, which would turn a negative size into a huge unsigned one. Other
  // sizes go to Database::Open as they are.
  if (block_size < 0) {
    kesh_errno = KESH_ERR_BLOCK_SIZE;
    return nullptr;
  }
  if (unit < 0) {
    kesh_errno = KESH_ERR_OPTION_VALUE;
    return nullptr;
  }
  o.kind = kind == KESH_OPEN_READ ? OpenOptions::Kind::kRead
           : kind == KESH_OPEN_NEW ? OpenOptions::Kind::kNew
                                   : OpenOptions::Kind::kCreate;
  o.sync = (flags & KESH_OPEN_SYNC) != 0;
  // A waiting open waits wait_ms milliseconds at most; 0 or -1: for ever.
  o.wait = (flags & KESH_OPEN_WAIT) != 0;
  o.wait_ms = wait_ms == 0 ? -1 : wait_ms;
  o.block_size = static_cast<uint32_t>(block_size);
  o.unit_size = static_cast<uint32_t>(unit);
  o.mode = mode;
  // Owned here until release(), so a failed open or cache setting destroys the handle on the way
  // out.
  std::unique_ptr<kesh_file> handle(new (std::nothrow) kesh_file());
  if (handle == nullptr) {
    kesh_errno = KESH_ERR_NOMEM;
    return nullptr;
  }
  Status st = Database::Open(name, o, &handle->db);
  if (st.ok() && cache_rows != 0) st = handle->db->SetCacheSize(cache_rows);
  if (!st.ok()) {
    kesh_errno = st.code();
    return nullptr;
  }
  return handle.release();
}

// The fields of kesh_options this library knows end here; a caller built
// with a later header may pass more, which must then be zero.
constexpr size_t kKnownOptions = sizeof(kesh_options);

}  // namespace

kesh_db kesh_open(const char *name, int block_size, int flags, int mode, void *reserved) {
  return Guarded<kesh_db>(nullptr, nullptr, [&]() -> kesh_db {
    if (reserved != nullptr) {
      kesh_errno = KESH_ERR_BAD_ARG;
      return nullptr;
    }
    // The zeros stand for the defaults of unit, cache and wait, so KESH_OPEN_WAIT given through
    // this call waits without a limit.
    return Open(name, flags, block_size, 0, mode, 0, 0);
  });
}

// Call this before setting fields, since it clears the whole struct. The size it stores tells
// kesh_open_with how much memory the caller's struct really has.
void kesh_options_init(kesh_options *options) {
  if (options == nullptr) return;
  std::memset(options, 0, sizeof *options);
  options->size = static_cast<int>(sizeof *options);
  options->flags = KESH_OPEN_CREATE;
  options->mode = 0664;
}

kesh_db kesh_open_with(const char *name, const kesh_options *o) {
  return Guarded<kesh_db>(nullptr, nullptr, [&]() -> kesh_db {
    // A smaller size is refused because reading the known fields would run past the caller's
    // struct.
    if (o == nullptr || o->size < static_cast<int>(kKnownOptions)) {
      kesh_errno = KESH_ERR_BAD_ARG;
      return nullptr;
    }
    const char *more = reinterpret_cast<const char *>(o);
    // A struct 8 bytes longer than ours has just those 8 bytes examined. A nonzero one is a
    // setting this library cannot honour, so the open fails instead of dropping it silently.
    for (size_t i = kKnownOptions; i < static_cast<size_t>(o->size); ++i) {
      if (more[i] != 0) {
        kesh_errno = KESH_ERR_OPTION;
        return nullptr;
      }
    }
    // A wait limit without KESH_OPEN_WAIT is refused, even -1. The cache may have at most 1048576
    // rows; 0 keeps the default.
    if (o->wait_ms < -1 || (o->wait_ms != 0 && (o->flags & KESH_OPEN_WAIT) == 0) ||
        o->cache_size < 0 || o->cache_size > (1 << 20)) {
      kesh_errno = KESH_ERR_OPTION_VALUE;
      return nullptr;
    }
    return Open(name, o->flags, o->block_size, o->address_unit, o->mode, o->cache_size, o->wait_ms);
  });
}

// Null is accepted, as delete ignores it. The handle must not be used afterwards.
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
    // Finding the key is an error only for an insert, and answers 1 to stand apart from the -1 of
    // a failure. A replace that found the key answers 0.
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
    MallocSink sink;
    bool found = false;
    Status st = db->db->Fetch(key.dptr, static_cast<uint32_t>(key.dsize), &MallocSink::Take, &sink, &found);
    // The caller owns the returned block and must release it with free().
    if (st.ok() && found && !sink.failed) return datum{sink.bytes, static_cast<int>(sink.size)};
    std::free(sink.bytes);
    // The order matters: found and failed mean something only if the engine succeeded, so its
    // status is looked at first.
    return NoDatum(!st.ok() ? st.code() : found ? KESH_ERR_NOMEM : KESH_ERR_NOT_FOUND);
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
    MallocSink k;
    bool found = false;
    Status st = db->db->First(&MallocSink::Take, &k, &found);
    return Answer(st, found, &k);
  });
}

// The place in the walk is given by the key passed in, which stays the caller's to free. The
// walk's end and a failure both return a null datum; kesh_errno is KESH_ERR_NOT_FOUND at the end.
datum kesh_nextkey(kesh_db db, datum key) {
  return Guarded(db, kNone, [&] {
    if (db == nullptr || !ValidDatum(key)) return NoDatum(KESH_ERR_BAD_ARG);
    MallocSink k;
    bool found = false;
    Status st = db->db->Next(key.dptr, static_cast<uint32_t>(key.dsize), &MallocSink::Take, &k, &found);
    return Answer(st, found, &k);
  });
}

int kesh_fetch_into(kesh_db db, datum key, void *buf, int size) {
  return Guarded(db, -1, [&] {
    // A null buffer with size 0 is allowed: it asks for the content's size without copying.
    if (db == nullptr || !ValidDatum(key) || size < 0 || (buf == nullptr && size > 0))
      return Fail(Status(KESH_ERR_BAD_ARG));
    BufferSink sink{static_cast<char *>(buf), static_cast<uint32_t>(size)};
    bool found = false;
    Status st = db->db->Fetch(key.dptr, static_cast<uint32_t>(key.dsize), &BufferSink::Take, &sink, &found);
    if (!st.ok()) return Fail(st);
    if (!found) return Fail(Status(KESH_ERR_NOT_FOUND));
    // May be larger than the buffer; an answer above size tells the caller that the content was
    // cut.
    return static_cast<int>(sink.size);
  });
}

namespace {

// kesh_walk and kesh_walk_keys: visit(arg, key, content) for every record.
int VisitAll(kesh_db db, kesh_visit visit, void *arg, bool with_data) {
  return Guarded(db, -1, [&] {
    if (db == nullptr || visit == nullptr) return Fail(Status(KESH_ERR_BAD_ARG));
    bool stopped = false;
    Status st = db->db->ForEach(
        [&](const char *k, uint32_t k_size, const char *d, uint32_t d_size) {
          // These point at the engine's bytes, not at copies. The casts serve only datum's
          // non-const pointer: a visitor must not write to or free them, and must copy what it
          // wants to keep.
          const datum key{const_cast<char *>(k), static_cast<int>(k_size)};
          const datum content{const_cast<char *>(d), static_cast<int>(d_size)};
          // The senses are opposite: a visitor returns nonzero to stop, while the engine goes on
          // as long as it gets true.
          return visit(arg, key, content) == 0;
        },
        &stopped, with_data);
    if (!st.ok()) return Fail(st);
    return stopped ? 1 : 0;
  });
}

}  // namespace

int kesh_walk(kesh_db db, kesh_visit visit, void *arg) { return VisitAll(db, visit, arg, true); }

int kesh_walk_keys(kesh_db db, kesh_visit visit, void *arg) { return VisitAll(db, visit, arg, false); }

long long kesh_count(kesh_db db) {
  // The return type is spelled out because Fail gives an int and the count a long long, which a
  // lambda could not deduce together.
  return Guarded(db, -1LL, [&]() -> long long {
    if (db == nullptr) return Fail(Status(KESH_ERR_BAD_ARG));
    uint64_t n = 0;
    Status st = db->db->Count(&n);
    if (!st.ok()) return Fail(st);
    return static_cast<long long>(n);
  });
}

int kesh_reorganize(kesh_db db) {
  return Guarded(db, -1, [&] {
    if (db == nullptr) return Fail(Status(KESH_ERR_BAD_ARG));
    Status st = db->db->Reorganize();
    return st.ok() ? 0 : Fail(st);
  });
}

int kesh_copy(kesh_db db, const char *path, int flags) {
  return Guarded(db, -1, [&] {
    // Any flag bit besides KESH_COPY_REPLACE is refused, as is an empty path.
    if (db == nullptr || path == nullptr || *path == '\0' || (flags & ~KESH_COPY_REPLACE) != 0)
      return Fail(Status(KESH_ERR_BAD_ARG));
    Status st = db->db->Copy(path, (flags & KESH_COPY_REPLACE) != 0);
    return st.ok() ? 0 : Fail(st);
  });
}

namespace {

constexpr size_t kKnownReorganizeOptions = sizeof(kesh_reorganize_options);
constexpr long long kDefaultProgressEvery = 65536;

// The caller's callback behind the engine's, which counts in uint64_t.
int CallProgress(void *arg, uint64_t done, uint64_t total) {
  // arg is the caller's whole options struct, so both its callback and its own argument are
  // reached through one pointer.
  const auto *o = static_cast<const kesh_reorganize_options *>(arg);
  return o->progress(o->progress_arg, static_cast<long long>(done), static_cast<long long>(total));
}

}  // namespace

void kesh_reorganize_options_init(kesh_reorganize_options *options) {
  if (options == nullptr) return;
  std::memset(options, 0, sizeof *options);
  options->size = static_cast<int>(sizeof *options);
}

int kesh_reorganize_with(kesh_db db, const kesh_reorganize_options *o) {
  return Guarded(db, -1, [&] {
    if (db == nullptr || o == nullptr || o->size < static_cast<int>(kKnownReorganizeOptions))
      return Fail(Status(KESH_ERR_BAD_ARG));
    // Fields of a later version, unknown here, must be left at zero.
    const char *more = reinterpret_cast<const char *>(o);
    for (size_t i = kKnownReorganizeOptions; i < static_cast<size_t>(o->size); ++i)
      if (more[i] != 0) return Fail(Status(KESH_ERR_OPTION));
    // Negative is refused before the cast to uint64_t below; 0 selects the default interval of
    // 65536.
    if (o->every < 0) return Fail(Status(KESH_ERR_OPTION_VALUE));
    Database::ReorganizeProgress progress;
    if (o->progress != nullptr) {
      progress.call = &CallProgress;
      // The const_cast only fits the struct through a void pointer; CallProgress makes it const
      // again.
      progress.arg = const_cast<kesh_reorganize_options *>(o);
      progress.every = static_cast<uint64_t>(o->every > 0 ? o->every : kDefaultProgressEvery);
    }
    bool stopped = false;
    Status st = db->db->Reorganize(&progress, &stopped);
    if (!st.ok()) return Fail(st);
    // 1 means the callback ended the work early, which is not recorded as an error.
    return stopped ? 1 : 0;
  });
}

namespace {

int BatchCall(kesh_db db, Status (Database::*call)()) {
  return Guarded(db, -1, [&] {
    if (db == nullptr) return Fail(Status(KESH_ERR_BAD_ARG));
    // The raw pointer is taken because unique_ptr has no ->* operator.
    Status st = (db->db.get()->*call)();
    return st.ok() ? 0 : Fail(st);
  });
}

}  // namespace

int kesh_begin(kesh_db db) { return BatchCall(db, &Database::BeginBatch); }
int kesh_commit(kesh_db db) { return BatchCall(db, &Database::CommitBatch); }
int kesh_abort(kesh_db db) { return BatchCall(db, &Database::AbortBatch); }

int kesh_setopt(kesh_db db, int option, void *value, int size) {
  return Guarded(db, -1, [&] {
    if (db == nullptr || value == nullptr) return Fail(Status(KESH_ERR_BAD_ARG));
    // The size must be checked before the copy below, which reads sizeof(int) bytes from the
    // caller.
    if (option != KESH_OPT_CACHESIZE || size != static_cast<int>(sizeof(int)))
      return Fail(Status(KESH_ERR_OPTION));
    int rows;
    // Copied bytewise, since a void pointer promises no alignment for an int.
    std::memcpy(&rows, value, sizeof rows);
    // Here 0 goes to the engine like any other number, whereas at open it skips this call.
    Status st = db->db->SetCacheSize(rows);
    return st.ok() ? 0 : Fail(st);
  });
}

int _kesh_hash(datum key) {
  // An unusable datum gives 0 and leaves kesh_errno alone, so the answer itself does not report an
  // error.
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
