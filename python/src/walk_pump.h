// A whole-file walk (the library's visitor walk, which hands each key with
// its content in one step) run on a thread of its own and handed to an
// iterator a chunk at a time.
//
// A Python iterator must stop between records, and a visitor walk runs to
// its end in one call: so the walk runs on a worker thread whose visitor
// fills chunks of records, one ahead of the iterator: while the iterator
// turns one chunk into Python objects, the worker fills the next, then
// waits for the iterator to take it. Between chunks the worker waits inside
// its visitor, where the library holds nothing (no lock, no position a
// writer needs), with the handle's lock released, so changes through the
// handle go ahead; the iterator stops the walk at its next step after one,
// as it does after any change.
//
// Invariants:
//   - the worker holds the handle's lock (shared) whenever it steps the
//     library's walk, and releases it whenever it waits for the iterator:
//     so a change waits at most for one chunk's steps, and the worker's
//     steps run beside other reads as any read does;
//   - nobody waits for the worker while holding the handle's lock, and the
//     worker waits for the lock only when nobody waits for it: the
//     iterator, Stop() and close() all wait for it with the lock released;
//   - close() stops every pump of its handle (PumpRegistry) and waits until
//     each worker has left the library's walk before the library's handle
//     goes;
//   - the worker never touches a Python object and never takes the GIL.
#ifndef KESH_PYTHON_WALK_PUMP_H
#define KESH_PYTHON_WALK_PUMP_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <kesh/datum.h>

namespace kesh::python {

// Records of one chunk, each key followed by its content (when contents
// are wanted) in `bytes`; `sizes` holds a key size and a content size per
// record.
struct Chunk {
  std::string bytes;
  std::vector<uint32_t> sizes;
  size_t next = 0;   // the first record not yet returned
  size_t offset = 0; // its first byte in `bytes`

  size_t records() const { return sizes.size() / 2; }
  bool empty() const { return next >= records(); }
  void Clear() {
    bytes.clear();
    sizes.clear();
    next = offset = 0;
  }
};

class WalkPump {
 public:
  // The walk: WALK(db, visit, arg, code) calls visit(arg, key, content) for
  // every record and answers 0 (all visited), 1 (visit answered nonzero)
  // or -1 (failed, *code set from the worker's own error variable).
  using Visit = int (*)(void *arg, datum key, datum content);
  using WalkFn = int (*)(void *db, Visit visit, void *arg, int *code);
  static constexpr size_t kMostRecords = 16384;
  static constexpr size_t kMostBytes = 1u << 20;

  // GATE is the handle's lock. The first chunk is full at `records`
  // records or `bytes` bytes; each later one may hold twice as many as the
  // one before, up to kMostRecords and kMostBytes: the first records come
  // soon, and a long walk hands over seldom (each handover may wake a
  // thread on another processor, which costs as much as tens of records).
  WalkPump(WalkFn walk, void *db, std::shared_mutex *gate, bool want_contents, size_t records,
           size_t bytes);
  ~WalkPump();  // Stop(), and the worker's thread joined
  WalkPump(const WalkPump &) = delete;
  WalkPump &operator=(const WalkPump &) = delete;

  enum class Result { kMore, kEnd, kFailed, kNoMemory, kStopped, kLost };
  // The next chunk of records into *out (its old records dropped); the
  // first call starts the worker. kMore: more to come; kEnd: the walk is
  // over (*out holds its last records); kFailed: *code holds the walk's
  // failure; kNoMemory: a chunk could not grow; kStopped: Stop() ended the
  // walk; kLost: this is a forked child of the process that started the
  // walk, whose worker it does not have. With the GIL and the handle's lock
  // released; not from two threads at once. Throws std::system_error when
  // no thread can be started.
  Result Next(Chunk *out, int *code);

  // Ends the walk and returns once the worker has left the library's walk.
  // With the handle's lock released; from any thread, any number of times.
  void Stop();

  // Set by the registry that holds the pump.
  bool registered = false;

 private:
  static int OnRecord(void *arg, datum key, datum content);
  void Work();
  // In the worker: hands filling_ over once the iterator took the last
  // chunk. False when stopped first.
  bool HandOver(std::unique_lock<std::mutex> &lock);

  const WalkFn walk_;
  void *const db_;
  std::shared_mutex *const gate_;
  const bool want_contents_;
  size_t chunk_records_, chunk_bytes_;  // the worker's alone once it runs
  const pid_t pid_;  // a forked child has no worker: it must not wait for one

  std::mutex mu_;
  std::condition_variable cv_;
  Chunk filling_;           // the worker's alone
  bool holds_gate_ = false; // the worker's alone
  bool no_memory_ = false;  // the worker's alone until exited_
  Chunk ready_;             // handed over, not yet taken (ready_full_)
  bool ready_full_ = false;
  bool stop_ = false;
  bool exited_ = false;     // the worker has left the walk: result_, code_ hold its answer
  int result_ = 0, code_ = 0;
  std::thread worker_;
};

// The pumps of one handle, so that close() can end their walks before the
// library's handle goes. Add runs with the handle's lock held (shared);
// StopAll, with it released, refuses every later Add.
class PumpRegistry {
 public:
  bool Add(WalkPump *p);  // false once StopAll has begun
  void Remove(WalkPump *p);
  void StopAll();
  // True when no pump is registered, so no worker can be inside the
  // library on the handle's behalf. Only a Python thread adds a pump, so
  // for a thread that holds the GIL and knows itself the only Python
  // thread (guarded_call.h) the answer holds until it lets the GIL go.
  bool empty() const { return registered_.load(std::memory_order_relaxed) == 0; }

 private:
  std::mutex mu_;
  std::vector<WalkPump *> pumps_;
  std::atomic<size_t> registered_{0};  // pumps_.size(), readable without mu_
  bool closing_ = false;
};

}  // namespace kesh::python

#endif  // KESH_PYTHON_WALK_PUMP_H
