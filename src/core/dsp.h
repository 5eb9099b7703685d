// Device security posture rules of a user, as the backend sends them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "core/types.h"
#include "core/version.h"

namespace core {

// A rule on a text property, for example a file that must exist.
struct DSPStringCriterion {
  std::string Identifier;
  std::optional<std::string> Criteria;
  bool Value = false;
};

// A rule on a version, for example the operating system's.
struct DSPVersionCriterion {
  std::string Identifier;
  Version Value;
};

// A rule on a yes-or-no property.
struct DSPBoolCriterion {
  std::string Identifier;
  bool Value = false;
};

using DSPStringCriteria = std::vector<DSPStringCriterion>;
using DSPVersionCriteria = std::vector<DSPVersionCriterion>;
using DSPBoolCriteria = std::vector<DSPBoolCriterion>;

// Criteria lists compare as sets with a length check: equal lengths, and every rule of b matches
// some rule of a. A missing text criterion matches an empty one; a version rule compares only its
// numbers. Repeated rules are not counted, so a list with repeats may compare unequal one way only.
bool Equal(const DSPStringCriteria& a, const DSPStringCriteria& b);
bool Equal(const DSPVersionCriteria& a, const DSPVersionCriteria& b);
bool Equal(const DSPBoolCriteria& a, const DSPBoolCriteria& b);

struct DSPProfile {
  std::string UserID;
  DSPStringCriteria StringCriteria;
  DSPVersionCriteria VersionCriteria;
  DSPBoolCriteria BoolCriteria;
  base::Time ExpiresAt;

  base::Time Expires() const { return ExpiresAt; }
  // Same user and same rules; the cache lifetime plays no part.
  bool Equal(const DSPProfile& other) const;
};

}  // namespace core
