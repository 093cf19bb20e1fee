// Placeholder entry points of the native interface, so that programs link
// while the engine is written; every call fails.
#include <kesh/kesh.h>
#include <kesh/view.h>

extern "C" {
const char *const kesh_version = "kesh 0.1.0";
kesh_db kesh_open(const char *, int, int, int, void *) { kesh_errno = KESH_ERR_INTERNAL; return nullptr; }
void kesh_close(kesh_db) {}
int kesh_store(kesh_db, datum, datum, int) { return -1; }
datum kesh_fetch(kesh_db, datum) { return datum{nullptr, 0}; }
int kesh_delete(kesh_db, datum) { return -1; }
datum kesh_firstkey(kesh_db) { return datum{nullptr, 0}; }
datum kesh_nextkey(kesh_db, datum) { return datum{nullptr, 0}; }
int kesh_reorganize(kesh_db) { return -1; }
int kesh_setopt(kesh_db, int, void *, int) { return -1; }
int _kesh_hash(datum) { return 0; }
int _kesh_get_bucket(kesh_db, int) { return -1; }
const kesh_header_view *kesh_view_header(kesh_db) { return nullptr; }
const int *kesh_view_directory(kesh_db) { return nullptr; }
const kesh_cache_row *kesh_view_cache(kesh_db) { return nullptr; }
int kesh_view_cache_size(kesh_db) { return 0; }
const kesh_bucket_view *kesh_view_current_bucket(kesh_db) { return nullptr; }
int kesh_view_current_entry(kesh_db) { return -1; }
const kesh_cache_row *kesh_view_current_cache_row(kesh_db) { return nullptr; }
}
