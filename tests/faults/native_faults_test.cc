// The native engine under a failed or stopped file-system call, at every
// call of a workload: a new file laid out, stores, replaces and deletes
// that split buckets, move records and leave free extents in several bins,
// a reorganize, more changes, a close. For every class of call and every N,
// the Nth call of the class fails (with the errno of each plan) or stops the
// process there, and then:
//   - a hard failure (not EINTR, not a short write) makes the library call
//     around it report failure, never success;
//   - after a failed flush, every later change is refused with
//     KESH_ERR_FAILED (the handle is in the failed state, docs/promises.md);
//   - reopened by this process (a fresh one: the workload ran in a child),
//     the file passes the full structure check and holds every acknowledged
//     change, each failed or interrupted change whole or absent, nothing
//     else; and it takes a store.
// The workload's batches are judged as one change: a committed batch is
// acknowledged whole, a failed commit leaves none of it, a commit cut short
// may leave each of its changes or not, and an aborted batch, or one open
// when the process stopped, leaves nothing.
// KESH_FAULT_LONG runs a longer workload (`make torture`).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kesh/kesh.h>
#include <kesh/view.h>

#include "api/handle_engine.h"
#include "faults/seam/fault_run.h"
#include "faults/seam/record_model.h"
#include "native/examine.h"
#include "support/native_records.h"
#include "support/temp_dir.h"

