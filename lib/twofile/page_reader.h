// PageReader: the one way pages of NAME.pag are read
// (docs/format-twofile.md, "How pages are read").
//
// NAME.pag is mapped read-only and shared (common/mapping.h), so the
// handle's own pwrites show at once and no copy needs updating on a write;
// a page is copied out of the mapping and checked before anything trusts
// it. The lock keeps the other programs of the two-file form out while the
// handle is open (those that ignore it aside), so the size the reader knows
// (from the open, grown by the handle's own writes) is the file's: no byte
// at or past it is ever touched.
//
// A walk reads the data in page order; DataExtents finds where it lies
// (holes are skipped without a read) and asks for what lies ahead.
//
// Units: page numbers (1024-byte pages), byte offsets in NAME.pag.
#ifndef KESH_TWOFILE_PAGE_READER_H
#define KESH_TWOFILE_PAGE_READER_H

#include <cstdint>

#include "common/file.h"
#include "common/mapping.h"
#include "common/status.h"
#include "twofile/data_extents.h"
#include "twofile/page.h"

namespace kesh::twofile {

inline uint64_t PageOffset(uint64_t number) { return number * kPageSize; }

class PageReader {
 public:
  // Reads `pag` (owned by the caller, open until the next Reset) of `size`
  // bytes; a null file reads nothing. Forgets what an earlier file taught.
  void Reset(const File *pag, uint64_t size);

  // Bytes of NAME.pag, and pages that hold at least one of them (a page
  // cut short by the end of the file counts).
  uint64_t size() const { return size_; }
  uint64_t pages() const { return (size_ + kPageSize - 1) / kPageSize; }
  // True when page `number` begins at or past the end of the file.
  bool PastEnd(uint64_t number) const { return PageOffset(number) >= size_; }

  // Copies page `number`, which does not lie past the end, into *page and
  // checks it. A page cut short by the end of the file is damage.
  Status Read(uint64_t number, Page *page, DamageRecord *damage);
  // True when page `number` lies whole in the file and holds no item: a
  // walk passes over it without a copy. False for any other page, and when
  // it cannot be told here (Read then says why).
  bool Empty(uint64_t number);

  // The first page at or after `number` that lies in data, or UINT64_MAX
  // when no data follows; keeps what lies ahead of a walk asked for.
  uint64_t NextData(uint64_t number) { return extents_.Next(number); }

  // The handle wrote page `number` whole (pwrite succeeded): the file may
  // have grown, and a hole may have become data.
  void Wrote(uint64_t number);
  // A write of page `number` failed part way: the file may have grown by
  // some of its bytes, which are not known.
  void WriteFailed() { extents_.Reset(fd_); }

 private:
  // The mapping covers [0, size_), mapped or grown if needed.
  Status Cover();

  int fd_ = -1;
  uint64_t size_ = 0;
  Mapping map_;
  DataExtents extents_;
};

}  // namespace kesh::twofile

#endif  // KESH_TWOFILE_PAGE_READER_H
