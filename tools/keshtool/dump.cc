// keshtool dump FILE and keshtool dump --twofile NAME: every record as a
// dump (dump_format.h) on standard output. A walk stopped by damage or a
// failed read leaves the dump without its end line, so that load refuses
// it, and exits 1.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <kesh/ndbm.h>

#include "commands.h"
#include "dump_format.h"
#include "messages.h"
#include "native_file.h"
#include "output.h"
#include "progress.h"

namespace keshtool {

namespace {

// Calls fn with every record of db, in the order of a walk, until fn
// answers false. A walk stopped by damage or a failed read answers its
// Status, with *where naming the damage when it was located (empty
// otherwise).
using RecordFn = std::function<bool(std::string_view key, std::string_view content)>;
kesh::Status ForEachRecord(const NativeFile &db, const RecordFn &fn, std::string *where) {
  kesh::Status st = kesh::examine::ForEachRecord(db, fn);
  if (!st.ok()) *where = Where(kesh::examine::Damage(db));
  return st;
}

// Ends a whole dump with its count line (none when standard output has
// failed already: the dump is not whole); 1 when standard output refused
// it.
int EndDump(Output *output, DumpWriter *out, uint64_t records) {
  if (output->failed() || !out->End(records)) {
    ComplainOutputFailed(output->error());
    return kExitFailed;
  }
  return kExitDone;
}

void ComplainDumpStopped(const std::string &file, uint64_t records, const std::string &why) {
  Complain(file, "dump stopped after %llu records: %s", static_cast<unsigned long long>(records),
           why.c_str());
}

}  // namespace

int DumpNative(const std::string &file) {
  bool damaged = false;
  std::unique_ptr<NativeFile> db = OpenNativeOrSay(file, &damaged);
  if (!db) return damaged ? kExitFailed : kExitUnusable;
  Output output;
  DumpWriter out(&output);
  Progress progress("dump");
  out.Header();
  uint64_t records = 0;
  const uint64_t total = RecordCount(*db);  // for the percentage only
  std::string where;
  kesh::Status st = ForEachRecord(*db, [&](std::string_view key, std::string_view content) {
    out.Record(key.data(), key.size(), content.data(), content.size());
    ++records;
    progress.Tick(records, records, total);
    return !output.failed();  // the rest could not be written either
  }, &where);
  progress.Finish();
  if (!st.ok()) {
    out.Finish();
    ComplainDumpStopped(file, records, where.empty() ? Explain(st) : where);
    return kExitFailed;
  }
  return EndDump(&output, &out, records);
}

int DumpTwoFile(const std::string &name) {
  DBM *db = dbm_open(name.c_str(), O_RDONLY, 0);
  if (db == nullptr) {
    Complain(name, "not opened as a two-file database (%s.pag and %s.dir): %s", name.c_str(),
             name.c_str(), std::strerror(errno));
    return kExitUnusable;
  }
  Output output;
  DumpWriter out(&output);
  Progress progress("dump");
  out.Header();
  uint64_t records = 0;
  bool lost = false;
  for (datum key = dbm_firstkey(db); key.dptr != nullptr && !output.failed();
       key = dbm_nextkey(db)) {
    datum content = dbm_fetch(db, key);
    if (content.dptr == nullptr) {
      lost = true;
      break;
    }
    out.Record(key.dptr, static_cast<size_t>(key.dsize), content.dptr,
               static_cast<size_t>(content.dsize));
    progress.Tick(++records);
  }
  progress.Finish();
  int err = errno;
  if (lost || dbm_error(db) != 0) {
    out.Finish();
    ComplainDumpStopped(name, records,
                        lost ? "a key it holds has no record (the database is damaged)"
                             : std::strerror(err));
    dbm_close(db);
    return kExitFailed;
  }
  dbm_close(db);
  return EndDump(&output, &out, records);
}

}  // namespace keshtool
