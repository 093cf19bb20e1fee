// keshtool import [--replace] [-b SIZE] FILE: tab-separated text from
// standard input (text_format.h) into a native database, made beside FILE
// and renamed over it once every line is stored (new_database.h).
#include <string>

#include "commands.h"
#include "format_limits.h"
#include "new_database.h"
#include "text_format.h"

namespace keshtool {

int Import(const std::string &file, bool replace, int block_size) {
  return MakeInPlaceOf(file, NewDatabase{"import", "imported", replace, block_size},
                       [](NewRecords *records, std::string *error) {
                         TextReader reader(MaxKeySize(), MaxContentSize());
                         return AddEvery(&reader, records, "import", error);
                       });
}

}  // namespace keshtool
