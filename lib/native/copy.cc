#include "native/copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/lock.h"
#include "native/database.h"
#include "native/header.h"
#include "native/shared_area.h"

namespace kesh::native {

namespace {

constexpr uint64_t kRegionBytes = uint64_t{1} << kCounterSlotShift;
// The dirty regions at which a copier asks for the hold although its
// passes still shrink: the last pass is then short.
constexpr uint64_t kFewRegions = 64;
// How long a copier waits for the writer to take up its request before it
// counts the hold as refused (the writer is inside one long change, or
// idle: passes end by themselves then).
constexpr int kHoldAnswerMs = 2 * kMaxCopyHoldMs;
// How long a copier waits for a writer's open to finish its recovery.
constexpr int kRecoveryWaitMs = 5000;

void Pause(long ns) {
  struct timespec t = {0, ns};
  ::nanosleep(&t, nullptr);
}

// ---------------------------------------------------------------- target

// The new file: made under a fresh hidden name beside path, renamed into
// place when whole, removed otherwise.
class CopyTarget {
 public:
  ~CopyTarget() { Discard(); }

  Status Create(const std::string &path, bool replace, int mode, const struct stat &source) {
    path_ = path;
    replace_ = replace;
    const size_t slash = path.rfind('/');
    dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return Status(KESH_ERR_BAD_ARG);
    struct stat there;
    if (::stat(path.c_str(), &there) == 0) {
      if (there.st_dev == source.st_dev && there.st_ino == source.st_ino)
        return Status(KESH_ERR_BAD_ARG);  // never over the file being copied
      if (!replace) return Status(KESH_ERR_EXISTS, EEXIST);
    } else if (errno != ENOENT) {
      return Status::FromErrno(errno);
    }
    std::random_device random;
    for (int tries = 0; tries < 16; ++tries) {
      char suffix[32];
      std::snprintf(suffix, sizeof suffix, ".copy-%08x", static_cast<unsigned>(random()));
      const std::string temp = dir_ + "/." + name + suffix;
      Status st = File::Open(temp, O_RDWR | O_CREAT | O_EXCL, mode, &file_);
      if (st.ok()) {
        temp_ = temp;
        // The mode the source has, not the one the umask left.
        if (::fchmod(file_.fd(), static_cast<mode_t>(mode)) != 0) return Status::FromErrno(errno);
        return Status::Ok();
      }
      if (st.sys_errno() != EEXIST) return st;
    }
    return Status(KESH_ERR_OPEN, EEXIST);
  }

  // Room for the whole image at once, so that a full disk or the size
  // limit is met before anything is copied.
  Status Reserve(uint64_t size) {
    Status st = file_.Allocate(0, size);
    if (st.ok() || st.sys_errno() == EOPNOTSUPP || st.sys_errno() == EINVAL) return Status::Ok();
    return st;
  }
  Status Write(uint64_t offset, const void *bytes, size_t n) {
    return file_.WriteAt(offset, bytes, n);
  }
  Status Zero(uint64_t offset, uint64_t n) {
    static const char zeros[4096] = {};
    for (uint64_t at = 0; at < n; at += sizeof zeros)
      KESH_RETURN_IF_ERROR(Write(offset + at, zeros, std::min<uint64_t>(sizeof zeros, n - at)));
    return Status::Ok();
  }

  // Flushes the image, renames it into place and flushes the directory.
  Status Finish(uint64_t size) {
    KESH_RETURN_IF_ERROR(file_.Truncate(size));
    KESH_RETURN_IF_ERROR(file_.Sync());
    file_.Close();
    if (replace_) {
      if (::rename(temp_.c_str(), path_.c_str()) != 0) return Status::FromErrno(errno);
    } else if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) return Status(KESH_ERR_EXISTS, EEXIST);
      if (errno != EINVAL && errno != ENOSYS) return Status::FromErrno(errno);
      // A file system without the flag: link refuses an existing name too.
      if (::link(temp_.c_str(), path_.c_str()) != 0)
        return errno == EEXIST ? Status(KESH_ERR_EXISTS, EEXIST) : Status::FromErrno(errno);
      ::unlink(temp_.c_str());
    }
    temp_.clear();
    // A name that may not last is no copy: it goes again.
    File dir;
    Status st = File::OpenDirectory(dir_, &dir);
    if (st.ok()) st = dir.Sync();
    if (!st.ok()) ::unlink(path_.c_str());
    return st;
  }

