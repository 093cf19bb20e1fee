// Calls of the native interface that the tests of readers beside a writer
// use once kesh.h declares them. tests/CMakeLists.txt finds out which it
// declares each time kesh.h changes and defines KESH_TEST_HAVE_COUNT,
// KESH_TEST_HAVE_WALK and KESH_TEST_HAVE_BUSY (1 or 0); until then the
// answers they would give are not asked for, and the tests say so. The
// waiting open is tested under #ifdef KESH_OPEN_WAIT instead.
#ifndef KESH_TESTS_SUPPORT_SHARING_FEATURES_H
#define KESH_TESTS_SUPPORT_SHARING_FEATURES_H

#include <functional>
#include <string>

#include <kesh/kesh.h>

#ifndef KESH_TEST_HAVE_COUNT
#define KESH_TEST_HAVE_COUNT 0
#endif
#ifndef KESH_TEST_HAVE_WALK
#define KESH_TEST_HAVE_WALK 0
#endif
#ifndef KESH_TEST_HAVE_BUSY
#define KESH_TEST_HAVE_BUSY 0
#endif

namespace kesh_test::sharing {

// kesh_count: the number of records, -1 on failure.
constexpr bool kHaveCount = KESH_TEST_HAVE_COUNT;
long long Count(kesh_db db);

// kesh_walk: every record in walk order; 0 at the end, 1 when visit
// answered nonzero, -1 on failure.
constexpr bool kHaveWalk = KESH_TEST_HAVE_WALK;
using Visit = std::function<int(datum key, datum content)>;
int WalkAll(kesh_db db, const Visit &visit);
// kesh_walk_keys: the same with every content {NULL, 0}.
int WalkKeys(kesh_db db, const Visit &visit);

// A read refused because the writer kept changing what it read
// (KESH_ERR_BUSY, the documented bound of retries).
constexpr bool kHaveBusy = KESH_TEST_HAVE_BUSY;
bool IsBusy(int code);

// A line for the test output naming what is not in kesh.h yet.
std::string MissingFeatures();

}  // namespace kesh_test::sharing

#endif  // KESH_TESTS_SUPPORT_SHARING_FEATURES_H
