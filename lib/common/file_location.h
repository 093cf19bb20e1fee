// FileLocation: where an open file lives, taken when it was opened: the
// directory that holds it, kept open, and its name in that directory.
//
// A replace of the file by rename(2) goes through them, so it reaches the
// directory entry the file was opened under whatever became of the
// process's working directory since, and it checks first that the entry
// still names the open file (same device and inode): a file renamed, or
// replaced by another, since it was opened is never written over. The check
// comes right before the rename; a rename by another process in the few
// instructions between them is not caught (rename(2) has no condition).
//
// Invariant: once Find has run, either status_ is ok, dir_ is open for
// reading (so that it can be flushed) and name_ is a single path component,
// or status_ says why a replace must be refused.
#ifndef KESH_COMMON_FILE_LOCATION_H
#define KESH_COMMON_FILE_LOCATION_H

#include <string>

#include "common/file.h"
#include "common/status.h"

namespace kesh {

class FileLocation {
 public:
  // Resolves path, relative to the working directory of now, with symbolic
  // links followed (the file they lead to is the one replaced, and a link
  // stays a link), and opens its directory. Never fails: what went wrong is
  // kept for Check to report, since it refuses only a replace, not the open.
  void Find(const std::string &path);

  // Ok when the name still refers to `file` and the directory can be
  // flushed; else KESH_ERR_MOVED, or why the place could not be found.
  Status Check(const File &file) const;

  // A new file in the directory with the given mode: unnamed where the
  // filesystem allows (O_TMPFILE, *temp_name left empty), else under a
  // fresh hidden name, put in *temp_name, which the caller hands to Replace
  // or Remove.
  Status CreateTemporary(int mode, File *out, std::string *temp_name) const;
  // Gives temp a name beside the file (unless it has one), checks again
  // that the file's name still refers to `current`, and renames temp over
  // it. *temp_name is empty afterwards: taken by the rename, or removed.
  Status Replace(const File &temp, std::string *temp_name, const File &current) const;
  // Removes a temporary name left by CreateTemporary; empty: nothing.
  void Remove(const std::string &temp_name) const;

  // Opens the file the name leads to now (read-only, without blocking,
  // regular files only), through the directory found by Find: a reader
  // following a reorganize that renamed a new file over the old one.
  Status OpenNamed(File *out) const;

  // fsync of the directory: makes a rename in it durable.
  Status SyncDirectory();

 private:
  File dir_;
  std::string name_;
  Status status_ = Status(KESH_ERR_INTERNAL);  // Find has not run
};

}  // namespace kesh

#endif  // KESH_COMMON_FILE_LOCATION_H
