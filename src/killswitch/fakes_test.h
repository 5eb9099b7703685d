// In-memory stand-ins for what the kill switch works with. The shared fakes of the store
// slices, host inspection, xfrm, the event bus and the firewall live under testing/; name
// look-ups go through the kill switch's own HostResolver, whose fake is here.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "killswitch/dns_client.h"
#include "testing/fakeevents/events.h"
#include "testing/fakefirewall/firewall.h"
#include "testing/fakenetctl/netctl.h"
#include "testing/fakestore/store.h"
#include "testing/fakesystem/system.h"
#include "testing/journal/journal.h"

namespace killswitch::fakes {

using Journal = ::testing::journal::Journal;
using Store = ::testing::fakestore::Store;
using System = ::testing::fakesystem::System;
using Netctl = ::testing::fakenetctl::Netctl;
using Events = ::testing::fakeevents::Events;
using Firewall = ::testing::fakefirewall::Firewall;

inline base::IPAddr A(std::string_view text) { return *base::ParseAddr(text); }
inline std::vector<std::string> Texts(const std::vector<base::IPAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

// Answers from a table; records every host asked and the time its context had left.
class Resolver final : public HostResolver {
 public:
  std::map<std::string, base::Result<std::vector<base::IPAddr>>> answers;
  // Runs at every look-up, before the answer, outside the fake's lock. Set it between calls.
  std::function<void(std::string_view host)> on_lookup;

  struct Asked {
    std::string host;
    std::optional<base::Duration> left;
  };
  std::vector<Asked> Asked() {
    std::lock_guard g(mu_);
    return asked_;
  }
  void Clear() {
    std::lock_guard g(mu_);
    asked_.clear();
  }

  base::Result<std::vector<base::IPAddr>> LookupHost(const base::Context& ctx, std::string_view host) override {
    if (on_lookup) on_lookup(host);
    std::lock_guard g(mu_);
    std::optional<base::Duration> left;
    if (auto d = ctx.Deadline()) left = *d - std::chrono::steady_clock::now();
    asked_.push_back({std::string(host), left});
    auto it = answers.find(std::string(host));
    if (it == answers.end()) return base::Fail(base::NewError("no such host"));
    return it->second;
  }

 private:
  std::mutex mu_;
  std::vector<struct Asked> asked_;
};

}  // namespace killswitch::fakes
