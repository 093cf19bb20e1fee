// How load and import make their target: never in place. The records go
// into a new database under a temporary name in the target's directory
// (".keshtool-COMMAND-XXXXXX"), which is flushed and renamed over the
// target only once the whole input was read and stored. Any failure
// removes the temporary and leaves the target as it was; so does SIGINT,
// SIGTERM, SIGHUP or SIGPIPE during the work (each one that was not
// ignored when the command started: under nohup a hangup stays harmless).
#ifndef KESH_TOOLS_KESHTOOL_NEW_DATABASE_H
#define KESH_TOOLS_KESHTOOL_NEW_DATABASE_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <kesh/kesh.h>

#include "messages.h"
#include "progress.h"

namespace keshtool {

// Where the records of a load or an import go: into the library's batches
// of up to kBatchRecords records or kBatchBytes of keys and contents, each
// committed when it is full (one flush, not one a record, and the journal
// written once a batch); Finish commits the last one. The new database is
// a temporary that becomes the target only once all of them are in, so a
// failure anywhere still leaves nothing behind.
class NewRecords {
 public:
  static constexpr uint64_t kBatchRecords = 10000;
  static constexpr uint64_t kBatchBytes = uint64_t{64} << 20;

  explicit NewRecords(kesh_db db) : db_(db) {}

  enum class Added { kStored, kKeyTwice, kFailed };
  // kKeyTwice: the key was added before; kFailed: code() tells why.
  Added Add(std::string_view key, std::string_view content);
  // Everything added is in the database; false as Add's kFailed.
  bool Finish();
  int code() const { return code_; }
  uint64_t count() const { return count_; }

 private:
  bool Commit();

  kesh_db db_;
  uint64_t count_ = 0;
  int code_ = 0;
  bool open_ = false;        // a batch is open
  uint64_t batch_records_ = 0;
  uint64_t batch_bytes_ = 0;
};

// Fills the new database from standard input. True when the whole input
// was read and every record added; otherwise *error says why, naming the
// line of the input at fault.
using Fill = std::function<bool(NewRecords *records, std::string *error)>;

struct NewDatabase {
  const char *command;  // "load" or "import": the temporary's name
  const char *done;     // "loaded" or "imported": the report's word
  bool replace;         // an existing target that holds records may be replaced
  int block_size;       // 0: the library's
  const char *input = "standard input";  // where the records come from, for messages
};

// Adds every record that reader (a DumpReader or a TextReader on standard
// input) gives until its end, with a progress line named what: a Fill.
template <class Reader>
bool AddEvery(Reader *reader, NewRecords *records, const char *what, std::string *error);

// Makes the database at TARGET (as given on the command line) hold exactly
// what fill adds, and prints "TARGET: N records DONE". Returns the exit
// status.
int MakeInPlaceOf(const std::string &target, const NewDatabase &how, const Fill &fill);

// Whether an existing target may be replaced without --replace: only an
// empty file or a native database that holds no records.
bool HoldsNothing(const std::string &file, uint64_t size);

// ---------------------------------------------------------------- details

template <class Reader>
bool AddEvery(Reader *reader, NewRecords *records, const char *what, std::string *error) {
  using Step = typename Reader::Step;
  Progress progress(what);
  bool ok = true;
  for (Step step; ok && (step = reader->Next()) != Step::kEnd;) {
    if (step == Step::kRefused) {
      ok = false;
      break;
    }
    switch (records->Add(reader->key(), reader->content())) {
      case NewRecords::Added::kStored:
        break;
      case NewRecords::Added::kKeyTwice:
        ok = reader->Refuse(reader->line(), 0, "the key of this line was on an earlier line too");
        break;
      case NewRecords::Added::kFailed:
        ok = reader->Refuse(reader->line(), 0, "the record could not be stored: %s",
                            Cause(records->code()));
        break;
    }
    progress.TickRead(records->count(), reader->bytes_read(), reader->bytes_expected());
  }
  if (!ok) *error = reader->error();
  return ok;
}

}  // namespace keshtool

#endif  // KESH_TOOLS_KESHTOOL_NEW_DATABASE_H
