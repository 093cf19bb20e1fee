// Every test program starts with KESH_BUILD_DIR and KESH_SOURCE_DIR in its
// environment (unless the caller set them already), so that tests find the
// programs and the committed fixtures wherever ctest runs them.
#include <cstdlib>

namespace {

const bool kEnvironmentSet = [] {
  ::setenv("KESH_BUILD_DIR", KESH_TEST_BUILD_DIR, 0);
  ::setenv("KESH_SOURCE_DIR", KESH_TEST_SOURCE_DIR, 0);
  return true;
}();

}  // namespace
