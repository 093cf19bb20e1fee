// Kill torture: a child process makes a seeded stream of changes to a
// native database and reports each one on a pipe before it starts and
// after it was acknowledged; the parent kills it with SIGKILL at a random
// moment, reopens the file, checks its structure, and checks that every
// acknowledged change is there and nothing else changed but the one in
// flight. Some changes are batches of up to thousands of changes (one in
// six aborted): a batch in flight is whole or absent.
//
// Readers run beside it all: two reader processes (three handles, four
// threads) fetch, count and walk from before the child starts until the
// parent's reopen has recovered the file and checked it, and every answer
// they logged is checked against the history of the child's changes
// (tests/support/sharing_model.h): what the database held at some instant
// of the call, never a torn content; no reader may fault or hang. A batch
// enters the history as its changes, all in the batch's interval, so the
// history allows a reader part of one (tests/sharing/batches_test.cc is
// the test that no reader sees part of a batch).
//
// KESH_TORTURE_KILLS sets the number of kills (default: a short run; `make
// torture` runs 10,000).
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kesh/kesh.h>

#include "api/handle_engine.h"
#include "native/examine.h"
#include "support/kill_round.h"
#include "support/sharing_fleet.h"
#include "support/temp_dir.h"

namespace {

enum Op : uint8_t { kReplace, kInsert, kDelete, kReorganize, kBatch };

using kesh_test::ChangeReport;

std::string KeyOf(uint32_t k) { return "key-" + std::to_string(k); }
std::string ValueOf(uint32_t k, uint32_t seq) {
  // Every other content has one size (give or take the digits), so that
  // many replaces write over the record they replace.
  const size_t size = seq % 2 ? 40 : 1 + (k * 7 + seq) % 300;
  return std::string(size, static_cast<char>('a' + seq % 26)) + std::to_string(seq);
}
datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

// The spelling above for the readers: content number `seq` of key k is
// ValueOf(k, seq), and its number is the digits it ends with.
class TortureCodec : public kesh_test::sharing::Codec {
 public:
  std::string Key(uint32_t key) const override { return KeyOf(key); }
  bool ParseKey(std::string_view text, uint32_t *key) const override {
    uint32_t k = 0;
    if (!Number(text, 4, &k)) return false;
    *key = k;
    return KeyOf(k) == text;
  }
  std::string Content(uint32_t key, uint32_t value) const override { return ValueOf(key, value); }
  bool ParseContent(uint32_t key, std::string_view text, uint32_t *value) const override {
    size_t digits = 0;
    while (digits < text.size() && digits < 10 && std::isdigit(static_cast<unsigned char>(text[text.size() - 1 - digits])))
      ++digits;
    uint32_t v = 0;
    if (!Number(text, text.size() - digits, &v)) return false;
    *value = v;
    return ValueOf(key, v) == text;
  }