namespace {

namespace faults = kesh_test::faults;
using faults::Action;
using faults::Call;

enum class Kind { kOpen, kReplace, kInsert, kDelete, kReorganize, kClose, kBegin, kCommit, kAbort };

struct Op {
  Kind kind;
  std::string key, value;
};

std::string ValueOf(uint32_t seq, size_t size) {
  return std::string(size, static_cast<char>('a' + seq % 26)) + "#" + std::to_string(seq);
}

// Inserts enough keys that buckets of 512 bytes split a few times, with a
// few contents of several hundred bytes (written in place before their
// record is sealed, but in sync mode); replaces some by other sizes (moved
// records and forwards); deletes every other key, so that free extents of
// many lengths stand apart in several bins; reorganizes; changes a few
// more; commits a batch larger than the journal ring (inserts, replaces
// that move records, deletes) and aborts a small one; closes.
std::vector<Op> Workload(uint32_t keys) {
  std::vector<Op> ops;
  std::mt19937 rng(keys);
  uint32_t seq = 0;
  auto key = [](uint32_t k) { return "key-" + std::to_string(k); };
  ops.push_back({Kind::kOpen, "", ""});
  for (uint32_t k = 0; k < keys; ++k) {
    const size_t size = k % 17 == 5 ? 300 + rng() % 400 : 8 + rng() % 40;
    ops.push_back({Kind::kInsert, key(k), ValueOf(seq++, size)});
  }
  for (uint32_t k = 0; k < keys; k += 3) ops.push_back({Kind::kReplace, key(k), ValueOf(seq++, 1 + rng() % 90)});
  for (uint32_t k = 1; k < keys; k += 2) ops.push_back({Kind::kDelete, key(k), ""});
  ops.push_back({Kind::kInsert, key(0), ValueOf(seq++, 10)});  // stored: refused
  ops.push_back({Kind::kDelete, key(1), ""});                  // gone: refused
  ops.push_back({Kind::kReorganize, "", ""});
  for (uint32_t k = 0; k < 6; ++k) ops.push_back({Kind::kReplace, key(k * 5), ValueOf(seq++, 20 + k * 30)});
  ops.push_back({Kind::kDelete, key(10), ""});
  ops.push_back({Kind::kBegin, "", ""});
  for (uint32_t k = 0; k < 6 * keys; ++k) {
    const uint32_t which = keys + k;
    const size_t size = k % 9 == 4 ? 300 + rng() % 400 : 8 + rng() % 40;
    ops.push_back({Kind::kInsert, key(which), ValueOf(seq++, size)});
    if (k % 4 == 0 && k < keys) ops.push_back({Kind::kReplace, key(k), ValueOf(seq++, 1 + rng() % 200)});
    if (k % 5 == 1) ops.push_back({Kind::kDelete, key(keys + k / 2), ""});
  }
  ops.push_back({Kind::kCommit, "", ""});
  ops.push_back({Kind::kBegin, "", ""});
  for (uint32_t k = 0; k < 8; ++k) ops.push_back({Kind::kReplace, key(k * 3), ValueOf(seq++, 60)});
  ops.push_back({Kind::kAbort, "", ""});
  ops.push_back({Kind::kClose, "", ""});
  return ops;
}

datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

bool IsChange(Kind k) {
  return k == Kind::kReplace || k == Kind::kInsert || k == Kind::kDelete || k == Kind::kReorganize ||
         k == Kind::kBegin || k == Kind::kCommit;
}

// What the workload made of the file after a step, from the view.
struct Shape {
  int dir_bits;
  int bins;  // bins of free space in use
};

// The child's side: runs the ops on path and reports each. Stops at a failed
// open (there is no handle to go on with).
void RunOps(const std::string &path, bool sync, const std::vector<Op> &ops, faults::StepLog &log,
            std::vector<Shape> *shapes = nullptr) {
  kesh_db db = nullptr;
  for (uint32_t i = 0; i < ops.size(); ++i) {
    const Op &op = ops[i];
    log.Begin(i);
    int rc = 0;
    switch (op.kind) {
      case Kind::kOpen:
        db = kesh_open(path.c_str(), 512, KESH_OPEN_NEW | (sync ? KESH_OPEN_SYNC : 0), 0664, nullptr);
        rc = db != nullptr ? 0 : -1;
        break;
      case Kind::kReplace: rc = kesh_store(db, D(op.key), D(op.value), KESH_STORE_REPLACE); break;
      case Kind::kInsert: rc = kesh_store(db, D(op.key), D(op.value), KESH_STORE_INSERT); break;
      case Kind::kDelete: rc = kesh_delete(db, D(op.key)); break;
      case Kind::kReorganize: rc = kesh_reorganize(db); break;
      case Kind::kClose: kesh_close(db); db = nullptr; break;
      case Kind::kBegin: rc = kesh_begin(db); break;
      case Kind::kCommit: rc = kesh_commit(db); break;
      case Kind::kAbort: rc = kesh_abort(db); break;
    }
    log.End(i, rc, rc < 0 ? kesh_errno : 0);
    if (shapes != nullptr && db != nullptr) {
      const kesh_header_view *h = kesh_view_header(db);
      shapes->push_back(Shape{h->dir_bits, h->avail_count});
    }
    if (op.kind == Kind::kOpen && db == nullptr) return;
  }
}

std::string Describe(const Op &op, uint32_t step) {
  static const char *const names[] = {"open",  "replace", "insert", "delete", "reorganize",
                                      "close", "begin",   "commit", "abort"};
  std::string text = "step " + std::to_string(step) + " (" + names[static_cast<int>(op.kind)];
  if (!op.key.empty()) text += " " + op.key;
  return text + ")";
}

// Opens the file as a reader, checks its structure and compares its
// records; then as a writer, which must take one more store.
void CheckFile(const std::string &path, const faults::RecordModel &model, bool opened,
               const faults::Fault &f, faults::TableResult *v) {
  kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  if (db == nullptr) {
    const int code = kesh_errno;
    // A layout cut short is no database yet; the next writer lays it out.
    const bool unfinished = !opened && (code == KESH_ERR_NOT_KESH || code == KESH_ERR_NO_FILE);
    if (!unfinished) {
      v->Wrong(f, std::string("reopened as a reader: ") + kesh_strerror(code));
      return;
    }
  } else {
    std::vector<std::string> problems;
    if (!kesh::examine::CheckStructure(kesh::api::HandleEngine(db), &problems)) v->Wrong(f, "structure: " + problems.front());
    problems.clear();
    if (!model.Matches(kesh_test::WalkRecords(db), &problems)) v->Wrong(f, problems.front());
    kesh_close(db);
  }
  db = kesh_open(path.c_str(), 0, KESH_OPEN_CREATE, 0664, nullptr);
  if (db == nullptr) {
    v->Wrong(f, std::string("reopened as a writer: ") + kesh_strerror(kesh_errno));
    return;
  }
  if (kesh_store(db, D("after"), D("the run"), KESH_STORE_REPLACE) != 0)
    v->Wrong(f, std::string("a store after reopening: ") + kesh_strerror(kesh_errno));
  kesh_close(db);
  std::vector<std::string> problems;
  faults::RecordModel with_probe = model;
  with_probe.Acknowledged("after", std::string("the run"));
  if (!with_probe.Matches(kesh_test::NativeRecords(path), &problems))
    v->Wrong(f, "after a writer's open and a store: " + problems.front());
}

// How the workload opens its file, and on what kind of file system.
enum class Mode { kPlain, kSync, kNoAllocate };

// Reads the reports of a faulted run against the rules above; gives what
// the file may hold now and whether the open was acknowledged.
void JudgeRun(const std::vector<Op> &ops, bool sync, const faults::Fault &f, const faults::ChildOutcome &run,
              faults::TableResult *v, faults::RecordModel *model, bool *opened) {
  const faults::Plan plan{f.call, f.action, f.error, f.sticky};
  bool failed_flush = false;  // a flush failed: the handle must refuse changes
  bool in_batch = false;
  std::vector<std::pair<std::string, faults::RecordModel::Content>> batch;  // its changes made
  for (const faults::StepReport &r : run.done) {
    const Op &op = ops[r.step];
    const bool ok = r.rc >= 0;
    if (op.kind == Kind::kOpen) *opened = ok;
    if (failed_flush && IsChange(op.kind) && (ok || r.error != KESH_ERR_FAILED)) {
      v->Wrong(f, Describe(op, r.step) + " after a failed flush answered " +
                      (ok ? std::string("success") : kesh_strerror(r.error)) + ", not KESH_ERR_FAILED");
      failed_flush = false;  // once per run is enough
    }
    // Without the sync flag nothing is promised across a power cut, so
    // a failed flush of the directory after a rename (or the failed open
    // before it) may go unreported.
    const bool directory = f.call == Call::kDirFlush || f.call == Call::kDirOpen;
    // A writable open keeps its directory open for a later reorganize's
    // rename; a failure to open it is kept for the reorganize to report
    // (KESH_ERR_MOVED or the open's error) and refuses nothing else.
    const bool may_ignore = op.kind == Kind::kClose || (directory && !sync) ||
                            (op.kind == Kind::kOpen && f.call == Call::kDirOpen);
    if (r.injected && faults::IsHard(plan) && ok && !may_ignore)
      v->Wrong(f, Describe(op, r.step) + " reported success over a failed call");
    // A change that failed on a flush leaves the handle failed; but a
    // reorganize whose new file could not be flushed has only read the old
    // file, and drops the new one: the handle stays on its old file, usable
    // (docs/promises.md).
    const bool new_file_flush = op.kind == Kind::kReorganize && f.call == Call::kFlush;
    if (r.injected && !ok && !new_file_flush && (f.call == Call::kFlush || (directory && sync))) failed_flush = true;
    // Refused before anything was changed.
    const bool refused = r.error == KESH_ERR_FAILED || r.error == KESH_ERR_EXISTS || r.error == KESH_ERR_NOT_FOUND ||
                         r.error == KESH_ERR_READ_ONLY || r.rc == 1;
    if (r.error == KESH_ERR_NOT_FOUND && model->CertainlyPresent(op.key))
      v->Wrong(f, Describe(op, r.step) + ": a stored key was not found");
    if (r.rc == 1 && model->CertainlyAbsent(op.key)) v->Wrong(f, Describe(op, r.step) + ": an absent key was found");
    const faults::RecordModel::Content after =
        op.kind == Kind::kDelete ? std::nullopt : faults::RecordModel::Content(op.value);
    const bool record_change = op.kind == Kind::kReplace || op.kind == Kind::kInsert || op.kind == Kind::kDelete;
    if (record_change && in_batch) {
      // A change of a batch that failed is not in it.
      if (ok && r.rc == 0) batch.emplace_back(op.key, after);
    } else if (record_change) {
      if (ok && r.rc == 0) model->Acknowledged(op.key, after);
      else if (!refused) model->Uncertain(op.key, after);
    }
    if (op.kind == Kind::kBegin && ok) in_batch = true;
    if (op.kind == Kind::kCommit || op.kind == Kind::kAbort || op.kind == Kind::kClose) {
      if (op.kind == Kind::kCommit && ok)
        for (const auto &[key, content] : batch) model->Acknowledged(key, content);
      // A commit that failed, an abort or a close drop the batch whole.
      if (op.kind != Kind::kCommit || ok || r.error != KESH_ERR_NO_BATCH) batch.clear();
      in_batch = false;
    }
  }
  if (run.in_flight && ops[*run.in_flight].kind == Kind::kCommit)
    for (const auto &[key, content] : batch) model->Uncertain(key, content);
  if (run.in_flight && !in_batch) {
    const Op &op = ops[*run.in_flight];
    if (op.kind == Kind::kReplace || op.kind == Kind::kInsert) model->Uncertain(op.key, op.value);
    if (op.kind == Kind::kDelete) model->Uncertain(op.key, std::nullopt);
  }
}

// Every N of every plan of one class against the workload, and a stop at
// every N.
void RunTable(Mode mode, Call call, const std::vector<faults::Plan> &plans, faults::TableResult *v) {
  const bool sync = mode == Mode::kSync;
  kesh_test::TempDir tmp;
  const std::string dir = tmp.File("db");
  const std::string path = dir + "/faults.kesh";
  const std::vector<Op> ops = Workload(faults::LongSweep() ? 400 : 120);
  auto fresh = [&] {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
  };

  fresh();
  faults::SkipFlushes(true);  // inherited by each child
  faults::RefuseAllocation(mode == Mode::kNoAllocate);
  faults::ChildOutcome dry = faults::RunInChild(dir, nullptr, [&](faults::StepLog &log) { RunOps(path, sync, ops, log); });
  EXPECT_TRUE(dry.finished && dry.trouble.empty()) << dry.trouble;
  for (const faults::StepReport &r : dry.done)
    EXPECT_TRUE(r.rc >= 0 || ops[r.step].kind == Kind::kInsert || ops[r.step].kind == Kind::kDelete)
        << "without a fault: " << Describe(ops[r.step], r.step) << ": " << kesh_strerror(r.error);
  std::copy(std::begin(dry.counts), std::end(dry.counts), v->counts);

  std::vector<faults::Plan> all;
  for (const faults::Plan &p : plans)
    if (p.call == call) all.push_back(p);
  all.push_back({call, Action::kStop});
  v->runs = faults::Sweep(all, dry.counts, [&](const faults::Fault &f) {
    fresh();
    faults::ChildOutcome run = faults::RunInChild(dir, &f, [&](faults::StepLog &log) { RunOps(path, sync, ops, log); });
    const bool stop = f.action == Action::kStop;
    if (stop) ++v->stops;
    if (!run.trouble.empty() || (stop && !run.killed) || (!stop && run.killed)) {
      v->Wrong(f, "the run ended unexpectedly: " + (run.trouble.empty() ? std::string(run.killed ? "killed" : "not killed") : run.trouble));
      return;
    }
    faults::RecordModel model;
    bool opened = false;
    JudgeRun(ops, sync, f, run, v, &model, &opened);
    if (!stop && f.call != Call::kRemove) {
      std::vector<std::string> strays = faults::StrayNames(dir, {"faults.kesh"});
      if (!strays.empty()) v->Wrong(f, "left " + strays.front() + " in the directory");
    }
    CheckFile(path, model, opened, f, v);
  });
  faults::SkipFlushes(false);
  faults::RefuseAllocation(false);
}

// Hard failures of each class as a disk gives them (a flush error is
// reported once, as Linux does; a full or broken disk stays so), and the
// transient ones a caller must retry or report.
const std::vector<faults::Plan> kPlans = {
    {Call::kWrite, Action::kFail, EIO, true},      {Call::kWrite, Action::kFail, ENOSPC, true},
    {Call::kWrite, Action::kShortWrite},           {Call::kWrite, Action::kFail, EINTR},
    {Call::kFlush, Action::kFail, EIO},            {Call::kFlush, Action::kFail, EINTR},
    {Call::kDirFlush, Action::kFail, EIO},
    {Call::kTruncate, Action::kFail, EIO, true},   {Call::kTruncate, Action::kFail, EINTR},
    {Call::kGrow, Action::kFail, ENOSPC, true},    {Call::kGrow, Action::kFail, EFBIG, true},
    {Call::kGrow, Action::kFail, EIO, true},       {Call::kGrow, Action::kFail, EINTR},
    {Call::kRename, Action::kFail, EIO, true},     {Call::kRename, Action::kFail, ENOSPC, true},
    {Call::kRemove, Action::kFail, EIO, true},
    {Call::kOpen, Action::kFail, EIO, true},       {Call::kOpen, Action::kFail, ENOSPC, true},
    {Call::kDirOpen, Action::kFail, EIO, true},
};

void PrintTo(Mode mode, std::ostream *out);

class NativeFaults : public ::testing::TestWithParam<std::tuple<Mode, Call>> {};

const char *ModeName(Mode mode) {
  return mode == Mode::kSync ? "sync" : mode == Mode::kNoAllocate ? "no_fallocate" : "plain";
}

void PrintTo(Mode mode, std::ostream *out) { *out << ModeName(mode); }

TEST_P(NativeFaults, EveryCallFailedOrStopped) {
  const auto [mode, call] = GetParam();
  faults::TableResult result;
  RunTable(mode, call, kPlans, &result);
  faults::ReportTable(std::string("native, ") + ModeName(mode) + ": " + faults::CallName(call), result);
}

// Without reserved blocks the file grows by writes of zeros, which is where
// the write class is met.
INSTANTIATE_TEST_SUITE_P(
    Classes, NativeFaults,
    ::testing::Combine(::testing::Values(Mode::kPlain, Mode::kSync, Mode::kNoAllocate),
                       ::testing::Values(Call::kWrite, Call::kFlush, Call::kDirFlush, Call::kTruncate, Call::kGrow,
                                         Call::kRename, Call::kRemove, Call::kOpen, Call::kDirOpen)),
    [](const ::testing::TestParamInfo<std::tuple<Mode, Call>> &info) {
      return std::string(ModeName(std::get<0>(info.param))) + "_" + faults::CallName(std::get<1>(info.param));
    });

// The workload reaches what the table is meant to try: buckets split, free
// extents stand in several bins at once.
TEST(NativeWorkload, SplitsAndSpills) {
  kesh_test::TempDir tmp;
  const std::vector<Op> ops = Workload(120);
  std::vector<Shape> shapes;
  faults::ChildOutcome run = faults::RunInChild(tmp.path(), nullptr, [&](faults::StepLog &log) {
    RunOps(tmp.File("shape.kesh"), false, ops, log, &shapes);
    int bits = 0, bins = 0;
    for (const Shape &s : shapes) {
      bits = std::max(bits, s.dir_bits);
      bins = std::max(bins, s.bins);
    }
    log.Begin(0);
    log.End(0, bits, bins);
  });
  ASSERT_TRUE(run.finished) << run.trouble;
  EXPECT_GE(run.done.back().rc, 2) << "directory bits";
  EXPECT_GE(run.done.back().error, 3) << "free space never stood in three bins";
}

}  // namespace
