// The two-file engine under a failed or stopped file-system call, at every
// call of a workload through the handle interface: an open that makes both
// files, stores that split pages (some more than once), replaces and
// deletes, a close; an O_TRUNC open of the same database, a few stores, a
// close. For every class of call and every N, the Nth call fails or stops
// the process there, and then:
//   - a hard failure makes the call around it fail (dbm_open null,
//     dbm_store or dbm_delete -1), never succeed; dbm_close answers
//     nothing;
//   - reopened by this process, every key of a walk is fetched with its
//     content and no error, every acknowledged change is there and each
//     failed or interrupted one whole or absent; a truncating open that
//     failed or was cut short left the old database or an empty one,
//     nothing between; and the database takes a store.
// KESH_FAULT_LONG runs a longer workload.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kesh/ndbm.h>

#include "faults/seam/fault_run.h"
#include "faults/seam/record_model.h"
#include "support/temp_dir.h"

namespace {

namespace faults = kesh_test::faults;
using faults::Action;
using faults::Call;

enum class Kind { kOpen, kTruncatingOpen, kReplace, kInsert, kDelete, kClose };

struct Op {
  Kind kind;
  std::string key, value;
};

datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

// Contents of 60 to 360 bytes on 1024-byte pages: a page holds a few pairs,
// so the inserts split pages often, and a few stores split twice.
std::vector<Op> Workload(uint32_t keys) {
  std::vector<Op> ops;
  std::mt19937 rng(keys);
  uint32_t seq = 0;
  auto key = [](uint32_t k) { return "key-" + std::to_string(k); };
  auto value = [&](size_t size) {
    const uint32_t n = seq++;
    return std::string(size, static_cast<char>('a' + n % 26)) + "#" + std::to_string(n);
  };
  ops.push_back({Kind::kOpen, "", ""});
  for (uint32_t k = 0; k < keys; ++k) ops.push_back({Kind::kInsert, key(k), value(60 + rng() % 300)});
  for (uint32_t k = 0; k < keys; k += 4) ops.push_back({Kind::kReplace, key(k), value(10 + rng() % 500)});
  for (uint32_t k = 1; k < keys; k += 3) ops.push_back({Kind::kDelete, key(k), ""});
  ops.push_back({Kind::kInsert, key(0), value(5)});  // stored: refused
  ops.push_back({Kind::kDelete, key(1), ""});        // gone: refused
  ops.push_back({Kind::kClose, "", ""});
  ops.push_back({Kind::kTruncatingOpen, "", ""});
  for (uint32_t k = 0; k < 12; ++k) ops.push_back({Kind::kReplace, key(k * 7), value(100 + rng() % 200)});
  ops.push_back({Kind::kClose, "", ""});
  return ops;
}

// The child's side; stops at a failed open.
void RunOps(const std::string &name, const std::vector<Op> &ops, faults::StepLog &log) {
  DBM *db = nullptr;
  for (uint32_t i = 0; i < ops.size(); ++i) {
    const Op &op = ops[i];
    log.Begin(i);
    errno = 0;
    int rc = 0;
    switch (op.kind) {
      case Kind::kOpen:
      case Kind::kTruncatingOpen:
        db = dbm_open(name.c_str(), O_RDWR | O_CREAT | (op.kind == Kind::kTruncatingOpen ? O_TRUNC : 0), 0664);
        rc = db != nullptr ? 0 : -1;
        break;
      case Kind::kReplace: rc = dbm_store(db, D(op.key), D(op.value), DBM_REPLACE); break;
      case Kind::kInsert: rc = dbm_store(db, D(op.key), D(op.value), DBM_INSERT); break;
      case Kind::kDelete: rc = dbm_delete(db, D(op.key)); break;
      case Kind::kClose: dbm_close(db); db = nullptr; break;
    }
    log.End(i, rc, rc < 0 ? errno : 0);
    if (db == nullptr && op.kind != Kind::kClose) return;
  }
}

std::string Describe(const Op &op, uint32_t step) {
  static const char *const names[] = {"open", "O_TRUNC open", "replace", "insert", "delete", "close"};
  std::string text = "step " + std::to_string(step) + " (" + names[static_cast<int>(op.kind)];
  if (!op.key.empty()) text += " " + op.key;
  return text + ")";
}

// The records by a walk of a read-only handle, each fetched, and a fetch of
// every key named (found or not); *error tells what went wrong on the way.
std::map<std::string, std::string> Walk(const std::string &name, const std::vector<std::string> &named,
                                        std::string *error) {
  std::map<std::string, std::string> out;
  DBM *db = dbm_open(name.c_str(), O_RDONLY, 0);
  if (db == nullptr) {
    *error = std::string("reopened read-only: ") + std::strerror(errno);
    return out;
  }
  for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db)) {
    std::string key(k.dptr, static_cast<size_t>(k.dsize));
    datum c = dbm_fetch(db, k);
    if (c.dptr == nullptr) *error = "the walk gave " + key + ", a fetch does not find it";
    else if (!out.emplace(key, std::string(c.dptr, static_cast<size_t>(c.dsize))).second)
      *error = "the walk gave " + key + " twice";
  }
  for (const std::string &key : named) (void)dbm_fetch(db, D(key));
  if (dbm_error(db)) *error = "the walk or a fetch met damage";
  dbm_close(db);
  return out;
}

