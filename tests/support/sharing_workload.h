// The two sides of the tests of readers beside a writer, through the public
// interface: a writer that makes a seeded stream of changes and logs each
// around its call, and readers that fetch, count and walk and log each
// answer with the times around their call (sharing_log.h). The model
// (sharing_model.h) then decides whether every answer was allowed.
//
// Keys and contents are numbered: key k, and content number v (unique in a
// test: one per store) for key k. The codec turns numbers into bytes and
// back, and refuses bytes that no store wrote (a torn or misplaced content).
#ifndef KESH_TESTS_SUPPORT_SHARING_WORKLOAD_H
#define KESH_TESTS_SUPPORT_SHARING_WORKLOAD_H

#include <atomic>
#include <map>
#include <mutex>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <kesh/kesh.h>

#include "support/sharing_log.h"

namespace kesh_test::sharing {

class Codec {
 public:
  virtual ~Codec() = default;
  virtual std::string Key(uint32_t key) const = 0;
  virtual bool ParseKey(std::string_view text, uint32_t *key) const = 0;
  virtual std::string Content(uint32_t key, uint32_t value) const = 0;
  // True with *value when text is exactly Content(key, *value).
  virtual bool ParseContent(uint32_t key, std::string_view text, uint32_t *value) const = 0;
};

// The codec of tests/sharing: every fifth key is long; every content
// starts with its key and number and goes on with bytes drawn from them, so
// that a content cut from two stores is refused. Half the contents of a key
// have one size (their replaces write over the record in place), the
// others range from 1 byte to 20 KB.
const Codec &MixedCodec();

datum Datum(const std::string &s);

// A state's records spelled out, as native_records.h gives a file's.
std::map<std::string, std::string> Spelled(const std::map<uint32_t, uint32_t> &state,
                                           const Codec &codec = MixedCodec());

struct WriterPlan {
  uint32_t seed = 1;
  uint32_t keys = 2000;           // key numbers 0 .. keys-1
  uint32_t first_value = 1;       // content numbers from here on
  uint32_t reorganize_every = 0;  // a reorganize after every so many changes; 0: none
  // When set, every call is made holding it: with readers that hold it
  // too, calls that cannot overlap, which the model must always allow
  // (its own test).
  std::mutex *serialize = nullptr;
};

// Coverage the writer keeps in its lane's figures, for the test to print
// and require: what the workload made the file go through.
enum WriterFigure {
  kFileGrowths = 0,   // times the file was seen larger than before
  kFirstDirBits = 1,  // the directory's depth at the first change
  kLastDirBits = 2,   // the deepest seen since
  kReorganizes = 3,   // reorganizes made
  kLargestFile = 4,   // bytes
};

// Makes changes through db (its own handle, or one shared with reading
// threads) and logs each in `lane` before its call and after it.
class Writer {
 public:
  Writer(kesh_db db, Lane lane, const std::string &path, const WriterPlan &plan,
         const Codec &codec = MixedCodec());
  // One change chosen by the plan's dice: an insert (40%), a replace
  // (35%) or a delete (25%) of a random key, and a reorganize when the
  // plan says. False when the call failed (noted in the lane) or the lane
  // is full.
  bool Step();
  // An insert of the next key not yet stored by this writer: for a prefill.
  bool Insert(uint32_t key);
  bool Reorganize();
  uint64_t made() const { return made_; }

 private:
  bool Change(uint8_t kind, uint32_t key, bool insert);
  void Observe();

  kesh_db db_;
  Lane lane_;
  std::string path_;
  WriterPlan plan_;
  const Codec &codec_;
  std::mt19937_64 rng_;
  uint32_t next_value_;
  uint64_t made_ = 0;
  uint64_t last_size_ = 0;
};

// A writer's open, logged as a session: its times, and, when the lane's
// last change never ended (the writer before was killed in it), a probe of
// what that change's key holds after this open's recovery. Null (and the
// lane noted) when the open fails. flags and block_size as kesh_open's.
kesh_db OpenWriter(const std::string &path, int flags, Lane lane, int block_size = 512,
                   const Codec &codec = MixedCodec());

// The number after every content number in the lane: where the next
// writer's numbers start.
uint32_t NextValue(const Lane &lane);

struct ReaderPlan {
  uint32_t seed = 1;
  uint32_t keys = 2000;  // asks for keys 0 .. keys*1.1: a tenth never stored
  // Relative weights of the calls; a call not in kesh.h yet gives its
  // weight to fetches.
  int fetch = 85, walk = 3, walk_all = 2, count = 10;
  // After every `burst` calls a pause of pause_us, so that the readers
  // leave the writer some of a small machine and their logs last the run
  // (0: no pause).
  int burst = 200, pause_us = 500;
  std::mutex *serialize = nullptr;  // as WriterPlan's; a walk holds it throughout
};

// Reads through db until `stop` is set or the lane is full, logging every
// answer. Safe to run in several threads on one handle, each with its lane.
void ReadUntilStopped(kesh_db db, Lane lane, const ReaderPlan &plan, const std::atomic<uint32_t> &stop,
                      const Codec &codec = MixedCodec());

// The body of a reader process: opens `handles` read-only handles on path,
// runs one reading thread per lane (thread i on handle i % handles), marks
// each lane ready once every handle is open, reads until the arena's stop,
// and returns 0; 3 when an open failed (the lanes say why).
int ReaderProcess(const std::string &path, SharedArena *arena, const std::vector<int> &lanes, int handles,
                  const ReaderPlan &plan, const Codec &codec = MixedCodec());

}  // namespace kesh_test::sharing

#endif  // KESH_TESTS_SUPPORT_SHARING_WORKLOAD_H
