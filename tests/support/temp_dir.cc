/*
 * Has mkdtemp create a uniquely named directory, whose tree the destructor deletes.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace kesh_test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kesh-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so tmpl then holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Passing ec keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kesh_test