  void Discard() {
    file_.Close();
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }

 private:
  std::string path_, dir_, temp_;
  bool replace_ = false;
  File file_;
};

// ---------------------------------------------------------------- hold

// A copier's request that the writer hold between changes (copy.h): the
// copy byte's lock and a writable mapping of the control line, through a
// descriptor of the file's own inode opened for writing.
class HoldRequest {
 public:
  ~HoldRequest() { Release(); Unmap(); }

  // False when this copier cannot ask: no write permission, or another
  // copier holds the copy byte. The mapping is made once.
  bool Prepare(const ReadFile &f) {
    if (map_ == nullptr && !tried_map_) {
      tried_map_ = true;
      char proc[64];
      std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", f.fd);
      // The same inode whatever became of its name; refused without
      // write permission, and then this copier never holds the writer.
      if (!File::Open(proc, O_RDWR, 0, &file_).ok()) return false;
      const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
      map_offset_ = f.area / page * page;
      map_length_ = f.area + kControlLine - map_offset_;
      void *m = ::mmap(nullptr, map_length_, PROT_READ | PROT_WRITE, MAP_SHARED, file_.fd(),
                       static_cast<off_t>(map_offset_));
      if (m == MAP_FAILED) {
        file_.Close();
        return false;
      }
      map_ = static_cast<char *>(m);
      word_ = reinterpret_cast<uint64_t *>(map_ + (f.area - map_offset_) + kSOffCopyHold);
    }
    if (map_ == nullptr) return false;
    if (!locked_) locked_ = LockByte(file_.fd(), kCopyByte, LockKind::kExclusive).ok();
    return locked_;
  }
  void Ask() {
    Word().store(kCopyAsked, std::memory_order_seq_cst);
    asked_ = true;
  }
  bool asked() const { return asked_; }
  // The writer has stopped between changes and waits for us.
  bool Held() { return asked_ && Word().load(std::memory_order_acquire) == kCopyHeld; }
  // The writer is told to go on; the lock goes, so that another copier may ask.
  void Release() {
    if (asked_) Word().store(0, std::memory_order_seq_cst);
    asked_ = false;
    if (locked_) UnlockByte(file_.fd(), kCopyByte);
    locked_ = false;
  }

 private:
  std::atomic_ref<uint64_t> Word() { return std::atomic_ref<uint64_t>(*word_); }
  void Unmap() {
    if (map_ != nullptr) ::munmap(map_, map_length_);
    map_ = nullptr;
  }

  File file_;
  char *map_ = nullptr;
  uint64_t map_offset_ = 0, map_length_ = 0;
  uint64_t *word_ = nullptr;
  bool tried_map_ = false, locked_ = false, asked_ = false;
};

// ---------------------------------------------------------------- copier

// Bytes of region r in a file of `size` bytes (the last may be short).
uint64_t RegionLength(uint64_t r, uint64_t size) {
  return std::min(kRegionBytes, size - r * kRegionBytes);
}

// One region's counters as they stood around its last good copy: the data
// counter, and for region 0 (the header block's) the root and hot counters
// too. `copied` false: not copied since it was found to move. `bytes`: how
// much of the region that copy took, which is less than the region where
// the file then ended inside it; once the file has grown past that, the
// copy is short whatever the counter says (the writer's stores past the
// old end may have been published before the counter was loaded), and the
// region is copied again.
struct RegionMark {
  uint64_t data = 0, root = 0, hot = 0;
  uint64_t bytes = 0;
  bool copied = false;
  bool operator==(const RegionMark &o) const {
    return data == o.data && root == o.root && hot == o.hot;
  }
  bool odd() const { return ((data | root | hot) & 1) != 0; }
};

