// The processes of one test of readers beside a writer: a shared arena whose
// lane 0 is the writer's log and whose other lanes are reading threads',
// reader processes started on them, and the checks of every answer against
// the history the writer's log gives.
#ifndef KESH_TESTS_SUPPORT_SHARING_FLEET_H
#define KESH_TESTS_SUPPORT_SHARING_FLEET_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/sharing_children.h"
#include "support/sharing_log.h"
#include "support/sharing_model.h"
#include "support/sharing_workload.h"

namespace kesh_test::sharing {

class Fleet {
 public:
  // reader_lanes: the reading threads of all reader processes together.
  Fleet(const std::string &path, int reader_lanes, uint64_t entries_per_lane);

  SharedArena &arena() { return arena_; }
  Children &children() { return children_; }
  Lane writer_lane() { return arena_.lane(0); }
  const std::string &path() const { return path_; }

  // Starts a reader process: `threads` reading threads (the next free
  // lanes) on `handles` read-only handles, spelling keys and contents as
  // `codec` does (an object that outlives the fleet).
  pid_t StartReaders(int handles, int threads, const ReaderPlan &plan, const Codec &codec = MixedCodec());
  // Waits until every started reader lane is ready. False, with *why, when
  // a reader failed to open or its process ended first.
  bool WaitReadersReady(std::string *why, double seconds = 60);
  // Sets stop and reaps the reader processes; one that did not exit 0 is a
  // problem (it faulted, hung or failed to open).
  void StopReaders(Verdict *verdict);
  // Every reader lane checked against the history.
  void CheckReaders(const History &history, Verdict *verdict) const;
  // Answers of reader lanes that began after `from` and ended before `to`.
  uint64_t AnswersBetween(uint64_t from, uint64_t to) const;

 private:
  struct Readers {
    pid_t pid;
    std::vector<int> lanes;
  };
  std::string path_;
  SharedArena arena_;
  Children children_;
  std::vector<Readers> readers_;
  int next_lane_ = 1;
};

}  // namespace kesh_test::sharing

#endif  // KESH_TESTS_SUPPORT_SHARING_FLEET_H
