// The programs that replace or fill a database, under a failed or stopped
// file-system call: keshtool compact, keshtool load (a new target and
// --replace of an old one) and keshimport, each run from the build with the
// seam preloaded, for every N of every class of call. Then:
//   - a run in which a hard failure was injected never exits with status 0
//     (keshimport: never reports every record inserted), and a stopped one
//     dies there;
//   - the target is the old database or the whole new one, nothing between,
//     and passes the structure check;
//   - a run that failed leaves no temporary file behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kesh/kesh.h>
#include <kesh/ndbm.h>

#include "api/handle_engine.h"
#include "faults/seam/fault_run.h"
#include "native/examine.h"
#include "support/native_records.h"
#include "support/temp_dir.h"

namespace {

namespace faults = kesh_test::faults;
using faults::Action;
using faults::Call;
using kesh_test::Records;

datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

Records MakeRecords(const std::string &prefix, int n) {
  Records r;
  for (int i = 0; i < n; ++i) r["k" + std::to_string(i)] = prefix + std::string(10 + (i * 37) % 200, 'a' + i % 26);
  return r;
}

// A native database of block size 512 with the records, after more that
// were deleted (so that compaction has space to give back).
void MakeNative(const std::string &path, const Records &records) {
  kesh_db db = kesh_open(path.c_str(), 512, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_NE(db, nullptr);
  for (int i = 0; i < 40; ++i) kesh_store(db, D("gone" + std::to_string(i)), D(std::string(80, 'z')), KESH_STORE_REPLACE);
  for (const auto &[k, v] : records) ASSERT_EQ(kesh_store(db, D(k), D(v), KESH_STORE_REPLACE), 0);
  for (int i = 0; i < 40; ++i) kesh_delete(db, D("gone" + std::to_string(i)));
  kesh_close(db);
}

void MakeTwofile(const std::string &name, const Records &records) {
  DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0664);
  ASSERT_NE(db, nullptr);
  for (const auto &[k, v] : records) ASSERT_EQ(dbm_store(db, D(k), D(v), DBM_REPLACE), 0);
  dbm_close(db);
}

void MakeDump(const std::string &path, const Records &records) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "kesh-dump 1\n";
  for (const auto &[k, v] : records) out << k << '\t' << v << '\n';
  out << "kesh-dump end " << records.size() << '\n';
}

// What the native file at path holds: nullopt when there is no file, or
// (may_be_unfinished: the program makes it in place) when it is a layout
// cut short, which the next writer lays out again (docs/promises.md). A
// problem of the open or the structure makes *problem nonempty.
std::optional<Records> NativeState(const std::string &path, bool may_be_unfinished, std::string *problem) {
  if (::access(path.c_str(), F_OK) != 0) return std::nullopt;
  kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  if (db == nullptr && kesh_errno == KESH_ERR_NOT_KESH && may_be_unfinished) {
    db = kesh_open(path.c_str(), 0, KESH_OPEN_CREATE, 0664, nullptr);
    if (db != nullptr && kesh_firstkey(db).dptr == nullptr) {
      kesh_close(db);
      return std::nullopt;
    }
    if (db != nullptr) kesh_close(db);
    *problem = "the target is no database, and a writer does not lay it out again";
    return Records();
  }
  if (db == nullptr) {
    *problem = std::string("the target does not open: ") + kesh_strerror(kesh_errno);
    return Records();
  }
  std::vector<std::string> problems;
  if (!kesh::examine::CheckStructure(kesh::api::HandleEngine(db), &problems)) *problem = "structure: " + problems.front();
  Records out = kesh_test::WalkRecords(db);
  kesh_close(db);
  return out;
}

struct ProgramCase {
  const char *name;
  const char *program;
  std::vector<std::string> args;  // "@" stands for the target's path
  bool old_target;                // a database is there before the run
  bool twofile_source;            // keshimport: the source is a two-file pair
  bool dump_input;                // the dump on standard input
  // Directory opens (their N) made by a writable kesh_open for a later
  // reorganize's rename: a failure there is kept for the reorganize to
  // report and refuses nothing else, so a program that never reorganizes
  // rightly succeeds over it.
  std::vector<uint64_t> reorganize_diropens = {};
};

const std::vector<faults::Plan> kPlans = {
    {Call::kWrite, Action::kFail, EIO, true},     {Call::kWrite, Action::kFail, ENOSPC, true},
    {Call::kFlush, Action::kFail, EIO},           {Call::kDirFlush, Action::kFail, EIO},
    {Call::kTruncate, Action::kFail, EIO, true},  {Call::kGrow, Action::kFail, ENOSPC, true},
    {Call::kGrow, Action::kFail, EFBIG, true},    {Call::kRename, Action::kFail, EIO, true},
    {Call::kRemove, Action::kFail, EIO, true},    {Call::kOpen, Action::kFail, EIO, true},
    {Call::kOpen, Action::kFail, ENOSPC, true},   {Call::kDirOpen, Action::kFail, EIO, true},
};

void PrintTo(const ProgramCase &c, std::ostream *out) { *out << c.name; }

