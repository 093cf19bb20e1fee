/*
 * Opens a database through the library's examiner, reports a refused open in the tool's own words,
 * and reads the record count from the header.
 */
#include "native_file.h"

#include <kesh/kesh.h>

#include "messages.h"

namespace keshtool {

kesh::Status OpenNativeFile(const std::string &file, std::unique_ptr<NativeFile> *out,
                            kesh::DamageRecord *where) {
  return kesh::examine::OpenExaminer(file, out, where);
}

std::unique_ptr<NativeFile> OpenNativeOrSay(const std::string &file, bool *damaged) {
  std::unique_ptr<NativeFile> db;
  kesh::DamageRecord where;
  kesh::Status st = OpenNativeFile(file, &db, &where);
  *damaged = st.code() == KESH_ERR_DAMAGED;
  if (st.ok()) return db;
  // Damage with no recorded place takes the other branch, since Where would give an empty string.
  if (*damaged && where.seen)
    Complain(file, "damaged: %s", Where(where).c_str());
  else
    Complain(file, "%s", Explain(st).c_str());
  return nullptr;
}

uint64_t RecordCount(const NativeFile &db) { return kesh::examine::Header(db).record_count; }

}  // namespace keshtool
