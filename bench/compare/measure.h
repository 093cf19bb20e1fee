// What the benchmark programs share for timing, reporting and the cost of a
// flush: the clock, JSON quoting, a process's memory and a directory's size,
// the failure exit, and FlushProbe, the cheapest durable change the disk
// allows.
#ifndef KESH_BENCH_COMPARE_MEASURE_H
#define KESH_BENCH_COMPARE_MEASURE_H

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace kesh_bench {

inline uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
}

// Bytes of every file below dir: as st_size says, and as allocated on disk
// (these differ for sparse files, for example a map grown by ftruncate).
struct Size {
  uint64_t apparent = 0;
  uint64_t allocated = 0;
};
inline Size DirectorySize(const std::string &dir) {
  Size size;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      size.apparent += uint64_t(st.st_size);
      size.allocated += uint64_t(st.st_blocks) * 512;
    }
  }
  return size;
}

// One field of /proc/self/status in KiB ("VmHWM", "RssAnon"), 0 if absent.
inline uint64_t StatusKib(const char *field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return strtoull(line.c_str() + n + 1, nullptr, 10);
  }
  return 0;
}

// JSON text of a string: quotes, backslashes and control bytes escaped.
inline std::string Quote(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// Ends the run: status 1 for a failed check or call, which the scripts show
// as the engine's failure with this line as the reason.
[[noreturn]] inline void Fail(const std::string &engine, const std::string &what, int status = 1) {
  fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, engine.c_str(), what.c_str());
  exit(status);
}

// A whole positive count up to 2^32 - 1, or 0 when the text is not one.
inline uint64_t Count(const char *text) {
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v > 0xffffffffULL) return 0;
  return v;
}

// The cost of a durable change on this disk, three ways, on a file of its
// own that already holds its blocks:
//   One (the floor): one 4 KiB overwrite at the start of the file, then
//     fdatasync: data only, no size change;
//   Three: three 4 KiB overwrites 1 MiB apart, then one fdatasync, as a
//     change that dirties a bucket, a record block and a header would;
//   Append: one 4 KiB block appended, then fdatasync, which must also commit
//     the file's new size.
// A flush's cost drifts by several times with what else the machine and its
// disk are doing, so measurements that are to be compared are interleaved
// one round at a time rather than run one after another.
class FlushProbe {
 public:
  explicit FlushProbe(const std::string &dir) : path_(dir + "/floor") {
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd_ < 0) Fail("floor", "cannot create " + path_);
    memset(block_, 'k', sizeof block_);
    for (off_t at = 0; at <= 2 * kSpread; at += kSpread) Write(at);
    if (fsync(fd_) != 0) Fail("floor", "fsync failed");
  }
  ~FlushProbe() {
    close(fd_);
    unlink(path_.c_str());
  }
  FlushProbe(const FlushProbe &) = delete;
  FlushProbe &operator=(const FlushProbe &) = delete;
  uint64_t One() { return Round(1, false); }
  uint64_t Three() { return Round(3, false); }
  uint64_t Append() { return Round(1, true); }

 private:
  static constexpr off_t kSpread = off_t(1) << 20;
  void Write(off_t at) {
    if (pwrite(fd_, block_, sizeof block_, at) != ssize_t(sizeof block_))
      Fail("floor", "write failed");
  }
  // ns of one round.
  uint64_t Round(int blocks, bool append) {
    block_[round_++ % sizeof block_] ^= 1;  // new bytes every round
    uint64_t start = NowNs();
    for (int b = 0; b < blocks; ++b) Write(append ? end_ : b * kSpread);
    if (append) end_ += off_t(sizeof block_);
    if (fdatasync(fd_) != 0) Fail("floor", "fdatasync failed");
    return NowNs() - start;
  }

  std::string path_;
  int fd_ = -1;
  char block_[4096];
  uint64_t round_ = 0;
  off_t end_ = 3 * kSpread;
};

}  // namespace kesh_bench

#endif  // KESH_BENCH_COMPARE_MEASURE_H
