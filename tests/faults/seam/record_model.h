// What a database may hold after a workload whose changes were acknowledged,
// refused, failed or cut short: for each key the set of contents it may
// have (absent included). An acknowledged change leaves one; a change that
// failed or was in flight adds its outcome to what was possible before (it
// is whole or absent); a change refused before it started leaves the set as
// it was.
#ifndef KESH_TESTS_FAULTS_SEAM_RECORD_MODEL_H
#define KESH_TESTS_FAULTS_SEAM_RECORD_MODEL_H

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kesh_test::faults {

class RecordModel {
 public:
  using Content = std::optional<std::string>;  // nullopt: absent

  // The change of key to content (nullopt: a delete) was acknowledged.
  void Acknowledged(const std::string &key, const Content &content);
  // It failed or was cut short: it may be whole or absent.
  void Uncertain(const std::string &key, const Content &content);
  // Forget every key: the database was emptied and the emptying acknowledged.
  void Clear() { keys_.clear(); }

  bool CertainlyPresent(const std::string &key) const;
  bool CertainlyAbsent(const std::string &key) const;

  // Compares what a database holds with what it may hold; appends one line
  // per key that differs to *problems and returns whether none did.
  bool Matches(const std::map<std::string, std::string> &found, std::vector<std::string> *problems) const;

  // Whether the database may hold nothing at all.
  bool MayBeEmpty() const;
  // Every key a change has named.
  std::vector<std::string> Keys() const;

 private:
  std::set<Content> &At(const std::string &key);
  std::map<std::string, std::set<Content>> keys_;  // a key not here is absent
};

}  // namespace kesh_test::faults

#endif  // KESH_TESTS_FAULTS_SEAM_RECORD_MODEL_H
