// keshtool check FILE: the structure check, with every finding on standard
// output; exit 1 if the file is damaged.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kesh/kesh.h>

#include "commands.h"
#include "messages.h"
#include "native_file.h"
#include "progress.h"

namespace keshtool {

namespace {

// The engine's structure check: true when the file is sound; otherwise
// each finding is in *problems. It is one call into the library, and runs
// beside a loop that shows how long it has taken.
bool CheckShowingTime(const NativeFile &db, std::vector<std::string> *problems) {
  bool clean = false, done = false;
  std::mutex mu;
  std::condition_variable cv;
  std::thread worker([&] {
    bool ok = kesh::examine::CheckStructure(db, problems);
    std::lock_guard<std::mutex> lock(mu);
    clean = ok;
    done = true;
    cv.notify_one();
  });
  {
    Progress progress("check");
    std::unique_lock<std::mutex> lock(mu);
    while (!cv.wait_for(lock, std::chrono::milliseconds(250), [&] { return done; }))
      progress.ShowSeconds();
  }
  worker.join();
  return clean;
}

}  // namespace

int Check(const std::string &file) {
  // Damage that makes the open refuse the file is a finding like any
  // other: it goes to standard output with its place.
  std::unique_ptr<NativeFile> db;
  kesh::DamageRecord where;
  kesh::Status st = OpenNativeFile(file, &db, &where);
  if (st.code() == KESH_ERR_DAMAGED) {
    std::printf("%s: %s\n", file.c_str(),
                where.seen ? Where(where).c_str() : "damage that the open refuses, place unknown");
    std::printf("%s: 1 problem found; the file does not open\n", file.c_str());
    return kExitFailed;
  }
  if (!st.ok()) {
    Complain(file, "%s", Explain(st).c_str());
    return kExitUnusable;
  }

  std::vector<std::string> problems;
  const bool clean = CheckShowingTime(*db, &problems);
  for (const std::string &p : problems) std::printf("%s: %s\n", file.c_str(), p.c_str());
  if (clean) {
    std::printf("%s: clean, %llu records\n", file.c_str(),
                static_cast<unsigned long long>(RecordCount(*db)));
    return kExitDone;
  }
  std::printf("%s: %zu problem%s found\n", file.c_str(), problems.size(),
              problems.size() == 1 ? "" : "s");
  return kExitFailed;
}

}  // namespace keshtool