class Copier {
 public:
  Copier(const CopySource &source, CopyTarget *target, CopyStats *stats)
      : source_(source), target_(target), stats_(stats) {}

  // One image of file f. *again when f was replaced or another writer
  // opened it meanwhile: the caller starts over on the current file.
  // stale_replaced: f's replaced word was left set by a writer killed
  // before its rename, and means no new file.
  Status CopyFile(ReadFile *f, bool stale_replaced, bool *again);

 private:
  RegionMark MarkOf(const ReadFile &f, uint64_t region) const {
    RegionMark m;
    m.data = f.Counter(DataCounterOf(region * kRegionBytes));
    if (region == 0) {
      m.root = f.Counter(kRootCounter);
      m.hot = f.Counter(kHotCounter);
    }
    return m;
  }
  // Copies every region not copied since its counters moved; the regions
  // that moved while they were copied (or were odd) stay to do.
  Status Pass(const ReadFile &f, uint64_t size, bool settled, uint64_t *left);
  // Every region's counters as they were at its copy.
  bool Sweep(const ReadFile &f, uint64_t size) const;
  // The image's journal starts a new epoch at its applied sequence, with a
  // ring of zeros: whatever the ring held at the sweep is out.
  Status CleanJournal(uint64_t size);

  const CopySource &source_;
  CopyTarget *target_;
  CopyStats *stats_;
  std::vector<RegionMark> marks_;
  std::vector<char> buffer_ = std::vector<char>(kRegionBytes);
  char header_[kHeaderEnd] = {};  // the header as its last good copy had it
};

Status Copier::Pass(const ReadFile &f, uint64_t size, bool settled, uint64_t *left) {
  const uint64_t regions = (size + kRegionBytes - 1) / kRegionBytes;
  if (marks_.size() < regions) marks_.resize(regions);
  *left = 0;
  for (uint64_t r = 0; r < regions; ++r) {
    RegionMark &mark = marks_[r];
    const uint64_t offset = r * kRegionBytes;
    const uint64_t n = RegionLength(r, size);
    const RegionMark before = MarkOf(f, r);
    if (mark.copied && before == mark && mark.bytes == n) continue;
    // An odd counter is a change being applied, unless nobody writes.
    if (before.odd() && !settled) {
      mark.copied = false;
      ++*left;
      continue;
    }
    std::memcpy(buffer_.data(), f.base + offset, n);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (!(MarkOf(f, r) == before)) {
      mark.copied = false;
      ++*left;
      continue;
    }
    // The shared area is not the file's state: zeros in the image, its
    // boundary counters in the slack up to the journal included (the area
    // starts right after the header block: its offset is the block size).
    const uint64_t area_end = f.area + SharedAreaSpan(static_cast<uint32_t>(f.area));
    if (offset < area_end && offset + n > f.area) {
      const uint64_t lo = std::max(offset, f.area), hi = std::min(offset + n, area_end);
      std::memset(buffer_.data() + (lo - offset), 0, hi - lo);
    }
    if (r == 0) std::memcpy(header_, buffer_.data(), kHeaderEnd);
    KESH_RETURN_IF_ERROR(target_->Write(offset, buffer_.data(), n));
    mark = before;
    mark.bytes = n;
    mark.copied = true;
  }
  return Status::Ok();
}

bool Copier::Sweep(const ReadFile &f, uint64_t size) const {
  const uint64_t regions = (size + kRegionBytes - 1) / kRegionBytes;
  if (marks_.size() < regions) return false;
  for (uint64_t r = 0; r < regions; ++r)
    if (!marks_[r].copied || marks_[r].bytes != RegionLength(r, size) || !(MarkOf(f, r) == marks_[r]))
      return false;
  return true;
}

