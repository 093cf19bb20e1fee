// What the harnesses share: a scratch directory per process, writing the
// input's bytes to files there, and how a harness reports a fault.
//
// Each harness defines one entry function, kesh_fuzz::<Name>(data, size),
// and an LLVMFuzzerTestOneInput over it when built with KESH_LIBFUZZER;
// tests/fuzz/corpus_replay_test.cc includes the same sources without it and
// feeds each committed corpus file to the entry function.
#ifndef KESH_FUZZ_FUZZ_SUPPORT_H
#define KESH_FUZZ_FUZZ_SUPPORT_H

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kesh_fuzz {

inline std::string &ScratchPath() {
  static std::string path;
  return path;
}

inline void RemoveScratch() {
  if (ScratchPath().empty()) return;
  ::nftw(ScratchPath().c_str(),
         [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

// A directory of this process's own, made on first use and removed at
// exit: on tmpfs when there is one, since every input is written out as
// files.
inline const std::string &ScratchDir() {
  if (ScratchPath().empty()) {
    const char *base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    ScratchPath() = std::string(base) + "/kesh-fuzz-" + std::to_string(::getpid());
    ::mkdir(ScratchPath().c_str(), 0700);
    std::atexit(RemoveScratch);
  }
  return ScratchPath();
}

// Replaces the file at path with exactly these bytes.
inline void WriteFile(const std::string &path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// A broken promise: says which, and aborts, which libFuzzer records as a
// crash with the input and the replay test as a failure.
[[noreturn]] inline void Fault(const std::string &what) {
  std::fprintf(stderr, "kesh fuzz fault: %s\n", what.c_str());
  std::abort();
}

// KESH_FUZZ_TRACE set: the harnesses say what they do, on standard error.
inline bool Tracing() {
  static const bool on = std::getenv("KESH_FUZZ_TRACE") != nullptr;
  return on;
}

// KESH_FUZZ_SKIP_KNOWN set (and not 0): the harnesses step around the faults already
// found and not yet fixed (fuzz/faults/README.md), so that a run can find
// new ones. The replay test never sets it.
inline bool SkipKnownFaults() {
  static const bool on = [] {
    const char *v = std::getenv("KESH_FUZZ_SKIP_KNOWN");
    return v != nullptr && *v != '\0' && *v != '0';
  }();
  return on;
}

// Reads input bytes from the front; zeros once they run out.
class Bytes {
 public:
  Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  size_t left() const { return size_ - at_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Short() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  // Up to n bytes (fewer when the input runs out).
  std::string_view Take(size_t n) {
    n = n < left() ? n : left();
    std::string_view s(reinterpret_cast<const char *>(data_ + at_), n);
    at_ += n;
    return s;
  }
  // The last n bytes, removed from the end.
  std::string_view TakeBack(size_t n) {
    n = n < left() ? n : left();
    size_ -= n;
    return std::string_view(reinterpret_cast<const char *>(data_ + size_), n);
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

// A content for op number i of length n, different for every (i, n).
inline std::string ContentFor(uint32_t i, size_t n) {
  std::string s(n, '\0');
  for (size_t j = 0; j < n; ++j) s[j] = static_cast<char>('a' + (i * 31 + j * 7) % 26);
  if (n >= 4) s.replace(0, 4, std::to_string(i % 10000).append(4, '-').substr(0, 4));
  return s;
}

}  // namespace kesh_fuzz

#endif  // KESH_FUZZ_FUZZ_SUPPORT_H
