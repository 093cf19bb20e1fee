// A native file opened read-only for inspection: by check, stat and dump,
// and by load to see whether the target it may replace holds records.
//
// keshtool reaches below the public interface only through the library's
// examination module (native/examine.h), from native_file.cc,
// format_limits.cc, check.cc, stat.cc and dump.cc; the build checks that no
// other internal header is included. (messages.h sees the library's Status
// and DamageRecord, which the inspection answers, to say what they mean.)
#ifndef KESH_TOOLS_KESHTOOL_NATIVE_FILE_H
#define KESH_TOOLS_KESHTOOL_NATIVE_FILE_H

#include <cstdint>
#include <memory>
#include <string>

#include "common/status.h"
#include "native/examine.h"

namespace keshtool {

using NativeFile = kesh::examine::Examiner;

// Opens FILE read-only (a shared lock; a journal is replayed into a
// private copy, so the file is never written). When the open is refused as
// damaged, *where holds the first finding with its place, if it was
// located.
kesh::Status OpenNativeFile(const std::string &file, std::unique_ptr<NativeFile> *out,
                            kesh::DamageRecord *where);

// OpenNativeFile that says why it failed: null then, with *damaged telling
// whether the refusal was damage (exit 1) rather than an open error
// (exit 2).
std::unique_ptr<NativeFile> OpenNativeOrSay(const std::string &file, bool *damaged);

// The record count that the file's header holds.
uint64_t RecordCount(const NativeFile &db);

}  // namespace keshtool

#endif  // KESH_TOOLS_KESHTOOL_NATIVE_FILE_H
