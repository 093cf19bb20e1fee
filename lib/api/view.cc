// The inspection view: read-only snapshots of the database's internals,
// rebuilt from the file on every call and kept in the handle until the
// next one. A snapshot that cannot get the memory it needs is a null
// answer with kesh_errno KESH_ERR_NOMEM (Guarded).
#include <cstring>

#include <kesh/view.h>

#include "api/native_handle.h"
#include "common/coding.h"
#include "native/bucket.h"
#include "native/directory.h"

using kesh::api::Guarded;
using namespace kesh::native;

extern "C" {

const kesh_header_view *kesh_view_header(kesh_db db) {
  return Guarded<const kesh_header_view *>(db, nullptr, [&]() -> const kesh_header_view * {
    if (db == nullptr) return nullptr;
    const Header &h = db->db->header();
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
    v.avail_count = static_cast<int>(db->db->avail().size());
    v.avail_next_block = static_cast<int>(h.avail_next);
    db->header_avail.assign(h.avail_size, kesh_avail_entry{0, 0});
    const auto &avail = db->db->avail();
    for (size_t i = 0; i < avail.size() && i < db->header_avail.size(); ++i)
      db->header_avail[i] = kesh_avail_entry{static_cast<int>(avail[i].size),
                                             static_cast<int>(avail[i].address)};
    v.avail_table = db->header_avail.data();
    return &v;
  });
}

const int *kesh_view_directory(kesh_db db) {
  return Guarded<const int *>(db, nullptr, [&]() -> const int * {
    if (db == nullptr) return nullptr;
    const Header &h = db->db->header();
    db->directory.resize(h.dir_entries());
    for (uint32_t i = 0; i < h.dir_entries(); ++i)
      db->directory[i] = static_cast<int>(DirEntry(db->db->base(), h.dir, i));
    return db->directory.data();
  });
}

const kesh_cache_row *kesh_view_cache(kesh_db db) {
  return db == nullptr ? nullptr : db->db->cache().rows();
}

int kesh_view_cache_size(kesh_db db) { return db == nullptr ? 0 : db->db->cache().size(); }

const kesh_bucket_view *kesh_view_current_bucket(kesh_db db) {
  return Guarded<const kesh_bucket_view *>(db, nullptr, [&]() -> const kesh_bucket_view * {
    if (db == nullptr || db->db->current_entry() < 0) return nullptr;
    const Database &d = *db->db;
    const Header &h = d.header();
    const char *b = d.base() + d.current_bucket();
    BucketHead head;
    DecodeBucketHead(b, &head);
    kesh_bucket_view &v = db->bucket_view;
    v.avail_count = static_cast<int>(head.avail_count);
    for (uint32_t i = 0; i < kBucketAvailSlots; ++i)
      v.bucket_avail[i] = kesh_avail_entry{static_cast<int>(head.avail[i].size),
                                           static_cast<int>(head.avail[i].address)};
    v.bucket_bits = static_cast<int>(head.bits);
    v.count = static_cast<int>(head.count);
    db->bucket_rows.assign(h.bucket_elems, kesh_hash_row{});
    for (uint32_t i = 0; i < h.bucket_elems; ++i) {
      Row r = ReadRow(b, i);
      kesh_hash_row &out = db->bucket_rows[i];
      out.hash_value = static_cast<int>(r.hash);
      if (r.empty()) continue;
      out.data_pointer = static_cast<int>(r.address);
      RecordRef rec;
      if (DecodeRecord(d.base(), r.address, h.data_start(), h.next_block, nullptr, &rec).ok()) {
        out.key_size = static_cast<int>(rec.key_size);
        out.data_size = static_cast<int>(rec.data_size);
        std::memcpy(out.key_start, rec.key, rec.key_size < 4 ? rec.key_size : 4);
      }
    }
    v.h_table = db->bucket_rows.data();
    return &v;
  });
}

int kesh_view_current_entry(kesh_db db) { return db == nullptr ? -1 : db->db->current_entry(); }

const kesh_cache_row *kesh_view_current_cache_row(kesh_db db) {
  if (db == nullptr || db->db->current_entry() < 0) return nullptr;
  return db->db->cache().row(db->db->current_cache_row());
}

}  // extern "C"
