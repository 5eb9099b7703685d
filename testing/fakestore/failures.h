// Injected failures shared by the store fakes: a fake that derives from Failures (virtually, so a
// fake holding several interfaces has one table and one lock) asks Failure(op) on every call.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace testing::fakestore {

class Failures {
 public:
  // Failures by operation name ("GetUsers", "GetPortalVisits", ...). With a count, only that
  // call (1 the first) fails.
  void Fail(const std::string& op, base::Error err, int call = 0) {
    std::lock_guard g(mu_);
    fail_[op] = {std::move(err), call};
  }

 protected:
  // Counts the call; the error to return, if this call is to fail. Called with mu_ held.
  std::optional<base::Error> Failure(const std::string& op) {
    int n = ++calls_[op];
    auto it = fail_.find(op);
    if (it == fail_.end()) return std::nullopt;
    if (it->second.second != 0 && it->second.second != n) return std::nullopt;
    return it->second.first;
  }

  std::mutex mu_;

 private:
  std::map<std::string, std::pair<base::Error, int>> fail_;
  std::map<std::string, int> calls_;
};

}  // namespace testing::fakestore
