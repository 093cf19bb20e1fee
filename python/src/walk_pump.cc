#include "walk_pump.h"

#include <unistd.h>

#include <algorithm>
#include <new>

namespace kesh::python {

WalkPump::WalkPump(WalkFn walk, void *db, std::shared_mutex *gate, bool want_contents,
                   size_t records, size_t bytes)
    : walk_(walk),
      db_(db),
      gate_(gate),
      want_contents_(want_contents),
      chunk_records_(records),
      chunk_bytes_(bytes),
      pid_(::getpid()) {}

WalkPump::~WalkPump() {
  Stop();
  if (worker_.joinable()) {
    if (pid_ == ::getpid()) {
      worker_.join();
    } else {
      // The worker is not in this (forked) process: its thread object must
      // be neither joined nor destroyed joinable.
      new std::thread(std::move(worker_));
    }
  }
}

bool WalkPump::HandOver(std::unique_lock<std::mutex> &lock) {
  cv_.wait(lock, [this] { return !ready_full_ || stop_; });
  if (stop_) return false;
  std::swap(ready_, filling_);
  ready_full_ = true;
  filling_.Clear();
  cv_.notify_all();
  return true;
}

// In the worker, inside the library's walk, with the gate held.
int WalkPump::OnRecord(void *arg, datum key, datum content) {
  auto *p = static_cast<WalkPump *>(arg);
  Chunk &c = p->filling_;
  try {
    c.bytes.append(key.dptr, static_cast<size_t>(key.dsize));
    uint32_t content_size = 0;
    if (p->want_contents_) {
      c.bytes.append(content.dptr, static_cast<size_t>(content.dsize));
      content_size = static_cast<uint32_t>(content.dsize);
    }
    c.sizes.push_back(static_cast<uint32_t>(key.dsize));
    c.sizes.push_back(content_size);
  } catch (const std::bad_alloc &) {
    p->no_memory_ = true;
    return 1;  // ends the walk; Next reports it
  }
  if (c.records() < p->chunk_records_ && c.bytes.size() < p->chunk_bytes_) return 0;
  p->chunk_records_ = std::min(2 * p->chunk_records_, std::max(kMostRecords, p->chunk_records_));
  p->chunk_bytes_ = std::min(2 * p->chunk_bytes_, std::max(kMostBytes, p->chunk_bytes_));
  // Full: the gate is released while the chunk waits for the iterator, and
  // taken again (without the pump's mutex held) to go on.
  p->gate_->unlock_shared();
  p->holds_gate_ = false;
  {
    std::unique_lock<std::mutex> lock(p->mu_);
    if (!p->HandOver(lock)) return 1;
  }
  p->gate_->lock_shared();
  p->holds_gate_ = true;
  std::lock_guard<std::mutex> lock(p->mu_);
  return p->stop_ ? 1 : 0;
}

void WalkPump::Work() {
  gate_->lock_shared();
  holds_gate_ = true;
  int code = 0, r = 1;
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped = stop_;
  }
  if (!stopped) r = walk_(db_, &WalkPump::OnRecord, this, &code);
  if (holds_gate_) gate_->unlock_shared();
  holds_gate_ = false;
  std::unique_lock<std::mutex> lock(mu_);
  // The last records go over only when the walk ended well; after a
  // failure the iterator raises instead.
  if (r == 0 && !no_memory_) HandOver(lock);
  result_ = r;
  code_ = code;
  exited_ = true;
  cv_.notify_all();
}

// In a forked child neither Next nor Stop takes mu_, which the parent's
// worker may have held at the fork.
WalkPump::Result WalkPump::Next(Chunk *out, int *code) {
  if (pid_ != ::getpid()) return Result::kLost;
  std::unique_lock<std::mutex> lock(mu_);
  if (!worker_.joinable()) {
    if (stop_) return Result::kStopped;
    worker_ = std::thread(&WalkPump::Work, this);
  }
  cv_.wait(lock, [this] { return ready_full_ || exited_; });
  if (ready_full_) {
    std::swap(*out, ready_);
    ready_full_ = false;
    out->next = out->offset = 0;
    cv_.notify_all();
    // The last chunk is handed over under the same hold of the mutex in
    // which the worker says it has left the walk.
    if (!exited_) return Result::kMore;
  } else {
    out->Clear();
  }
  if (stop_) return Result::kStopped;
  if (no_memory_) return Result::kNoMemory;
  if (result_ < 0) {
    *code = code_;
    return Result::kFailed;
  }
  return Result::kEnd;
}

void WalkPump::Stop() {
  if (pid_ != ::getpid()) return;
  std::unique_lock<std::mutex> lock(mu_);
  stop_ = true;
  cv_.notify_all();
  if (!worker_.joinable()) return;
  cv_.wait(lock, [this] { return exited_; });
}

bool PumpRegistry::Add(WalkPump *p) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closing_) return false;
  pumps_.push_back(p);
  registered_.store(pumps_.size(), std::memory_order_relaxed);
  p->registered = true;
  return true;
}

void PumpRegistry::Remove(WalkPump *p) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!p->registered) return;
  pumps_.erase(std::remove(pumps_.begin(), pumps_.end(), p), pumps_.end());
  registered_.store(pumps_.size(), std::memory_order_relaxed);
  p->registered = false;
}

void PumpRegistry::StopAll() {
  std::lock_guard<std::mutex> lock(mu_);
  closing_ = true;
  for (WalkPump *p : pumps_) p->Stop();
}

}  // namespace kesh::python
