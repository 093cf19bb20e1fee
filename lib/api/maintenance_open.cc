// An open for the maintenance tool that keeps the damage record of a
// refused open, to say where the damage is.
#include "api/maintenance_open.h"

namespace kesh::api {

Status OpenForInspection(const std::string &path, std::unique_ptr<native::Database> *db,
                         DamageRecord *where) {
  *where = DamageRecord();
  native::OpenOptions options;
  options.kind = native::OpenOptions::Kind::kRead;
  DamageRecord found;
  Status st = native::Database::Open(path, options, db, &found);
  if (st.code() == KESH_ERR_DAMAGED && found.seen) *where = found;
  return st;
}

}  // namespace kesh::api
