// keshtool set [-0] [-i] FILE KEY CONTENT: stores one record, replacing the
// content of a stored key (with -i refusing it, exit 1). A missing FILE is
// made.
#include <string>

#include <kesh/kesh.h>

#include "commands.h"
#include "handle.h"
#include "messages.h"
#include "operand.h"

namespace keshtool {

int Set(const std::string &file, const Operand &key_operand, const Operand &content_operand,
        bool nul, bool insert_only) {
  std::string key, content;
  int status;
  if (!ReadOperand(key_operand, Part::kKey, nul, &key, &status) ||
      !ReadOperand(content_operand, Part::kContent, nul, &content, &status))
    return status;
  Handle db;
  if (!OpenOrSay(file, Access::kCreate, &db, &status)) return status;
  const int r = kesh_store(db.get(), AsDatum(key), AsDatum(content),
                           insert_only ? KESH_STORE_INSERT : KESH_STORE_REPLACE);
  if (r == 1) {
    Complain(file, "key %s is already stored; it is left as it was",
             Quoted(WithoutNul(key, nul)).c_str());
    return kExitFailed;
  }
  if (r != 0) {
    Complain(file, "not stored: %s", FailureIn(file, kesh_errno).c_str());
    return kExitFailed;
  }
  return kExitDone;
}

}  // namespace keshtool
