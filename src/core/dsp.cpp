/*
 * Compares posture rules by reducing them to keys: SameRules collects the keys of one list and
 * looks up those of the other, and DSPProfile::Equal combines the three list comparisons with the
 * user.
 */
#include "core/dsp.h"

#include <set>
#include <utility>

namespace core {

namespace {

// Set comparison with a length check over a key per rule.
template <typename List, typename KeyOf>
bool SameRules(const List& a, const List& b, KeyOf key_of) {
  if (a.size() != b.size()) return false;
  std::set<decltype(key_of(a.front()))> keys;
  for (const auto& e : a) keys.insert(key_of(e));
  for (const auto& e : b) {
    if (!keys.contains(key_of(e))) return false;
  }
  return true;
}

}  // namespace

bool Equal(const DSPStringCriteria& a, const DSPStringCriteria& b) {
  return SameRules(a, b, [](const DSPStringCriterion& c) {
    // A missing and an empty criterion both give "proc;;false;" for a false rule named proc.
    return c.Identifier + ";" + c.Criteria.value_or("") + ";" + (c.Value ? "true" : "false") + ";";
  });
}

bool Equal(const DSPVersionCriteria& a, const DSPVersionCriteria& b) {
  return SameRules(a, b, [](const DSPVersionCriterion& c) { return c.Identifier + ";" + c.Value.MajorMinorPatch(); });
}

bool Equal(const DSPBoolCriteria& a, const DSPBoolCriteria& b) {
  return SameRules(a, b, [](const DSPBoolCriterion& c) { return std::make_pair(c.Identifier, c.Value); });
}

bool DSPProfile::Equal(const DSPProfile& other) const {
  // The core:: prefix is needed because the member Equal hides the free functions of that name.
  return UserID == other.UserID && core::Equal(StringCriteria, other.StringCriteria) &&
         core::Equal(VersionCriteria, other.VersionCriteria) && core::Equal(BoolCriteria, other.BoolCriteria);
}

}  // namespace core
