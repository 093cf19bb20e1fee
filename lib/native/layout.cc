#include "native/layout.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/coding.h"
#include "native/bucket.h"
#include "native/directory.h"

namespace kesh::native {

Status LayOut(const Geometry &g, Storage *storage, Header *header, StructureIndex *structures,
              Journal *journal) {
  if (g.dir_bits > 30) return Status(KESH_ERR_DB_FULL);
  Header h;
  h.block_size = g.block_size;
  h.bucket_size = g.bucket_size;
  h.bucket_elems = BucketElemsFor(g.bucket_size);
  h.journal = g.block_size;
  h.journal_slot = JournalSlotFor(g.block_size, g.bucket_size);
  h.dir_bits = g.dir_bits;
  const uint64_t dir_size = uint64_t{kDirEntrySize} << g.dir_bits;
  h.dir = static_cast<uint32_t>(h.data_start());
  h.avail_size = (g.block_size - kHeaderFixedSize) / kAvailEntrySize;
  const uint64_t buckets = uint64_t{1} << g.dir_bits;
  const uint64_t first_bucket = (h.dir + dir_size + 7) & ~uint64_t{7};
  const uint64_t end = first_bucket + buckets * g.bucket_size;
  if (end >= kMaxFileSize) return Status(KESH_ERR_DB_FULL);
  h.dir_size = static_cast<uint32_t>(dir_size);
  h.next_block = static_cast<uint32_t>(end);
  *header = h;
  KESH_RETURN_IF_ERROR(storage->Grow(end));
  char *base = storage->base();
  const bool sync = storage->sync();
  std::memset(base, 0, static_cast<size_t>(first_bucket));
  h.magic = kLayoutMagic;
  EncodeHeaderFixed(h, base);
  if (sync) KESH_RETURN_IF_ERROR(storage->FlushAll());
  structures->Reset(h.data_start(), end, g.bucket_size, g.block_size);
  for (uint64_t i = 0; i < buckets; ++i) {
    const uint64_t addr = first_bucket + i * g.bucket_size;
    InitBucket(base + addr, g.bucket_size, g.dir_bits);
    SetDirEntry(base, h.dir, i, static_cast<uint32_t>(addr));
    (void)structures->AddBucket(static_cast<uint32_t>(addr));
  }
  structures->SetDirectory(h.dir, h.dir_size);
  journal->Attach(base, h.journal, h.journal_slot, h.journal_epoch);
  if (sync) KESH_RETURN_IF_ERROR(storage->FlushAll());
  EncodeU32(base + kOffMagic, kMagic);
  if (sync) KESH_RETURN_IF_ERROR(storage->FlushAll());
  return Status::Ok();
}

bool UnfinishedLayout(int fd, uint64_t size) {
  char head[kHeaderFixedSize];
  if (size < kHeaderFixedSize ||
      ::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head))
    return false;
  const uint32_t magic = DecodeU32(head + kOffMagic);
  if (magic == kLayoutMagic) return true;
  if (magic != 0 || size > kMaxUnfinishedSize) return false;
  std::vector<char> all(static_cast<size_t>(size));
  if (::pread(fd, all.data(), all.size(), 0) != static_cast<ssize_t>(all.size())) return false;
  return std::all_of(all.begin(), all.end(), [](char c) { return c == 0; });
}

}  // namespace kesh::native
