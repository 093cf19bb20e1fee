// keshtool remove [-0] FILE KEY: deletes one record; exit 1 when the key
// is not stored.
#include <string>

#include <kesh/kesh.h>

#include "commands.h"
#include "handle.h"
#include "messages.h"
#include "operand.h"

namespace keshtool {

int Remove(const std::string &file, const Operand &key_operand, bool nul) {
  std::string key;
  int status;
  if (!ReadOperand(key_operand, Part::kKey, nul, &key, &status)) return status;
  Handle db;
  if (!OpenOrSay(file, Access::kChange, &db, &status)) return status;
  if (kesh_delete(db.get(), AsDatum(key)) != 0) {
    const int code = kesh_errno;
    if (code == KESH_ERR_NOT_FOUND)
      Complain(file, "%s", NotFound(db.get(), key, nul).c_str());
    else
      Complain(file, "not removed: %s", FailureIn(file, code).c_str());
    return kExitFailed;
  }
  return kExitDone;
}

}  // namespace keshtool
