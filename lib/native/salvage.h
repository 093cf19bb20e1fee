// Salvage: every record that can still be read from a damaged native file,
// for the maintenance tool's salvage command. Part of the examination
// surface (examine.h): nothing here writes the file.
//
// The data area is a chain of extents that describe themselves
// (docs/format.md, "Data area"), so records are found without the
// directory or the buckets: from the data area's start each extent word
// gives the next one, and every extent of kind record or moved record on
// that chain is a stored record. Where a word cannot be read, the scan
// steps unit by unit to the next place where a whole extent decodes (a
// record whose sizes fit its extent, a free extent whose boundary tag
// agrees, a bucket of the header's size, a forward that its moved record
// names) and reports the stretch in between as lost; when that stretch is
// exactly the length a record decoded at its start would need, the record
// is taken and only its word counts as damaged.
//
// A file that opens as a database is scanned in the handle's private copy,
// with the journal applied (the state after the last whole change). One
// that does not is scanned as it lies: its layout is read from the header's
// first line when that holds together, and otherwise the default layout is
// assumed. Records that were only in the journal of such a file are lost.
//
// Records found inside a stretch the chain could not reach (after a resync)
// may include ones deleted earlier whose bytes a free extent still holds:
// the report counts them apart.
#ifndef KESH_NATIVE_SALVAGE_H
#define KESH_NATIVE_SALVAGE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace kesh::examine {

// A stretch of the data area that held no readable extent, in bytes.
struct LostStretch {
  uint64_t offset = 0;
  uint64_t bytes = 0;
  std::string why;  // what was found at its start
};

struct SalvageReport {
  // How the file was read: true when it opened as a database (journal
  // applied); false when its bytes were scanned as they lie.
  bool opened = false;
  std::string layout;  // where the layout came from ("the header", or what was assumed)
  int64_t header_count = -1;  // the record count the header gives; -1 unreadable
  uint64_t records = 0;       // records handed to the caller
  uint64_t after_resync = 0;  // of those, found past a lost stretch
  uint64_t damaged_words = 0; // of those, taken although their extent word was damaged
  uint64_t scanned_bytes = 0;
  uint64_t lost_bytes = 0;
  uint64_t lost_count = 0;     // stretches; the first kMaxStretches are in `lost`
  std::vector<LostStretch> lost;
  bool stopped = false;  // the caller's function answered false
};
constexpr size_t kMaxStretches = 1000;

// A file opened for salvage. Opaque: only the functions below look inside.
class SalvageSource {
 public:
  ~SalvageSource();
  SalvageSource(const SalvageSource &) = delete;
  SalvageSource &operator=(const SalvageSource &) = delete;
  struct Impl;
  const Impl &impl() const { return *impl_; }

 private:
  friend Status OpenSalvageSource(const std::string &path, std::unique_ptr<SalvageSource> *out);
  SalvageSource();
  std::unique_ptr<Impl> impl_;
};

// Opens PATH for salvage: as a database when it opens as one for
// inspection, otherwise its bytes read-only. Refuses what is not a regular
// file, what a writer holds, and files of another format version.
Status OpenSalvageSource(const std::string &path, std::unique_ptr<SalvageSource> *out);

// The file's device and inode, so a caller can refuse to write over it.
void SourceIdentity(const SalvageSource &source, uint64_t *device, uint64_t *inode);

// Hands every readable record to fn, in file order, with the byte offset
// of its extent, and fills *report. fn answers false to stop the scan. The
// key and content point into the source and are valid during the call only.
using SalvagedRecord =
    std::function<bool(std::string_view key, std::string_view content, uint64_t offset)>;
Status Salvage(const SalvageSource &source, const SalvagedRecord &fn, SalvageReport *report);

// The byte offset where the scan ends: the total for a progress line.
uint64_t ScanEnd(const SalvageSource &source);

}  // namespace kesh::examine

#endif  // KESH_NATIVE_SALVAGE_H
