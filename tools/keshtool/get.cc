// keshtool get [-0] [-r] FILE KEY: the content stored under a key, on
// standard output; exit 1 when the key is not stored.
#include <cstdlib>
#include <string>

#include <kesh/kesh.h>

#include "commands.h"
#include "handle.h"
#include "messages.h"
#include "operand.h"
#include "output.h"
#include "text_format.h"

namespace keshtool {

int Get(const std::string &file, const Operand &key_operand, bool nul, bool raw) {
  std::string key;
  int status;
  if (!ReadOperand(key_operand, Part::kKey, nul, &key, &status)) return status;
  Handle db;
  if (!OpenOrSay(file, Access::kRead, &db, &status)) return status;
  Block content(kesh_fetch(db.get(), AsDatum(key)));
  if (!content.found()) {
    const int code = kesh_errno;
    Complain(file, "%s", code == KESH_ERR_NOT_FOUND ? NotFound(db.get(), key, nul).c_str()
                                                    : FailureIn(file, code).c_str());
    return kExitFailed;
  }
  const std::string_view shown = WithoutNul(content.bytes(), nul);
  Output out;
  if (raw) {
    WriteBytes(&out, shown);
  } else {
    WriteText(&out, shown);
    out.text() += '\n';
  }
  if (!out.Flush()) {
    ComplainOutputFailed(out.error());
    return kExitFailed;
  }
  return kExitDone;
}

}  // namespace keshtool