// opened: the first open was acknowledged. A kill inside it may leave one
// of the two files made and not the other, which the next open that may
// create them completes.
void CheckFiles(const std::string &name, const faults::RecordModel &model, bool opened, bool may_be_emptied,
                const faults::Fault &f, faults::TableResult *v) {
  const bool pair = ::access((name + ".pag").c_str(), F_OK) == 0 && ::access((name + ".dir").c_str(), F_OK) == 0;
  if (!pair && opened) {
    v->Wrong(f, "a file of the pair is gone");
    return;
  }
  std::map<std::string, std::string> found;
  if (pair) {
    std::string error;
    found = Walk(name, model.Keys(), &error);
    if (!error.empty()) {
      v->Wrong(f, error);
      return;
    }
    std::vector<std::string> problems;
    if (!model.Matches(found, &problems) && !(may_be_emptied && found.empty())) {
      v->Wrong(f, problems.front());
      return;
    }
  }
  std::string error;
  DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0664);
  if (db == nullptr || dbm_store(db, D("after"), D("the run"), DBM_REPLACE) != 0) {
    v->Wrong(f, std::string("a store after reopening: ") + std::strerror(errno));
    if (db != nullptr) dbm_close(db);
    return;
  }
  dbm_close(db);
  found["after"] = "the run";
  std::map<std::string, std::string> again = Walk(name, model.Keys(), &error);
  if (!error.empty() || again != found) v->Wrong(f, "after a store on reopening: " + (error.empty() ? "records changed" : error));
}

const std::vector<faults::Plan> kPlans = {
    {Call::kWrite, Action::kFail, EIO, true},     {Call::kWrite, Action::kFail, ENOSPC, true},
    {Call::kWrite, Action::kShortWrite},
    {Call::kWrite, Action::kFail, EINTR},
    {Call::kFlush, Action::kFail, EIO},
    {Call::kTruncate, Action::kFail, EIO, true},  {Call::kTruncate, Action::kFail, EINTR},
    {Call::kGrow, Action::kFail, ENOSPC, true},
    {Call::kRemove, Action::kFail, EIO, true},
    {Call::kOpen, Action::kFail, EIO, true},      {Call::kOpen, Action::kFail, ENOSPC, true},
};

class TwofileFaults : public ::testing::TestWithParam<Call> {};

