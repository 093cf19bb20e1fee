// Which drivers this build holds. CMakeLists.txt defines KESH_COMPARE_<PEER>
// for each peer library it found.
#include "engine.h"

namespace kesh_bench {

// The order here is the order kesh_batch --list prints. Entries hold only makers, so no engine is
// constructed until a caller runs make().
const std::vector<EngineEntry> &BuiltEngines() {
  static const std::vector<EngineEntry> engines = {
      {"kesh", MakeKeshNative},
      {"kesh-twofile", MakeKeshTwoFile},
#ifdef KESH_COMPARE_TKRZW
      {"tkrzw", MakeTkrzw},
#endif
#ifdef KESH_COMPARE_KYOTO
      {"kyoto", MakeKyoto},
#endif
#ifdef KESH_COMPARE_TOKYO
      {"tokyo", MakeTokyo},
#endif
#ifdef KESH_COMPARE_TDB
      {"tdb", MakeTdb},
#endif
#ifdef KESH_COMPARE_LMDB
      {"lmdb", MakeLmdb},
      {"lmdb-writemap", MakeLmdbWritemap},
#endif
#ifdef KESH_COMPARE_SQLITE
      {"sqlite", MakeSqlite},
#endif
      {"memory", MakeMemory},
  };
  return engines;
}

// Mirrors the conditions of BuiltEngines() inverted, so a new peer needs its id in both lists
// under the same macro. With only KESH_COMPARE_LMDB defined, five engines are built and five ids
// are missing; with every macro defined this list is empty.
const std::vector<std::string> &MissingEngines() {
  static const std::vector<std::string> missing = {
#ifndef KESH_COMPARE_TKRZW
      "tkrzw",
#endif
#ifndef KESH_COMPARE_KYOTO
      "kyoto",
#endif
#ifndef KESH_COMPARE_TOKYO
      "tokyo",
#endif
#ifndef KESH_COMPARE_TDB
      "tdb",
#endif
#ifndef KESH_COMPARE_LMDB
      "lmdb",
      "lmdb-writemap",
#endif
#ifndef KESH_COMPARE_SQLITE
      "sqlite",
#endif
  };
  return missing;
}

}  // namespace kesh_bench
