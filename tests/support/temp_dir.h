// A fresh directory for one test, removed with everything in it afterwards.
#ifndef KESH_TESTS_SUPPORT_TEMP_DIR_H
#define KESH_TESTS_SUPPORT_TEMP_DIR_H

#include <string>

namespace kesh_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace kesh_test

#endif  // KESH_TESTS_SUPPORT_TEMP_DIR_H
