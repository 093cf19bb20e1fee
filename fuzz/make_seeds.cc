// Writes the seed corpora (fuzz/corpus/<harness>/) from databases made by
// the library itself, so that they can be made again after a change of
// either file format:  build-fuzz/fuzz/make_seeds fuzz/corpus
// Each seed is laid out as its harness reads its input (see the comment at
// the top of each *_fuzz.cc); the operation bytes are a fixed pseudo-random
// series. Beside the sound native files go damaged copies of one of them
// (a row's hash, two rows naming one record, a bin naming a bucket, an
// extent word), so that every run starts from files the open or a later
// call must refuse, as the faults found so far were.
#include <fcntl.h>
#include <kesh/kesh.h>
#include <kesh/ndbm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "native/bucket.h"
#include "native/directory.h"
#include "native/header.h"

std::string ReadFile(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void Write(const std::string &p, const std::string &b) {
  std::ofstream f(p, std::ios::binary);
  f << b;
}
datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), (int)s.size()}; }
std::string Ops(int n, unsigned seed) {
  std::string o;
  for (int i = 0; i < n; ++i) {
    seed = seed * 1103515245 + 12345;
    o += char(seed >> 16);
  }
  return o;
}

uint32_t U32At(const std::string &b, uint64_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
void PutU32At(std::string *b, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<char>(v >> (8 * i));
}

// Damaged copies of a closed native file (its journal holds no record, so
// nothing mends them at open), by name. Offsets are docs/format.md's.
std::vector<std::pair<std::string, std::string>> Damaged(const std::string &img) {
  using namespace kesh::native;
  std::vector<std::pair<std::string, std::string>> out;
  const uint64_t unit = uint64_t{1} << U32At(img, kOffUnitShift);
  const uint64_t dir = unit * U32At(img, kOffDir) + 4;
  const uint64_t bucket = unit * U32At(img, dir);
  std::vector<uint64_t> rows;
  for (uint32_t i = 0; i < U32At(img, kOffBucketElems); ++i)
    if (U32At(img, bucket + RowOffset(i)) != kEmptyHash) rows.push_back(bucket + RowOffset(i));
  if (rows.size() >= 2) {
    std::string b = img;
    PutU32At(&b, rows[0], U32At(img, rows[0]) ^ 0x100);
    out.emplace_back("row-hash", b);
    b = img;
    PutU32At(&b, rows[1] + 4, U32At(img, rows[0] + 4));
    out.emplace_back("two-rows-one-record", b);
    b = img;
    const uint64_t record = unit * U32At(img, rows[0] + 4);
    PutU32At(&b, record, U32At(img, record) & ~0xFu);
    out.emplace_back("extent-word", b);
  }
  for (uint32_t k = 1; k < kBins; ++k) {
    if (U32At(img, kOffBinHeads + 4 * k) == 0) continue;
    std::string b = img;
    PutU32At(&b, kOffBinHeads + 4 * k, U32At(img, dir));
    out.emplace_back("bin-names-a-bucket", b);
    break;
  }
  return out;
}

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  std::string out = argv[1];
  char scratch[] = "/tmp/kesh-seeds-XXXXXX";
  if (mkdtemp(scratch) == nullptr) return 1;
  std::string tmp = scratch;
  mkdir(tmp.c_str(), 0700);
  mkdir((out + "/native_file").c_str(), 0755);
  mkdir((out + "/twofile").c_str(), 0755);
  mkdir((out + "/program_loop").c_str(), 0755);
  struct NSeed {
    const char *name;
    int block;
    int records;
    int value;
    bool del;
    bool reorg;
  };
  NSeed ns[] = {{"empty-512", 512, 0, 0, false, false},       {"small-512", 512, 12, 10, false, false},
                {"split-512", 512, 60, 30, true, false},      {"long-values-512", 512, 6, 1500, true, false},
                {"reorganized-512", 512, 40, 20, true, true}, {"small-1024", 1024, 20, 40, true, false}};
  int idx = 0;
  for (auto &s : ns) {
    std::string p = tmp + "/n.kesh";
    unlink(p.c_str());
    kesh_db db = kesh_open(p.c_str(), s.block, KESH_OPEN_NEW, 0600, nullptr);
    for (int i = 0; i < s.records; ++i)
      kesh_store(db, D("key" + std::to_string(i)), D(std::string(s.value + i % 7, 'a' + i % 26)),
                 KESH_STORE_REPLACE);
    if (s.del)
      for (int i = 0; i < s.records; i += 3) kesh_delete(db, D("key" + std::to_string(i)));
    if (s.reorg) kesh_reorganize(db);
    kesh_close(db);
    std::string img = ReadFile(p), ops = Ops(40, ++idx);
    Write(out + "/native_file/" + s.name, std::string(1, char(ops.size())) + img + ops);
    if (std::string(s.name) == "split-512")
      for (const auto &[what, bad] : Damaged(img))
        Write(out + "/native_file/split-512-" + what, std::string(1, char(ops.size())) + bad + ops);
  }
  struct TSeed {
    const char *name;
    int records;
    int value;
    bool del;
  };
  TSeed ts[] = {
      {"empty", 0, 0, false}, {"one-page", 10, 20, false}, {"split", 60, 60, true}, {"deep", 40, 400, true}};
  for (auto &s : ts) {
    std::string p = tmp + "/t";
    DBM *db = dbm_open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    for (int i = 0; i < s.records; ++i)
      dbm_store(db, D("key" + std::to_string(i)), D(std::string(s.value + i % 7, 'a' + i % 26)), DBM_REPLACE);
    if (s.del)
      for (int i = 0; i < s.records; i += 3) dbm_delete(db, D("key" + std::to_string(i)));
    dbm_close(db);
    std::string dir = ReadFile(p + ".dir"), pag = ReadFile(p + ".pag"), ops = Ops(40, ++idx);
    std::string seed(1, char(ops.size()));
    seed += char(dir.size() & 255);
    seed += char(dir.size() >> 8);
    Write(out + "/twofile/" + s.name, seed + dir + pag + ops);
  }
  struct PSeed {
    const char *name;
    int prog;
    int opts;
    const char *input;
  };
  PSeed ps[] = {
      {"keshprobe-records", 0, 0,
       "c\ns\nnew\nvalue\nf\nnew\nf\nkey3\n1\n2\n2\nd\nkey4\nd\nkey4\nn\nkey5\nc\nq\n"},
      {"keshprobe-views", 0, 0, "A\nB\nC\nD\nF\nH\nK\nkey1\n?\nV\nr\nc\n"},
      {"keshprobe-reader", 0, 1, "s\nk\nv\nd\nkey1\nr\nf\nkey2\n1\n2\nq\n"},
      {"keshprobe-new-512", 0, 4, "s\na\nb\ns\nc\nd\n1\n2\n2\nA\nB\nC\nr\n"},
      {"keshprobe-cache-1", 0, 5, "s\nx\ny\nF\nf\nx\nd\nx\nF\n"},
      {"keshprobe-bucket", 0, 0, "B\n0\nB\n-1\nB\n99999\nH\n"},
      {"handleprobe-records", 1, 0, "c\ns\nk\nv\nf\nk\n1\n2\n2\nd\nk\nd\nk\n?\nq\n"},
      {"classicprobe-records", 2, 0, "c\ns\nk\nv\nf\nk\n1\n2\n2\nd\nkey1\nd\nkey1\n?\nq\n"},
      {"long-lines", 1, 0,
       "s\nkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
       "kkkk\nvvvv\nf"},
  };
  for (auto &s : ps) {
    std::string seed;
    seed += char(s.prog);
    seed += char(s.opts);
    seed += s.input;
    Write(out + "/program_loop/" + s.name, seed);
  }
  // Lines at the limits: a 511-byte key, a 1007-byte content, NUL bytes.
  std::string big = std::string(1, 0) + std::string(1, 0) + "s\n" + std::string(600, 'k') + "\n" +
                    std::string(1200, 'v') + "\nf\n" + std::string(600, 'k') + "\n";
  Write(out + "/program_loop/keshprobe-over-long", big);
  const char raw[] = "\x02\x00s\nk\0ey\nv\0al\nf\nk\n\0\n\xff\nn\nk\n";
  std::string nul(raw, sizeof raw - 1);
  Write(out + "/program_loop/classicprobe-nul-bytes", nul);
  for (const char *f : {"n.kesh", "t.pag", "t.dir"}) unlink((tmp + "/" + f).c_str());
  rmdir(tmp.c_str());
  return 0;
}
