// keshtool load [--replace] [-b SIZE] FILE: a dump from standard input
// into a native database, made beside FILE and renamed over it once the
// whole dump is stored (new_database.h).
#include <string>

#include "commands.h"
#include "dump_format.h"
#include "format_limits.h"
#include "new_database.h"

namespace keshtool {

int Load(const std::string &file, bool replace, int block_size) {
  return MakeInPlaceOf(file, NewDatabase{"load", "loaded", replace, block_size},
                       [](NewRecords *records, std::string *error) {
                         DumpReader reader(MaxKeySize(), MaxContentSize());
                         if (!reader.ReadHeader()) {
                           *error = reader.error();
                           return false;
                         }
                         return AddEvery(&reader, records, "load", error);
                       });
}

}  // namespace keshtool
