// Small helpers for tests that drive a native handle through the public
// interface: a string as a datum, a returned block as a string (freed),
// and the structure check of the handle's file as test failures.
#ifndef KESH_TESTS_SUPPORT_NATIVE_HANDLE_H
#define KESH_TESTS_SUPPORT_NATIVE_HANDLE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <kesh/kesh.h>

#include "api/handle_engine.h"
#include "native/examine.h"

namespace kesh_test {

// The library only reads a datum it is given.
inline datum D(const std::string &s) {
  return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())};
}

// The bytes of a block the library returned, which is freed; "<none>" for
// a null one.
inline std::string Take(datum d) {
  std::string s = d.dptr ? std::string(d.dptr, static_cast<size_t>(d.dsize)) : "<none>";
  std::free(d.dptr);
  return s;
}

// The full structure check of db's file; each problem (the first ten) is
// a failure of the test.
inline void ExpectSound(kesh_db db) {
  std::vector<std::string> problems;
  EXPECT_TRUE(kesh::examine::CheckStructure(kesh::api::HandleEngine(db), &problems));
  for (size_t i = 0; i < problems.size() && i < 10; ++i) ADD_FAILURE() << problems[i];
}

}  // namespace kesh_test

#endif  // KESH_TESTS_SUPPORT_NATIVE_HANDLE_H
