// Kill torture for the two-file form: a child process makes a seeded stream
// of replaces, inserts and deletes through the handle interface and reports
// each change on a pipe before it starts and after it returned; the parent
// kills it with SIGKILL at a random moment, checks both files from outside
// (page rules, the lookup rule, no key twice) and checks that every
// acknowledged change is there and nothing else changed but the one in
// flight. KESH_TORTURE_KILLS sets the number of kills (default: a short
// run; `make torture` should run 10,000).
//
// The structure check reads the files itself rather than trusting the
// engine: NAME.pag is a sequence of 1024-byte pages, NAME.dir a bitmap of
// split nodes (docs/format-twofile.md). A pair whose key leads to another
// page is a stale copy that an interrupted split leaves behind; it is
// unreachable and allowed, and counted.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kesh/ndbm.h>

#include "support/kill_round.h"
#include "support/temp_dir.h"
#include "twofile/twofile_hash.h"

namespace {

constexpr size_t kPage = 1024;

enum Op : uint8_t { kReplace, kInsert, kDelete };

using kesh_test::ChangeReport;

std::string KeyOf(uint32_t k) { return "key-" + std::to_string(k); }
// Contents from 1 to 400 bytes: pages fill after a few pairs, so most
// rounds split pages, and some stores split more than once.
std::string ValueOf(uint32_t k, uint32_t seq) {
  return std::string(1 + (k * 13 + seq) % 400, static_cast<char>('a' + seq % 26)) + std::to_string(seq);
}
datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

[[noreturn]] void Child(const std::string &name, int fd, uint32_t seed) {
  DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0664);
  if (db == nullptr) _exit(3);
  std::mt19937 rng(seed);
  for (uint32_t seq = seed * 100000u;; ++seq) {
    ChangeReport m{};
    uint32_t dice = rng() % 1000;
    m.op = dice < 500 ? kReplace : dice < 700 ? kInsert : kDelete;
    m.key = rng() % 2000;
    m.seq = seq;
    kesh_test::SendReport(fd, m);
    std::string key = KeyOf(m.key), value = ValueOf(m.key, seq);
    int r = 0;
    switch (m.op) {
      case kReplace: r = dbm_store(db, D(key), D(value), DBM_REPLACE); m.result = r == 0; break;
      case kInsert: r = dbm_store(db, D(key), D(value), DBM_INSERT); m.result = r == 0; if (r == 1) r = 0; break;
      case kDelete:
        errno = 0;
        r = dbm_delete(db, D(key));
        m.result = r == 0;
        if (r < 0 && errno == ENOENT) r = 0;
        break;
    }
    if (r < 0) _exit(5);
    m.acked = 1;
    kesh_test::SendReport(fd, m);
  }
}

std::string ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

uint16_t Short(const std::string &page, size_t i) {
  return static_cast<uint16_t>(static_cast<uint8_t>(page[2 * i]) | static_cast<uint8_t>(page[2 * i + 1]) << 8);
}

struct Layout {
  std::string dir;
  bool Bit(uint64_t b) const { return b / 8 < dir.size() && (static_cast<uint8_t>(dir[b / 8]) >> (b % 8)) & 1; }
  // The lookup rule: descend while the node is split, one hash bit a level.
  uint64_t PageFor(uint32_t hash, int *depth_out = nullptr) const {
    uint64_t node = 0;
    int depth = 0;
    while (depth < 32 && Bit(node)) {
      node = 2 * node + 1 + ((hash >> depth) & 1);
      ++depth;
    }
    if (depth_out) *depth_out = depth;
    return depth == 0 ? 0 : hash & ((uint64_t{1} << depth) - 1);
  }
};

struct Scan {
  std::map<std::string, std::string> live;
  int stale = 0;
};