 private:
  static bool Number(std::string_view text, size_t from, uint32_t *out) {
    if (from >= text.size() || text.size() - from > 10) return false;
    uint64_t n = 0;
    for (size_t i = from; i < text.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
      n = n * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (n > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(n);
    return true;
  }
};
const TortureCodec kCodec;

// The changes of batch `seq` of `size` changes, in order: replaces and
// deletes, whose effect does not depend on what is stored.
struct BatchChange {
  bool remove;
  uint32_t key;
  uint32_t seq;
};
std::vector<BatchChange> BatchOf(uint32_t seq, uint32_t size) {
  std::mt19937 rng(seq);
  std::vector<BatchChange> out;
  for (uint32_t i = 0; i < size; ++i) {
    const bool remove = rng() % 5 == 0;
    out.push_back(BatchChange{remove, static_cast<uint32_t>(rng() % 2000), seq + i});
  }
  return out;
}
bool Aborted(uint32_t seq) { return seq % 6 == 0; }
void ApplyBatch(std::map<uint32_t, std::string> *model, uint32_t seq, uint32_t size) {
  for (const BatchChange &c : BatchOf(seq, size)) {
    if (c.remove) model->erase(c.key);
    else (*model)[c.key] = ValueOf(c.key, c.seq);
  }
}

int RunBatch(kesh_db db, uint32_t seq, uint32_t size) {
  if (kesh_begin(db) != 0) return -1;
  for (const BatchChange &c : BatchOf(seq, size)) {
    const std::string key = KeyOf(c.key);
    if (c.remove) {
      if (kesh_delete(db, D(key)) != 0 && kesh_errno != KESH_ERR_NOT_FOUND) return -1;
    } else if (kesh_store(db, D(key), D(ValueOf(c.key, c.seq)), KESH_STORE_REPLACE) != 0) {
      return -1;
    }
  }
  return Aborted(seq) ? kesh_abort(db) : kesh_commit(db);
}

[[noreturn]] void Child(const std::string &path, int fd, uint32_t seed, bool sync) {
  kesh_db db = kesh_open(path.c_str(), 512, KESH_OPEN_CREATE | (sync ? KESH_OPEN_SYNC : 0), 0664, nullptr);
  if (db == nullptr) _exit(3);
  std::mt19937 rng(seed);
  for (uint32_t seq = seed * 100000u;; ++seq) {
    ChangeReport m{};
    uint32_t dice = rng() % 1000;
    m.op = dice < 2 ? kReorganize : dice < 15 ? kBatch : dice < 500 ? kReplace : dice < 700 ? kInsert : kDelete;
    m.key = m.op == kBatch ? 1 + rng() % 3000 : rng() % 2000;  // a batch: its size
    m.seq = seq;
    if (m.op == kBatch) seq += m.key;  // its changes' contents take the numbers after seq
    m.begin_ns = kesh_test::sharing::NowNs();
    kesh_test::SendReport(fd, m);
    std::string key = KeyOf(m.key), value = ValueOf(m.key, seq);
    int r = 0;
    switch (m.op) {
      case kReplace: r = kesh_store(db, D(key), D(value), KESH_STORE_REPLACE); m.result = r == 0; break;
      case kInsert: r = kesh_store(db, D(key), D(value), KESH_STORE_INSERT); m.result = r == 0; if (r == 1) r = 0; break;
      case kDelete: r = kesh_delete(db, D(key)); m.result = r == 0; if (kesh_errno == KESH_ERR_NOT_FOUND) r = 0; break;
      case kReorganize: r = kesh_reorganize(db); break;
      case kBatch: r = RunBatch(db, m.seq, m.key); m.result = !Aborted(m.seq); break;
    }
    if (r < 0) _exit(5);
    m.end_ns = kesh_test::sharing::NowNs();
    m.acked = 1;
    kesh_test::SendReport(fd, m);
  }
}

struct Outcome {
  int kills = 0;
  int in_flight_applied = 0;
  int batches_in_flight = 0;
  kesh_test::sharing::Verdict readers;
};

// A change the child reported, as the readers' history holds it: `made`
// false for a change that changed nothing (or an aborted batch). A batch's
// changes all take its interval.
void AddToHistory(kesh_test::sharing::History *h, const ChangeReport &m, uint64_t end, bool made) {
  const uint64_t begin = m.begin_ns;
  switch (m.op) {
    case kReplace:
    case kInsert:
      if (made) h->Set(begin, end, m.key, m.seq);
      else h->Nothing(begin, end, false);
      break;
    case kDelete:
      if (made) h->Remove(begin, end, m.key);
      else h->Nothing(begin, end, false);
      break;
    case kReorganize: h->Nothing(begin, end, true); break;
    case kBatch:
      if (!made) {
        h->Nothing(begin, end, false);
        break;
      }
      for (const BatchChange &c : BatchOf(m.seq, m.key)) {
        if (c.remove) h->Remove(begin, end, c.key);
        else h->Set(begin, end, c.key, c.seq);
      }
      break;
  }
}

// The content numbers of a model's records (key -> its content's number).
kesh_test::sharing::State Numbers(const std::map<uint32_t, std::string> &model) {
  kesh_test::sharing::State state;
  for (const auto &[k, v] : model) {
    uint32_t n = 0;
    if (!kCodec.ParseContent(k, v, &n)) ADD_FAILURE() << "key " << k << " holds a content no change wrote";
    state[k] = n;
  }
  return state;
}

void RunTorture(int kills, Outcome *out) {
  namespace sharing = kesh_test::sharing;
  kesh_test::TempDir dir;
  const std::string path = dir.File("torture.kesh");
  {
    // The file exists before the first round, for the readers to open.
    kesh_db db = kesh_open(path.c_str(), 512, KESH_OPEN_NEW, 0664, nullptr);
    ASSERT_NE(db, nullptr) << kesh_strerror(kesh_errno);
    kesh_close(db);
  }
  std::map<uint32_t, std::string> model;
  std::mt19937 rng(12345);
  for (int round = 0; round < kills; ++round) {
    const bool sync = round % 8 == 7;
    sharing::Fleet fleet(path, 4, 1u << 18);
    sharing::ReaderPlan plan;
    plan.seed = static_cast<uint32_t>(round + 1);
    fleet.StartReaders(1, 2, plan, kCodec);
    fleet.StartReaders(2, 2, plan, kCodec);
    std::string why;
    ASSERT_TRUE(fleet.WaitReadersReady(&why)) << "round " << round << ": " << why;
    sharing::History history(Numbers(model), fleet.arena().epoch());
    // Let it run for a random while, the model following its reports.
    std::optional<ChangeReport> pending;
    ASSERT_NO_FATAL_FAILURE(kesh_test::RunUntilKilled(
        [&](int fd) { Child(path, fd, static_cast<uint32_t>(round + 1), sync); },
        std::chrono::microseconds(rng() % (sync ? 60000 : 15000)),
        [&](const ChangeReport &m) {
          if (m.op == kReplace || (m.op == kInsert && m.result)) model[m.key] = ValueOf(m.key, m.seq);
          if (m.op == kDelete && m.result) model.erase(m.key);
          if (m.op == kBatch && m.result) ApplyBatch(&model, m.seq, m.key);
          AddToHistory(&history, m, m.end_ns, m.op == kReplace || m.op == kReorganize || m.result);
        },
        &pending));

    kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_CREATE, 0664, nullptr);
    // The change in flight ends, for the readers, when this open returned.
    const uint64_t reopened = sharing::NowNs();
    ASSERT_NE(db, nullptr) << "round " << round << ": " << kesh_strerror(kesh_errno);
    std::vector<std::string> problems;
    ASSERT_TRUE(kesh::examine::CheckStructure(kesh::api::HandleEngine(db), &problems))
        << "round " << round << ": " << problems.front();
    // The change in flight may be whole or absent; nothing else may differ.
    std::map<uint32_t, std::string> found;
    for (datum k = kesh_firstkey(db); k.dptr;) {
      std::string key(k.dptr, k.dsize);
      datum v = kesh_fetch(db, k);
      found[static_cast<uint32_t>(std::stoul(key.substr(4)))] = std::string(v.dptr, v.dsize);
      std::free(v.dptr);
      datum next = kesh_nextkey(db, k);
      std::free(k.dptr);
      k = next;
    }
    if (pending && pending->op == kBatch) {
      std::map<uint32_t, std::string> whole = model;
      if (!Aborted(pending->seq)) ApplyBatch(&whole, pending->seq, pending->key);
      ASSERT_TRUE(found == model || found == whole)
          << "round " << round << ": a batch of " << pending->key << " in flight is in part";
      AddToHistory(&history, *pending, reopened, found != model);
      if (found != model) ++out->in_flight_applied;
      ++out->batches_in_flight;
      model = found;
    } else if (pending && pending->op != kReorganize) {
      uint32_t k = pending->key;
      auto before = model.find(k);
      auto after = found.find(k);
      bool same = (before == model.end()) == (after == found.end()) &&
                  (before == model.end() || before->second == after->second);
      if (!same) ++out->in_flight_applied;
      AddToHistory(&history, *pending, reopened, !same);
      if (after == found.end()) model.erase(k);
      else model[k] = after->second;
    } else if (pending) {
      AddToHistory(&history, *pending, reopened, true);
    }
    ASSERT_EQ(found, model) << "round " << round;
    kesh_close(db);
    // The readers went on through the kill, the recovery and the check.
    sharing::Verdict verdict;
    fleet.StopReaders(&verdict);
    fleet.CheckReaders(history, &verdict);
    ASSERT_TRUE(verdict.ok()) << "round " << round << ": " << verdict.Text();
    out->readers.Merge(verdict);
    ++out->kills;
  }
}

TEST(KillTorture, EveryAcknowledgedChangeSurvives) {
  int kills = 40;
  if (const char *env = std::getenv("KESH_TORTURE_KILLS")) kills = std::atoi(env);
  Outcome out;
  RunTorture(kills, &out);
  std::printf("kills: %d, in-flight change found applied: %d, kills inside a batch: %d\nreaders: %s\n",
              out.kills, out.in_flight_applied, out.batches_in_flight, out.readers.Text().c_str());
  EXPECT_GT(out.readers.fetches, 0u);
  EXPECT_GT(out.readers.walks, 0u);
}

}  // namespace
