// keshtool salvage [--replace] [-b SIZE] SRC DEST: every record that can
// still be read from a damaged native file SRC into a new database DEST,
// made as load makes its target (new_database.h), with a report of what
// was lost and where. SRC is only read (native/salvage.h says how).
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include "commands.h"
#include "messages.h"
#include "native/salvage.h"
#include "new_database.h"
#include "progress.h"

namespace keshtool {

namespace {

// Lists the lost stretches, then builds one summary line in pieces, leaving out clauses whose
// count is zero. Duplicates are taken off the records: 100 records with 3 duplicates read as 97
// found.
void PrintReport(const std::string &src, const kesh::examine::SalvageReport &r,
                 uint64_t duplicates) {
  for (const kesh::examine::LostStretch &l : r.lost)
    std::printf("%s: lost %" PRIu64 " bytes at byte %" PRIu64 ": %s\n", src.c_str(), l.bytes,
                l.offset, l.why.c_str());
  // r.lost can hold fewer entries than were counted: with 150 counted and 100 listed, this says 50
  // more.
  if (r.lost_count > r.lost.size())
    std::printf("%s: %" PRIu64 " more lost stretches not listed\n", src.c_str(),
                r.lost_count - r.lost.size());
  std::printf("%s: %s; layout: %s\n", src.c_str(),
              r.opened ? "opened as a database" : "does not open: its bytes scanned as they lie",
              r.layout.c_str());
  std::printf("%s: %" PRIu64 " records found", src.c_str(), r.records - duplicates);
  if (r.damaged_words > 0)
    std::printf(", %" PRIu64 " of them with a damaged extent word", r.damaged_words);
  if (r.after_resync > 0)
    std::printf(", %" PRIu64 " past lost stretches (they may include deleted records)",
                r.after_resync);
  if (duplicates > 0) std::printf(", %" PRIu64 " keys met again and left out", duplicates);
  std::printf("; %" PRIu64 " bytes in %" PRIu64 " stretches lost", r.lost_bytes, r.lost_count);
  if (r.header_count >= 0) std::printf("; the header counts %" PRId64, r.header_count);
  std::printf("\n");
}

}  // namespace

// Opens the source, refuses a target that is the same file, then lets MakeInPlaceOf run the scan
// as its fill. The report and the duplicate count live outside the fill because the exit status is
// worked out from them afterwards.
int Salvage(const std::string &src, const std::string &dest, bool replace, int block_size) {
  std::unique_ptr<kesh::examine::SalvageSource> source;
  kesh::Status st = kesh::examine::OpenSalvageSource(src, &source);
  if (!st.ok()) {
    Complain(src, "%s", Explain(st).c_str());
    return kExitUnusable;
  }
  uint64_t device, inode;
  kesh::examine::SourceIdentity(*source, &device, &inode);
  struct stat d;
  // Device and inode are compared, not names, so another path or a link to the source is caught
  // too. A target that does not exist fails the stat and goes on.
  if (::stat(dest.c_str(), &d) == 0 && d.st_dev == device && d.st_ino == inode) {
    Complain(dest, "is the file being salvaged; give another name");
    return kExitUnusable;
  }

  kesh::examine::SalvageReport report;
  uint64_t duplicates = 0;
  const int status = MakeInPlaceOf(
      dest, NewDatabase{"salvage", "salvaged", replace, block_size, src.c_str()},
      [&](NewRecords *records, std::string *error) {
        Progress progress("salvage");
        const uint64_t total = kesh::examine::ScanEnd(*source);
        bool failed = false;
        // The scan hands over one record at a time; the callback returns false to stop it.
        kesh::Status scan = kesh::examine::Salvage(
            *source,
            [&](std::string_view key, std::string_view content, uint64_t offset) {
              switch (records->Add(key, content)) {
                case NewRecords::Added::kStored:
                  break;
                case NewRecords::Added::kKeyTwice:
                  ++duplicates;  // the first one found stays
                  break;
                case NewRecords::Added::kFailed:
                  *error = std::string("the record at byte ") + std::to_string(offset) +
                           " of " + src + " could not be stored: " + Cause(records->code());
                  // Marks that the stop came from storing, so that the scan's own status does not
                  // overwrite the message in *error.
                  failed = true;
                  return false;
              }
              progress.Tick(records->count(), offset, total);
              return true;
            },
            &report);
        // The progress line is cleared before the report or an error is printed.
        progress.Finish();
        if (!scan.ok() && !failed) {
          *error = src + ": " + Explain(scan);
          return false;
        }
        // Printed while still inside the fill, so the report comes before the new database takes
        // the target's name.
        if (!failed) PrintReport(src, report, duplicates);
        return !failed;
      });
  if (status != kExitDone) return status;
  // Something is missing: a stretch that could not be read, or fewer
  // records than the header counted.
  const uint64_t found = report.records - duplicates;
  // A negative header_count means there is no count to compare with; it is ruled out before the
  // cast, which would turn it into a huge number. A header count of 500 with 497 found is short.
  const bool short_of_header =
      report.header_count >= 0 && found < static_cast<uint64_t>(report.header_count);
  // kExitFailed here does not mean that the target is missing: it was made, but with less than the
  // source once held.
  return report.lost_count > 0 || short_of_header ? kExitFailed : kExitDone;
}

}  // namespace keshtool
