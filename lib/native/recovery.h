// Opening an existing native file: the journal applied again, and every
// structure that open checks before anything else uses it (docs/format.md,
// "Header block", "Journal", "Directory", "Free space").
#ifndef KESH_NATIVE_RECOVERY_H
#define KESH_NATIVE_RECOVERY_H

#include "common/crc32c.h"
#include "common/status.h"
#include "native/header.h"
#include "native/journal.h"
#include "native/storage.h"
#include "native/structure_index.h"

namespace kesh::native {

// Where the journal of a file with this header lies.
JournalPlace JournalPlaceOf(const Header &h);

// Applies the journal's records to the mapping (Journal::Recover) and reads
// the header they leave. The header's place fields are checked before the
// journal is trusted, every header value after (CheckHeader). A file that
// is no kesh database is KESH_ERR_NOT_KESH; another version,
// KESH_ERR_VERSION.
// A writer passes its counters as `marking` (Journal::Recover).
Status RecoverHeader(const Storage &storage, const Crc32cFunctions &crc, Journal *journal,
                     Header *header, DamageRecord *damage, ChangeCounters *marking = nullptr,
                     bool *marked = nullptr);

// Builds the structure index from the directory, checking on the way that
// the directory's extent word is a directory's of its length, that every
// directory entry points at a whole bucket inside the used file, that
// every run of the directory names one bucket (the entries naming a bucket
// form one run, aligned to its length, a power of two; no bucket is named
// by two runs), and that no two buckets and the directory overlap. (A run
// that named another bucket than its own would make a lookup's bucket and
// a split's disagree.) Whether a bucket's depth fits its run is checked
// when its head is first read (Lookup::LoadBucket), so that open reads the
// directory only.
Status IndexStructures(const char *base, const Header &header, StructureIndex *index,
                       DamageRecord *damage);

}  // namespace kesh::native

#endif  // KESH_NATIVE_RECOVERY_H
