// keshtool list [-0] [-c] FILE, keshtool export FILE and keshtool count
// FILE: the records of a database, by a walk through the public interface,
// as lines of text (text_format.h) or as their number.
//
// A walk stopped by damage, or output that standard output refused, exits
// 1: the lines written up to there are not the whole database.
#include <cstdio>
#include <string>

#include <kesh/kesh.h>

#include "commands.h"
#include "handle.h"
#include "messages.h"
#include "operand.h"
#include "output.h"
#include "progress.h"
#include "text_format.h"

namespace keshtool {

namespace {

// Every record of FILE as a line on standard output: the key, or with
// contents the key, a tab and the content; what names the command in its
// progress line and messages.
int WriteRecordLines(const std::string &file, bool contents, bool nul, const char *what) {
  Handle db;
  int status;
  if (!OpenOrSay(file, Access::kRead, &db, &status)) return status;
  Output out;
  Walk walk(db.get());
  Progress progress(what);
  unsigned long long records = 0;
  int failure = 0;
  while (!out.failed() && walk.Next()) {
    const size_t line_start = out.text().size();
    WriteText(&out, WithoutNul(walk.key(), nul));
    if (contents) {
      Block content(kesh_fetch(db.get(), AsDatum(walk.key())));
      if (!content.found()) {
        // The walk has just given the key: a record that cannot be found
        // by it is damage.
        failure = kesh_errno == KESH_ERR_NOT_FOUND ? KESH_ERR_DAMAGED : kesh_errno;
        // Not the key without its content (unless a long key has gone out
        // in part already).
        if (out.text().size() >= line_start) out.text().resize(line_start);
        break;
      }
      out.text() += '\t';
      WriteText(&out, WithoutNul(content.bytes(), nul));
    }
    out.text() += '\n';
    out.Flow();
    progress.Tick(++records, walk.done(), walk.total());
  }
  progress.Finish();
  if (failure == 0) failure = walk.failure();
  const bool written = out.Flush();
  if (failure != 0) {
    Complain(file, "%s stopped after %llu records: %s", what, records,
             FailureIn(file, failure).c_str());
    return kExitFailed;
  }
  if (!written) {
    ComplainOutputFailed(out.error());
    return kExitFailed;
  }
  return kExitDone;
}

}  // namespace

int List(const std::string &file, bool contents, bool nul) {
  return WriteRecordLines(file, contents, nul, "list");
}

int Export(const std::string &file) { return WriteRecordLines(file, true, false, "export"); }

int Count(const std::string &file) {
  Handle db;
  int status;
  if (!OpenOrSay(file, Access::kRead, &db, &status)) return status;
  Walk walk(db.get());
  Progress progress("count");
  unsigned long long records = 0;
  while (walk.Next()) progress.Tick(++records, walk.done(), walk.total());
  progress.Finish();
  if (walk.failure() != 0) {
    Complain(file, "count stopped after %llu records: %s", records,
             FailureIn(file, walk.failure()).c_str());
    return kExitFailed;
  }
  std::printf("%llu\n", records);
  return kExitDone;
}

}  // namespace keshtool
