/*
 * Copies a database into a map by walking its keys and fetching each content, either through an
 * open handle or through one opened for the purpose.
 */
#include "support/native_records.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace kesh_test {

Records WalkRecords(kesh_db db) {
  Records out;
  for (datum key = kesh_firstkey(db); key.dptr != nullptr;) {
    datum content = kesh_fetch(db, key);
    EXPECT_NE(content.dptr, nullptr);
    std::string k(key.dptr, key.dsize);
    EXPECT_EQ(out.count(k), 0u) << "the walk yielded a key twice";
    out[k] = content.dptr ? std::string(content.dptr, content.dsize) : "<missing>";
    std::free(content.dptr);
    // The old key is needed to find the next one, so it is freed only afterwards.
    datum next = kesh_nextkey(db, key);
    std::free(key.dptr);
    key = next;
  }
  return out;
}

Records NativeRecords(const std::string &path) {
  kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  EXPECT_NE(db, nullptr) << path << ": " << kesh_strerror(kesh_errno);
  // EXPECT_NE records the failure but does not return, so a null handle must be stopped here.
  if (db == nullptr) return Records();
  Records out = WalkRecords(db);
  kesh_close(db);
  return out;
}

}  // namespace kesh_test