// Checks both files from outside and collects the live pairs. Appends a
// line to *problems for every rule broken.
void CheckFiles(const std::string &name, Scan *scan, std::vector<std::string> *problems) {
  const std::string pag = ReadFile(name + ".pag");
  Layout layout{ReadFile(name + ".dir")};
  auto problem = [&](const std::string &what) { problems->push_back(what); };
  if (pag.size() % kPage != 0) problem(".pag size " + std::to_string(pag.size()) + " is not whole pages");
  // Every split node of the tree has both of its pages inside the .pag:
  // a split writes its new page before it sets the bit.
  std::vector<std::pair<uint64_t, int>> nodes{{0, 0}};  // node, depth
  std::vector<uint64_t> pages_of_nodes{0};
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto [node, depth] = nodes[i];
    uint64_t page = pages_of_nodes[i];
    if (!layout.Bit(node)) continue;
    if (depth >= 32) { problem("split node " + std::to_string(node) + " deeper than the hash"); continue; }
    uint64_t moved = page | (uint64_t{1} << depth);
    if ((moved + 1) * kPage > pag.size())
      problem("split node " + std::to_string(node) + " leads to page " + std::to_string(moved) + " past the end");
    nodes.push_back({2 * node + 1, depth + 1});
    pages_of_nodes.push_back(page);
    nodes.push_back({2 * node + 2, depth + 1});
    pages_of_nodes.push_back(moved);
  }
  for (size_t p = 0; p * kPage < pag.size(); ++p) {
    const std::string page = pag.substr(p * kPage, kPage);
    if (page.size() < kPage) break;
    const std::string at = "page " + std::to_string(p) + ": ";
    size_t n = Short(page, 0);
    if (n % 2 != 0 || (n + 1) * 2 > kPage) { problem(at + "bad item count " + std::to_string(n)); continue; }
    size_t prev = kPage;
    bool ok = true;
    for (size_t i = 1; i <= n; ++i) {
      size_t off = Short(page, i);
      if (off > prev || off < (n + 1) * 2) { problem(at + "item " + std::to_string(i) + " out of order"); ok = false; break; }
      prev = off;
    }
    if (!ok) continue;
    std::set<std::string> keys_here;
    for (size_t i = 1; i < n; i += 2) {
      size_t key_end = i == 1 ? kPage : Short(page, i - 1);
      std::string key = page.substr(Short(page, i), key_end - Short(page, i));
      std::string content = page.substr(Short(page, i + 1), Short(page, i) - Short(page, i + 1));
      uint32_t h = kesh::twofile::Hash(key.data(), key.size());
      if (layout.PageFor(h) != p) { ++scan->stale; continue; }
      if (!keys_here.insert(key).second) problem(at + "key " + key + " twice");
      scan->live[key] = content;
    }
  }
}

struct Outcome {
  int kills = 0;
  int in_flight_applied = 0;
  int stale_copies = 0;  // at the last check
};

void RunTorture(int kills, Outcome *out) {
  kesh_test::TempDir dir;
  const std::string name = dir.File("torture");
  std::map<std::string, std::string> model;
  std::mt19937 rng(54321);
  for (int round = 0; round < kills; ++round) {
    std::optional<ChangeReport> pending;
    ASSERT_NO_FATAL_FAILURE(kesh_test::RunUntilKilled(
        [&](int fd) { Child(name, fd, static_cast<uint32_t>(round + 1)); },
        std::chrono::microseconds(rng() % 15000),
        [&](const ChangeReport &m) {
          if (m.op == kReplace || (m.op == kInsert && m.result)) model[KeyOf(m.key)] = ValueOf(m.key, m.seq);
          if (m.op == kDelete && m.result) model.erase(KeyOf(m.key));
        },
        &pending));

    Scan scan;
    std::vector<std::string> problems;
    CheckFiles(name, &scan, &problems);
    ASSERT_TRUE(problems.empty()) << "round " << round << ": " << problems.front();
    out->stale_copies = scan.stale;

    // The change in flight may be whole or absent; nothing else may differ.
    if (pending) {
      const std::string k = KeyOf(pending->key);
      auto before = model.find(k);
      auto after = scan.live.find(k);
      bool same = (before == model.end()) == (after == scan.live.end()) &&
                  (before == model.end() || before->second == after->second);
      if (!same) {
        ++out->in_flight_applied;
        ASSERT_TRUE(after == scan.live.end() || after->second == ValueOf(pending->key, pending->seq))
            << "round " << round << ": the change in flight left a content it never stored";
      }
      if (after == scan.live.end()) model.erase(k);
      else model[k] = after->second;
    }
    ASSERT_EQ(scan.live, model) << "round " << round;

    // The engine must see what the files hold: the walk gives each live key
    // once and fetch gives its content. O_CREAT as the next user would open:
    // a child killed early may not have made both files yet.
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0664);
    ASSERT_NE(db, nullptr) << "round " << round << ": " << std::strerror(errno);
    std::map<std::string, std::string> walked;
    for (datum k = dbm_firstkey(db); k.dptr; k = dbm_nextkey(db)) {
      std::string key(k.dptr, k.dsize);
      datum v = dbm_fetch(db, k);
      ASSERT_NE(v.dptr, nullptr) << "round " << round << ": walked key " << key << " does not fetch";
      ASSERT_TRUE(walked.emplace(key, std::string(v.dptr, v.dsize)).second)
          << "round " << round << ": walk gave " << key << " twice";
    }
    ASSERT_EQ(dbm_error(db), 0) << "round " << round;
    ASSERT_EQ(walked, model) << "round " << round;
    dbm_close(db);
    ++out->kills;
  }
}

TEST(TwofileKillTorture, EveryAcknowledgedChangeSurvives) {
  int kills = 40;
  if (const char *env = std::getenv("KESH_TORTURE_KILLS")) kills = std::atoi(env);
  Outcome out;
  RunTorture(kills, &out);
  std::printf("kills: %d, in-flight change found applied: %d, stale copies at the end: %d\n", out.kills,
              out.in_flight_applied, out.stale_copies);
}

}  // namespace
