/*
 * Holds, for each key, an ordered set of possible contents and judges what a database really holds
 * against it. The first change of a key starts its set with absence alone; an acknowledgement then
 * replaces the set, and an uncertain outcome widens it. The const queries look keys up without
 * adding them, and the tests for absence rely on nullopt sorting first.
 */
#include "faults/seam/record_model.h"

namespace kesh_test::faults {

namespace {

std::string Show(const RecordModel::Content &c) {
  if (!c) return "absent";
  std::string s = *c;
  // A content of 30 bytes shows its first 24 and then "...(30 bytes)", the size coming from the
  // uncut original.
  if (s.size() > 24) s = s.substr(0, 24) + "...(" + std::to_string(c->size()) + " bytes)";
  return "\"" + s + "\"";
}

// nullopt orders before every content.
bool MayBeAbsent(const std::set<RecordModel::Content> &possible) {
  return !possible.empty() && !possible.begin()->has_value();
}

}  // namespace

std::set<RecordModel::Content> &RecordModel::At(const std::string &key) {
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    it = keys_.emplace(key, std::set<Content>()).first;
    it->second.emplace();  // absent until changed
  }
  return it->second;
}

void RecordModel::Acknowledged(const std::string &key, const Content &content) {
  At(key) = {content};
}

void RecordModel::Uncertain(const std::string &key, const Content &content) {
  // A failed delete of a new key leaves the set at absence alone, so the key stays certainly
  // absent; a failed write makes two elements, and neither certainty holds.
  At(key).insert(content);
}

bool RecordModel::CertainlyPresent(const std::string &key) const {
  auto it = keys_.find(key);
  return it != keys_.end() && !MayBeAbsent(it->second);
}

bool RecordModel::CertainlyAbsent(const std::string &key) const {
  auto it = keys_.find(key);
  return it == keys_.end() || (it->second.size() == 1 && MayBeAbsent(it->second));
}

bool RecordModel::MayBeEmpty() const {
  for (const auto &[key, possible] : keys_)
    if (!MayBeAbsent(possible)) return false;
  return true;
}

std::vector<std::string> RecordModel::Keys() const {
  std::vector<std::string> out;
  for (const auto &[key, possible] : keys_) out.push_back(key);
  return out;
}

bool RecordModel::Matches(const std::map<std::string, std::string> &found,
                          std::vector<std::string> *problems) const {
  bool ok = true;
  auto judge = [&](const std::string &key, const Content &held) {
    auto it = keys_.find(key);
    const bool allowed = it == keys_.end() ? !held.has_value()
                                           : held.has_value() ? it->second.find(held) != it->second.end()
                                                              : MayBeAbsent(it->second);
    if (allowed) return;
    ok = false;
    std::string may;
    if (it == keys_.end()) {
      may = "absent";
    } else {
      for (const Content &c : it->second) may += (may.empty() ? "" : " or ") + Show(c);
    }
    problems->push_back("key " + key + " holds " + Show(held) + ", may hold " + may);
  };
  for (const auto &[key, content] : found) judge(key, content);
  // The first pass cannot notice a key that was lost, so each known key missing from found is
  // judged as absent here.
  for (const auto &[key, possible] : keys_)
    if (found.count(key) == 0) judge(key, std::nullopt);
  return ok;
}

}  // namespace kesh_test::faults