class ProgramFaults : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ProgramFaults, EveryCallFailedOrStopped) {
  const ProgramCase &c = GetParam();
  kesh_test::TempDir tmp;
  const std::string dir = tmp.File("db"), io = tmp.File("io"), pristine = tmp.File("pristine");
  std::filesystem::create_directory(io);
  std::filesystem::create_directory(pristine);
  const std::string target = dir + "/target.kesh";
  const Records old_records = MakeRecords("old-", 60), new_records = MakeRecords("new-", 70);
  const std::string dump = io + "/dump";
  if (c.dump_input) MakeDump(dump, new_records);
  if (c.old_target) {
    ASSERT_NO_FATAL_FAILURE(MakeNative(pristine + "/target.kesh", old_records));
  }
  if (c.twofile_source) {
    ASSERT_NO_FATAL_FAILURE(MakeTwofile(pristine + "/source", new_records));
  }
  std::vector<std::string> args;
  for (const std::string &a : c.args) args.push_back(a == "@" ? target : a == "%" ? dir + "/source" : a);
  std::vector<std::string> keep = {"target.kesh"};
  if (c.twofile_source) keep = {"target.kesh", "source.pag", "source.dir"};
  auto fresh = [&] {
    std::filesystem::remove_all(dir);
    std::filesystem::copy(pristine, dir);
  };
  // What the target is to be after the run: the old one (or none), or the
  // new one whole. compact keeps the records; load and keshimport bring the
  // new ones (keshimport into a new target).
  const Records &after = c.twofile_source || c.dump_input ? new_records : old_records;

  faults::TableResult result;
  fresh();
  faults::ProgramOutcome dry = faults::RunProgram(c.program, args, c.dump_input ? dump : "", dir, nullptr, io);
  ASSERT_TRUE(dry.exited && dry.status == 0 && dry.reported) << dry.out << dry.err;
  {
    std::string problem;
    std::optional<Records> got = NativeState(target, false, &problem);
    ASSERT_TRUE(got && problem.empty() && *got == after) << "without a fault: " << problem;
  }
  std::copy(std::begin(dry.counts), std::end(dry.counts), result.counts);

  std::vector<faults::Plan> plans = kPlans;
  for (int k = 0; k < faults::kCallClasses; ++k) plans.push_back({static_cast<Call>(k), Action::kStop});
  result.runs = faults::Sweep(plans, dry.counts, [&](const faults::Fault &f) {
    fresh();
    faults::ProgramOutcome run = faults::RunProgram(c.program, args, c.dump_input ? dump : "", dir, &f, io);
    const bool stop = f.action == Action::kStop;
    if (stop) ++result.stops;
    if (stop != run.killed || (!run.exited && !run.killed)) {
      result.Wrong(f, "ended by signal " + std::to_string(run.signal) + (run.err.empty() ? "" : ": " + run.err));
      return;
    }
    const bool hard = faults::IsHard({f.call, f.action, f.error, f.sticky});
    const bool success = run.exited && run.status == 0;
    // keshimport's exit status is 0 after every copy, and a refused store
    // is counted as not inserted: the false success is a count of every
    // record inserted.
    const bool claims_all = c.twofile_source
                                ? run.out.find(" " + std::to_string(after.size()) + " items inserted") != std::string::npos &&
                                      run.out.find("not inserted") == std::string::npos
                                : success;
    // Two failures cannot reach the answer, and lose nothing: that of the
    // unlink of a name no longer needed, and that of the truncation by
    // which kesh_close (which answers nothing) gives back the space
    // allocated ahead (compact truncates its new file itself, and reports).
    const bool unreported = f.call == Call::kRemove || (f.call == Call::kTruncate && c.args[0] != "compact") ||
                            (f.call == Call::kDirOpen && std::find(c.reorganize_diropens.begin(), c.reorganize_diropens.end(),
                                                                    f.nth) != c.reorganize_diropens.end());
    if (!stop && run.injected > 0 && hard && claims_all && !unreported)
      result.Wrong(f, "reported success over a failed call: " + run.out);
    std::string problem;
    std::optional<Records> got = NativeState(target, c.twofile_source, &problem);
    if (!problem.empty()) {
      result.Wrong(f, problem);
      return;
    }
    const bool is_old = c.old_target ? got && *got == old_records : !got;
    const bool is_new = got && *got == after;
    if (c.twofile_source && got && !claims_all) {
      // A copy cut short holds some of the records, each with its content.
      for (const auto &[k, v] : *got)
        if (new_records.count(k) == 0 || new_records.at(k) != v) result.Wrong(f, "the target holds " + k + " wrongly");
    } else if (!is_old && !is_new) {
      result.Wrong(f, std::string("the target is neither the old database nor the new one: ") +
                          (got ? std::to_string(got->size()) + " records" : "none"));
    }
    if (success && claims_all && !is_new) result.Wrong(f, "a success left the target unchanged");
    if (!stop && f.call != Call::kRemove) {
      std::vector<std::string> strays = faults::StrayNames(dir, keep);
      if (!strays.empty()) result.Wrong(f, "left " + strays.front() + " in the directory");
    }
  });
  faults::ReportTable(c.name, result);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramFaults,
    ::testing::Values(ProgramCase{"keshtool_compact", "keshtool", {"compact", "@"}, true, false, false},
                      ProgramCase{"keshtool_load", "keshtool", {"load", "@"}, false, false, true, {2}},
                      ProgramCase{"keshtool_load_replace", "keshtool", {"load", "--replace", "@"}, true, false, true, {2}},
                      ProgramCase{"keshimport", "keshimport", {"%", "@"}, false, true, false, {1}}),
    [](const ::testing::TestParamInfo<ProgramCase> &info) { return std::string(info.param.name); });

}  // namespace