TEST_P(TwofileFaults, EveryCallFailedOrStopped) {
  const Call call = GetParam();
  kesh_test::TempDir tmp;
  const std::string dir = tmp.File("db");
  const std::string name = dir + "/pairs";
  const std::vector<Op> ops = Workload(faults::LongSweep() ? 300 : 80);
  auto fresh = [&] {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
  };
  faults::TableResult result;
  faults::SkipFlushes(true);
  fresh();
  faults::ChildOutcome dry = faults::RunInChild(dir, nullptr, [&](faults::StepLog &log) { RunOps(name, ops, log); });
  ASSERT_TRUE(dry.finished) << dry.trouble;
  for (const faults::StepReport &r : dry.done)
    EXPECT_TRUE(r.rc >= 0 || ops[r.step].kind == Kind::kDelete)
        << "without a fault: " << Describe(ops[r.step], r.step) << ": " << std::strerror(r.error);
  std::copy(std::begin(dry.counts), std::end(dry.counts), result.counts);

  std::vector<faults::Plan> plans;
  for (const faults::Plan &p : kPlans)
    if (p.call == call) plans.push_back(p);
  plans.push_back({call, Action::kStop});
  result.runs = faults::Sweep(plans, dry.counts, [&](const faults::Fault &f) {
    fresh();
    faults::ChildOutcome run = faults::RunInChild(dir, &f, [&](faults::StepLog &log) { RunOps(name, ops, log); });
    const bool stop = f.action == Action::kStop;
    if (stop) ++result.stops;
    if (!run.trouble.empty() || stop != run.killed) {
      result.Wrong(f, "the run ended unexpectedly: " + (run.trouble.empty() ? std::string(run.killed ? "killed" : "not killed") : run.trouble));
      return;
    }
    const faults::Plan plan{f.call, f.action, f.error, f.sticky};
    faults::RecordModel model;
    bool may_be_emptied = false;  // a truncating open failed or was cut short
    bool opened = false;
    for (const faults::StepReport &r : run.done) {
      const Op &op = ops[r.step];
      const bool ok = r.rc >= 0;
      if (op.kind == Kind::kOpen) opened = ok;
      if (r.injected && faults::IsHard(plan) && ok && op.kind != Kind::kClose)
        result.Wrong(f, Describe(op, r.step) + " reported success over a failed call");
      if (op.kind == Kind::kTruncatingOpen) {
        if (ok) model.Clear();
        else may_be_emptied = true;
        continue;
      }
      const bool absent_key = op.kind == Kind::kDelete && r.error == ENOENT;
      if (absent_key && model.CertainlyPresent(op.key)) result.Wrong(f, Describe(op, r.step) + ": a stored key was not found");
      if (r.rc == 1 && model.CertainlyAbsent(op.key)) result.Wrong(f, Describe(op, r.step) + ": an absent key was found");
      if (op.kind != Kind::kReplace && op.kind != Kind::kInsert && op.kind != Kind::kDelete) continue;
      const faults::RecordModel::Content after =
          op.kind == Kind::kDelete ? std::nullopt : faults::RecordModel::Content(op.value);
      if (r.rc == 0) model.Acknowledged(op.key, after);
      else if (r.rc < 0 && !absent_key) model.Uncertain(op.key, after);
    }
    if (run.in_flight) {
      const Op &op = ops[*run.in_flight];
      if (op.kind == Kind::kTruncatingOpen) may_be_emptied = true;
      if (op.kind == Kind::kReplace || op.kind == Kind::kInsert) model.Uncertain(op.key, op.value);
      if (op.kind == Kind::kDelete) model.Uncertain(op.key, std::nullopt);
    }
    if (!stop && f.call != Call::kRemove) {
      std::vector<std::string> strays = faults::StrayNames(dir, {"pairs.pag", "pairs.dir"});
      if (!strays.empty()) result.Wrong(f, "left " + strays.front() + " in the directory");
    }
    CheckFiles(name, model, opened, may_be_emptied, f, &result);
  });
  faults::SkipFlushes(false);
  faults::ReportTable(std::string("two-file: ") + faults::CallName(call), result);
}

INSTANTIATE_TEST_SUITE_P(Classes, TwofileFaults,
                         ::testing::Values(Call::kWrite, Call::kFlush, Call::kTruncate, Call::kGrow, Call::kRemove,
                                           Call::kOpen),
                         [](const ::testing::TestParamInfo<Call> &info) { return faults::CallName(info.param); });

}  // namespace
