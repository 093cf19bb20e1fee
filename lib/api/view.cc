// The inspection view: read-only snapshots of the database's internals,
// taken from the examination module (native/examine.h) on every call and
// kept in the handle until the next one. A snapshot that cannot get the
// memory it needs is a null answer with kesh_errno KESH_ERR_NOMEM
// (Guarded).
#include <cstring>

#include <kesh/view.h>

#include "api/native_handle.h"
#include "native/examine.h"

using kesh::api::Guarded;
namespace examine = kesh::examine;

namespace {

kesh_avail_entry ViewOf(const examine::AvailSlot &slot) {
  return kesh_avail_entry{static_cast<int>(slot.size), static_cast<int>(slot.address)};
}

// The view's row has no field for "none": a memo row that is empty shows
// address -1, one with no record read yet data_hash -1; `changed` is
// always 0, since every change is in the file when its call returns.
kesh_cache_row ViewOf(const examine::CacheRowInfo &row) {
  return kesh_cache_row{static_cast<int>(row.address), 0, static_cast<int>(row.data_hash)};
}

}  // namespace

extern "C" {

const kesh_header_view *kesh_view_header(kesh_db db) {
  return Guarded<const kesh_header_view *>(db, nullptr, [&]() -> const kesh_header_view * {
    if (db == nullptr) return nullptr;
    const examine::HeaderInfo h = examine::Header(*db->db);
    kesh_header_view &v = db->header_view;
    v.magic = static_cast<int>(h.magic);
    v.block_size = static_cast<int>(h.block_size);
    v.dir = static_cast<int>(h.dir);
    v.dir_size = static_cast<int>(h.dir_size);
    v.dir_bits = static_cast<int>(h.dir_bits);
    v.bucket_size = static_cast<int>(h.bucket_size);
    v.bucket_elems = static_cast<int>(h.bucket_elems);
    v.next_block = static_cast<int>(h.next_block);
    v.avail_size = static_cast<int>(h.avail_size);
    v.avail_count = static_cast<int>(h.avail.size());
    v.avail_next_block = static_cast<int>(h.avail_next);
    db->header_avail.assign(h.avail_size, kesh_avail_entry{0, 0});
    for (size_t i = 0; i < h.avail.size() && i < db->header_avail.size(); ++i)
      db->header_avail[i] = ViewOf(h.avail[i]);
    v.avail_table = db->header_avail.data();
    return &v;
  });
}

const int *kesh_view_directory(kesh_db db) {
  return Guarded<const int *>(db, nullptr, [&]() -> const int * {
    if (db == nullptr) return nullptr;
    const std::vector<uint32_t> entries = examine::Directory(*db->db);
    db->directory.assign(entries.begin(), entries.end());
    return db->directory.data();
  });
}

const kesh_cache_row *kesh_view_cache(kesh_db db) {
  return Guarded<const kesh_cache_row *>(db, nullptr, [&]() -> const kesh_cache_row * {
    if (db == nullptr) return nullptr;
    const std::vector<examine::CacheRowInfo> rows = examine::Cache(*db->db);
    if (rows.empty()) return nullptr;  // not set up yet
    db->cache.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) db->cache[i] = ViewOf(rows[i]);
    return db->cache.data();
  });
}

int kesh_view_cache_size(kesh_db db) { return db == nullptr ? 0 : examine::CacheSize(*db->db); }

const kesh_bucket_view *kesh_view_current_bucket(kesh_db db) {
  return Guarded<const kesh_bucket_view *>(db, nullptr, [&]() -> const kesh_bucket_view * {
    if (db == nullptr) return nullptr;
    examine::BucketInfo bucket;
    int entry = -1;
    if (!examine::CurrentBucket(*db->db, &bucket, &entry)) return nullptr;
    kesh_bucket_view &v = db->bucket_view;
    v.avail_count = static_cast<int>(bucket.avail_count);
    for (int i = 0; i < KESH_BUCKET_AVAIL; ++i) v.bucket_avail[i] = ViewOf(bucket.avail[i]);
    v.bucket_bits = static_cast<int>(bucket.bits);
    v.count = static_cast<int>(bucket.count);
    db->bucket_rows.assign(bucket.rows.size(), kesh_hash_row{});
    for (size_t i = 0; i < bucket.rows.size(); ++i) {
      const examine::RowInfo &r = bucket.rows[i];
      kesh_hash_row &out = db->bucket_rows[i];
      out.hash_value = static_cast<int>(r.hash);
      if (r.hash == 0xFFFFFFFFu) continue;  // an unused row
      out.data_pointer = static_cast<int>(r.address);
      if (!r.readable) continue;
      out.key_size = static_cast<int>(r.key_size);
      out.data_size = static_cast<int>(r.data_size);
      std::memcpy(out.key_start, r.key_start, sizeof out.key_start);
    }
    v.h_table = db->bucket_rows.data();
    return &v;
  });
}

int kesh_view_current_entry(kesh_db db) {
  return db == nullptr ? -1 : examine::CurrentEntry(*db->db);
}

const kesh_cache_row *kesh_view_current_cache_row(kesh_db db) {
  if (db == nullptr) return nullptr;
  examine::CacheRowInfo row;
  if (!examine::CurrentCacheRow(*db->db, &row)) return nullptr;
  db->current_cache_row = ViewOf(row);
  return &db->current_cache_row;
}

}  // extern "C"
