// Bytes the module owns between a library call and the Python object made
// from them: a block the native interface handed over (the caller frees
// it), or a copy of what the two-file interface lent (valid only until its
// next call on the handle, so copied while the handle's lock is held).
#ifndef KESH_PYTHON_BLOCK_H
#define KESH_PYTHON_BLOCK_H

#include <Python.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <kesh/datum.h>

namespace kesh::python {

class Block {
 public:
  Block() = default;
  ~Block() { std::free(data_); }
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
  Block(Block &&other) noexcept { Swap(other); }
  Block &operator=(Block &&other) noexcept {
    Swap(other);
    return *this;
  }

  // Takes D, a block from malloc, as the native interface returns it.
  void Adopt(datum d) {
    std::free(data_);
    data_ = d.dptr;
    size_ = d.dsize;
  }

  // Copies D. Throws std::bad_alloc, which the guarded call turns into
  // MemoryError.
  void Copy(datum d) {
    char *p = static_cast<char *>(std::malloc(d.dsize > 0 ? static_cast<size_t>(d.dsize) : 1));
    if (p == nullptr) throw std::bad_alloc();
    if (d.dsize > 0) std::memcpy(p, d.dptr, static_cast<size_t>(d.dsize));
    Adopt(datum{p, d.dsize});
  }

  void Swap(Block &other) {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }

  datum get() const { return datum{data_, size_}; }
  int size() const { return size_; }

  // A new bytes object; needs the GIL.
  PyObject *ToBytes() const { return PyBytes_FromStringAndSize(data_, size_); }

 private:
  char *data_ = nullptr;
  int size_ = 0;
};

}  // namespace kesh::python

#endif  // KESH_PYTHON_BLOCK_H