Status Copier::CleanJournal(uint64_t size) {
  Header h;
  DecodeHeader(header_, &h);
  DamageRecord damage;
  KESH_RETURN_IF_ERROR(CheckHeader(h, size, &damage));
  const uint64_t ring = h.Bytes(h.journal);
  if (ring + h.journal_bytes() > size) return Status(KESH_ERR_DAMAGED);
  ++h.journal_epoch;
  h.epoch_base = h.applied_sequence;
  char fields[kHeaderEnd];
  EncodeHeader(h, fields);
  KESH_RETURN_IF_ERROR(target_->Write(0, fields, kHeaderEnd));
  return target_->Zero(ring, h.journal_bytes());
}

Status Copier::CopyFile(ReadFile *f, bool stale_replaced, bool *again) {
  *again = false;
  auto replaced = [&] { return !stale_replaced && f->replaced(); };
  marks_.clear();
  HoldRequest hold;
  const bool ours = source_.writer_mutex != nullptr;
  // An odd generation is a writer's open replaying the journal: wait for
  // it to end (or, when that writer is gone, copy what it left).
  uint64_t generation = f->generation();
  for (int waited = 0; (generation & 1) != 0 && ByteHeldByOthers(f->fd, kWriterByte); ++waited) {
    if (waited >= kRecoveryWaitMs) return Status(KESH_ERR_BUSY);
    Pause(1000000);
    generation = f->generation();
  }
  bool settled = false;  // no writer lives: nothing moves but for a new writer
  int unheld = 0, holds = 0;
  std::chrono::steady_clock::time_point asked_at;
  uint64_t last_left = UINT64_MAX;
  for (int pass = 0;; ++pass) {
    if (stats_ != nullptr) stats_->passes = pass + 1;
    if (replaced() || f->generation() != generation) {
      *again = true;
      return Status::Ok();
    }
    // A writer of our own handle is held by its mutex, for this pass only.
    std::unique_lock<std::mutex> own_hold;
    const bool held = ours ? false : hold.Held();
    if (ours && last_left != UINT64_MAX && (last_left <= kFewRegions || pass >= 2)) {
      own_hold = std::unique_lock<std::mutex>(*source_.writer_mutex);
      ++holds;
      if (stats_ != nullptr) ++stats_->holds;
    }
    const bool writer_lives = ours || ByteHeldByOthers(f->fd, kWriterByte);
    if (!writer_lives && !settled) {
      // The writer died (or there is none): its last bytes, unmarked ones
      // included, are all there now, and stay. One more full pass.
      settled = true;
      marks_.clear();
    }
    struct stat st;
    if (::fstat(f->fd, &st) != 0) return Status::FromErrno(errno);
    const uint64_t size = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), f->reserve);
    if (pass == 0) KESH_RETURN_IF_ERROR(target_->Reserve(size));
    uint64_t left = 0;
    KESH_RETURN_IF_ERROR(Pass(*f, size, settled, &left));
    if (left == 0) {
      std::atomic_thread_fence(std::memory_order_acquire);
      struct stat now;
      if (::fstat(f->fd, &now) != 0) return Status::FromErrno(errno);
      const bool same_file = !replaced() && f->generation() == generation;
      if (settled) {
        // Nothing moved unless a writer opened meanwhile (the generation).
        if (same_file && !ByteHeldByOthers(f->fd, kWriterByte) &&
            static_cast<uint64_t>(now.st_size) == static_cast<uint64_t>(st.st_size)) {
          if (stats_ != nullptr) {
            stats_->journal_kept = true;
            stats_->bytes = size;
          }
          hold.Release();
          return target_->Finish(size);
        }
      } else if (same_file && Sweep(*f, size) &&
                 static_cast<uint64_t>(now.st_size) == static_cast<uint64_t>(st.st_size)) {
        if (own_hold.owns_lock()) own_hold.unlock();
        hold.Release();
        if (stats_ != nullptr) stats_->bytes = size;
        KESH_RETURN_IF_ERROR(CleanJournal(size));
        return target_->Finish(size);
      }
    }
    if (own_hold.owns_lock()) {
      own_hold.unlock();
      if (holds >= kMaxCopyHolds) return Status(KESH_ERR_BUSY);
    }
    if (!ours && held) {
      // The hold ended before the pass did (its bound, or a writer that
      // went on): let the writer work, then ask again.
      hold.Release();
      ++holds;
      if (holds >= kMaxCopyHolds) return Status(KESH_ERR_BUSY);
    } else if (!ours && hold.asked()) {
      const auto waited = std::chrono::steady_clock::now() - asked_at;
      if (waited > std::chrono::milliseconds(kHoldAnswerMs)) {
        // No answer: the writer is in one long change or idle.
        hold.Release();
        if (++unheld >= kMaxCopyPassesUnheld) return Status(KESH_ERR_BUSY);
      }
    } else if (!ours && !settled) {
      // Ask once the passes stop shrinking fast, or are short already.
      if ((left <= kFewRegions || left * 2 > last_left) && hold.Prepare(*f)) {
        hold.Ask();
        asked_at = std::chrono::steady_clock::now();
        if (stats_ != nullptr) ++stats_->holds;
      } else if (++unheld >= kMaxCopyPassesUnheld) {
        return Status(KESH_ERR_BUSY);
      }
    }
    last_left = left;
    if (left != 0 && !hold.asked()) Pause(100000);
  }
}

}  // namespace

