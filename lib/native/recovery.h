// Opening an existing native file: the journal applied again, and every
// structure that open checks before anything else uses it (docs/format.md,
// "Header block", "Journal", "Directory", "Free space").
#ifndef KESH_NATIVE_RECOVERY_H
#define KESH_NATIVE_RECOVERY_H

#include "common/status.h"
#include "native/header.h"
#include "native/journal.h"
#include "native/storage.h"
#include "native/structure_index.h"

namespace kesh::native {

// Applies the journal's records to the mapping (Journal::Recover) and reads
// the header they leave. The header's journal fields are checked before the
// journal is trusted, every header value after (CheckHeader). A file that
// is no kesh database is KESH_ERR_NOT_KESH; another version,
// KESH_ERR_VERSION.
Status RecoverHeader(const Storage &storage, Journal *journal, Header *header,
                     DamageRecord *damage);

// Builds the structure index from the directory and the avail chain,
// checking on the way that every directory entry points at a whole bucket
// inside the used file, that every run of the directory names one bucket
// (the entries naming a bucket form one run, aligned to its length, a
// power of two; no bucket is named by two runs), that the avail chain ends,
// and that no two buckets, the directory and the avail blocks overlap. (A
// run that named another bucket than its own would make a walk visit that
// bucket twice.) Whether a bucket's depth fits its run is checked when its
// head is first read (Lookup::LoadBucket), so that open reads the
// directory only.
Status IndexStructures(const char *base, const Header &header, StructureIndex *index,
                       DamageRecord *damage);

}  // namespace kesh::native

#endif  // KESH_NATIVE_RECOVERY_H
