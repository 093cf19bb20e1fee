/*
 * Wraps calls that kesh.h may or may not declare, so that the tests compile either way. Where a
 * count or walk is not available its wrapper aborts, so callers test the matching constant first,
 * while IsBusy simply answers false.
 */
#include "support/sharing_features.h"

#include <cstdlib>

namespace kesh_test::sharing {

long long Count(kesh_db db) {
#if KESH_TEST_HAVE_COUNT
  return kesh_count(db);
#else
  (void)db;
  std::abort();  // callers ask kHaveCount first
#endif
}

#if KESH_TEST_HAVE_WALK
namespace {
// kesh_walk takes a plain function pointer, which cannot hold a std::function, so the visitor
// travels through arg and its answer is passed back to the walk.
int Trampoline(void *arg, datum key, datum content) { return (*static_cast<const Visit *>(arg))(key, content); }
}  // namespace
#endif

int WalkAll(kesh_db db, const Visit &visit) {
#if KESH_TEST_HAVE_WALK
  return kesh_walk(db, Trampoline, const_cast<Visit *>(&visit));
#else
  (void)db;
  (void)visit;
  std::abort();  // callers ask kHaveWalk first
#endif
}

int WalkKeys(kesh_db db, const Visit &visit) {
#if KESH_TEST_HAVE_WALK
  return kesh_walk_keys(db, Trampoline, const_cast<Visit *>(&visit));
#else
  (void)db;
  (void)visit;
  std::abort();  // callers ask kHaveWalk first
#endif
}

bool IsBusy(int code) {
#if KESH_TEST_HAVE_BUSY
  return code == KESH_ERR_BUSY;
#else
  (void)code;
  return false;
#endif
}

std::string MissingFeatures() {
  // Each entry starts with a space and ends with a semicolon, so they join directly after the
  // prefix; with nothing to name, the result is empty.
  std::string out;
  if (!kHaveCount) out += " kesh_count (counts not checked);";
  if (!kHaveWalk) out += " kesh_walk (visiting walks not checked);";
  if (!kHaveBusy) out += " KESH_ERR_BUSY (every failed read is a fault);";
#ifndef KESH_OPEN_WAIT
  out += " KESH_OPEN_WAIT (waiting opens not tested);";
#endif
  return out.empty() ? std::string() : "not in kesh.h yet:" + out;
}

}  // namespace kesh_test::sharing