Status CopyDatabase(const CopySource &source, const std::string &path, bool replace,
                    CopyStats *stats) {
  CopyTarget target;
  ReadFile *f = source.current(source.ctx);
  struct stat st;
  if (::fstat(f->fd, &st) != 0) return Status::FromErrno(errno);
  KESH_RETURN_IF_ERROR(target.Create(path, replace, static_cast<int>(st.st_mode & 07777), st));
  Copier copier(source, &target, stats);
  int restarts = 0, waited_us = 0;
  bool stale_replaced = false;
  for (;;) {
    bool again = false;
    Status result = copier.CopyFile(f, stale_replaced, &again);
    if (!again) return result;
    if (!stale_replaced && f->replaced()) {
      KESH_RETURN_IF_ERROR(source.follow(source.ctx));
      if (source.current(source.ctx) == f) {
        // The replaced word goes up just before the rename, and the name
        // still leads here: the reorganize is between the two (or its
        // rename failed, and the word goes back to 0). That is no new file
        // to start on, and no restart. With no writer alive the rename
        // never comes (a writer killed between the two): the word is
        // stale, and the file is copied as it is.
        if (source.writer_mutex == nullptr && !ByteHeldByOthers(f->fd, kWriterByte)) {
          stale_replaced = true;
          continue;
        }
        if (waited_us >= kRecoveryWaitMs * 1000) return Status(KESH_ERR_BUSY);
        Pause(100000);
        waited_us += 100;
        continue;
      }
    }
    // A new file, or a writer opened this one (which clears the word).
    stale_replaced = false;
    if (restarts >= kMaxCopyRestarts) return Status(KESH_ERR_BUSY);
    ++restarts;
    if (stats != nullptr) ++stats->restarts;
    f = source.current(source.ctx);
  }
}

// ---------------------------------------------------------------- handle

Status Database::Copy(const std::string &path, bool replace, CopyStats *stats) {
  CopySource source;
  source.ctx = this;
  source.current = [](void *db) { return static_cast<Database *>(db)->reader_.file(); };
  source.follow = [](void *ctx) {
    Database *db = static_cast<Database *>(ctx);
    if (db->writable_) return Status::Ok();  // the writer published its new file
    std::lock_guard<std::mutex> lock(db->mutex_);
    return db->reader_.file()->replaced() ? db->Reopen() : Status::Ok();
  };
  source.writer_mutex = writable_ ? &mutex_ : nullptr;
  return CopyDatabase(source, path, replace, stats);
}

}  // namespace kesh::native
