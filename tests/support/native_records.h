// Every record of a native database, as a map from key to content: what the
// tests compare with what they stored.
#ifndef KESH_TESTS_SUPPORT_NATIVE_RECORDS_H
#define KESH_TESTS_SUPPORT_NATIVE_RECORDS_H

#include <map>
#include <string>

#include <kesh/kesh.h>

namespace kesh_test {

using Records = std::map<std::string, std::string>;

// By a walk of the open handle, each content fetched by its key; a key the
// walk yields twice fails the test.
Records WalkRecords(kesh_db db);
// The same for the database at path, opened read-only (a failed open fails
// the test and gives no records).
Records NativeRecords(const std::string &path);

}  // namespace kesh_test

#endif  // KESH_TESTS_SUPPORT_NATIVE_RECORDS_H
