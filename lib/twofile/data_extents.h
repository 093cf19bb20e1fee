// DataExtents: where the data of NAME.pag lies ahead of a walk, and the
// read-ahead the walk asks of the kernel (docs/format-twofile.md, "How
// pages are read").
//
// Pages never written are holes; a tree grown deep by clustered keys leaves
// terabytes of them. SEEK_DATA and SEEK_HOLE tell where the data extents
// are, so a walk never visits a hole page by page. NAME.pag is read with
// random-access advice: a fault reads only what it touches, not the holes
// around it. A walk reads the data in page order, so it asks for
// the data ahead of it (POSIX_FADV_WILLNEED), extent by extent, to have
// those reads under way before it gets there; a hole is never asked for
// unless it is small and lies between two extents asked for at once.
//
// Units: page numbers of NAME.pag (1024-byte pages). Extents are found in
// order and kept in a ring of kMaxExtents; no memory is allocated.
#ifndef KESH_TWOFILE_DATA_EXTENTS_H
#define KESH_TWOFILE_DATA_EXTENTS_H

#include <cstddef>
#include <cstdint>

namespace kesh::twofile {

class DataExtents {
 public:
  // Pages of data a walk keeps asked for ahead of itself (2 MiB).
  static constexpr uint64_t kReadAheadPages = 2048;
  // A hole of at most this many pages between two extents is read with
  // them, in one request: reading it costs less than a second request.
  static constexpr uint64_t kMergeGapPages = 16;
  static constexpr size_t kMaxExtents = 64;

  // Forgets what was found. fd is NAME.pag, owned by the caller; -1 for
  // none.
  void Reset(int fd);
  // The first page at or after `page` that lies in data, or UINT64_MAX
  // when no data follows. Keeps the data ahead of it asked for.
  uint64_t Next(uint64_t page);
  // Page `page` was just written: a page written in a hole turns it into
  // data, so what was found is no longer known to be true there.
  void Wrote(uint64_t page);

 private:
  struct Extent {
    uint64_t first;
    uint64_t end;
  };
  void Forget();
  // True when an extent found holds `page`.
  bool KnownData(uint64_t page) const;
  // Finds the next extent at or after scanned_ and keeps it; false when
  // none follows (done_), or when the file system cannot tell (blind_).
  bool FindNext();
  // Asks for the data of [from, from + kReadAheadPages).
  void ReadAhead(uint64_t from);
  const Extent &At(size_t i) const { return ring_[(head_ + i) % kMaxExtents]; }

  int fd_ = -1;
  // The extents found in [known_from_, scanned_), in order; nothing is
  // known while known_from_ > scanned_.
  Extent ring_[kMaxExtents];
  size_t head_ = 0;
  size_t count_ = 0;
  uint64_t known_from_ = UINT64_MAX;
  uint64_t scanned_ = 0;
  bool done_ = false;   // no data at or after scanned_
  bool blind_ = false;  // SEEK_DATA unsupported: every page counts as data
  // Data below this page, in the extents found, has been asked for.
  uint64_t asked_end_ = 0;
};

}  // namespace kesh::twofile

#endif  // KESH_TWOFILE_DATA_EXTENTS_H
