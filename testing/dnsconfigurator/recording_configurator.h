// A DNS configurator for tests of the drivers: it records each call as one line and answers as
// the test tells it; install it with dns::SetGlobalConfigurator.
//   "set '<name>' <index> <server> <server>... [remember]"   "reset '<name>' <index>"
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "dns/dns.h"

namespace testing::dnsconfigurator {

class RecordingConfigurator : public dns::Configurator {
 public:
  explicit RecordingConfigurator(dns::Mechanism m) : m_(m) {}

  dns::Mechanism Mechanism() const override { return m_; }
  base::Result<> Reset(const dns::NetIface& iface) override {
    Add(fmt::format("reset '{}' {}", iface.Name, iface.Index));
    return {};
  }
  base::Result<> SetDNS(const dns::NetIface& iface, const std::vector<dns::IP>& servers, bool remember) override {
    std::string s = fmt::format("set '{}' {}", iface.Name, iface.Index);
    for (const auto& ip : servers) s += " " + ip.String();
    Add(s + (remember ? " remember" : ""));
    std::lock_guard lk(mu_);
    if (set_error_) return base::Fail(set_error_);
    return {};
  }

  // Every later SetDNS fails with err (after being recorded).
  void FailSetDNS(base::Error err) {
    std::lock_guard lk(mu_);
    set_error_ = std::move(err);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  void Add(std::string s) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
  }

  const dns::Mechanism m_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  base::Error set_error_;
};

}  // namespace testing::dnsconfigurator
