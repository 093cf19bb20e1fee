// The structure behind a kesh_db handle: the database and the buffers that
// hold the inspection view between calls.
#ifndef KESH_API_NATIVE_HANDLE_H
#define KESH_API_NATIVE_HANDLE_H

#include <memory>
#include <vector>

#include <kesh/view.h>

#include "native/database.h"

struct kesh_file {
  std::unique_ptr<kesh::native::Database> db;
  kesh_header_view header_view{};
  std::vector<kesh_avail_entry> header_avail;
  std::vector<int> directory;
  kesh_bucket_view bucket_view{};
  std::vector<kesh_hash_row> bucket_rows;
};

#endif  // KESH_API_NATIVE_HANDLE_H
