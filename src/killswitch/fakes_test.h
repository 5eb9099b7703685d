// In-memory stand-ins for what the kill switch works with: the store slices, host inspection,
// xfrm, name look-ups, the event bus and (for the unit tests) the firewall.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "core/store.h"
#include "event/event.h"
#include "killswitch/dns_client.h"
#include "killswitch/firewall/firewall.h"
#include "netctl/netctl.h"
#include "system/system.h"

namespace killswitch::fakes {

inline base::IPAddr A(std::string_view text) { return *base::ParseAddr(text); }
inline std::vector<std::string> Texts(const std::vector<base::IPAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

// A journal of calls that several fakes write to, in the order they happened.
struct Journal {
  std::mutex mu;
  std::vector<std::pair<std::thread::id, std::string>> entries;
  void Add(std::string what) {
    std::lock_guard g(mu);
    entries.emplace_back(std::this_thread::get_id(), std::move(what));
  }
};

class Store final : public core::Settings,
                    public core::OrgSettingStore,
                    public core::GatewayStore,
                    public core::PortalVisits,
                    public core::TBStore,
                    public core::Users {
 public:
  explicit Store(base::Clock& clock) : clock_(clock) {}

  // Failures by operation name ("GetUsers", "GetPortalVisits", ...). With a count, only that
  // call (1 the first) fails.
  void Fail(const std::string& op, base::Error err, int call = 0) {
    std::lock_guard g(mu_);
    fail_[op] = {std::move(err), call};
  }

  std::vector<core::User> users;
  std::map<std::string, core::UserSettings> settings;
  std::map<std::string, core::OrgSettings> org;
  core::Gateways gateways;
  std::vector<core::PortalVisit> visits;
  core::TBServers tb;
  std::vector<std::pair<std::string, core::UserSetting>> stored_settings;

  void AlwaysOn(const std::string& user, bool on) {
    std::lock_guard g(mu_);
    settings[user].UserID = user;
    settings[user].AlwaysOnSetting.Value = on;
  }
  void ForceAlwaysOn(const std::string& user, const std::string& value) {
    std::lock_guard g(mu_);
    org[user].UserID = user;
    org[user].Settings = {core::OrgSetting{.Identifier = "force_always_on_vpn", .Value = value}};
  }
  std::vector<core::PortalVisit> Visits() {
    std::lock_guard g(mu_);
    return visits;
  }

  base::Result<std::vector<core::UserSettings>> GetSettings(const base::Context&) override { return {}; }
  base::Result<core::UserSettings> GetSettingsByUser(const base::Context&, const std::string& user) override {
    std::lock_guard g(mu_);
    if (auto e = Failure("GetSettingsByUser")) return base::Fail(*e);
    auto it = settings.find(user);
    if (it == settings.end()) return core::UserSettings{.UserID = user};
    return it->second;
  }
  base::Result<void> StoreUserSetting(const base::Context&, const std::string& user,
                                      const core::UserSetting& s) override {
    std::lock_guard g(mu_);
    if (auto e = Failure("StoreUserSetting")) return base::Fail(*e);
    stored_settings.emplace_back(user, s);
    if (auto* ac = std::get_if<core::AutoConnectSetting>(&s)) settings[user].AutoConnectSetting = *ac;
    return {};
  }
  base::Result<std::vector<core::OrgSettings>> GetOrgSettings(const base::Context&) override { return {}; }
  base::Result<core::OrgSettings> GetOrgSettingsByUser(const base::Context&, const std::string& user) override {
    std::lock_guard g(mu_);
    if (auto e = Failure("GetOrgSettingsByUser")) return base::Fail(*e);
    auto it = org.find(user);
    if (it == org.end()) return core::OrgSettings{.UserID = user};
    return it->second;
  }
  base::Result<void> StoreUserOrgSettings(const base::Context&, const core::OrgSettings&) override { return {}; }
  base::Result<std::vector<core::Gateway>> GetGateways(const base::Context&) override {
    std::lock_guard g(mu_);
    if (auto e = Failure("GetGateways")) return base::Fail(*e);
    return gateways;
  }
  base::Result<std::vector<core::Gateway>> GetGatewaysByUser(const base::Context&, const std::string&,
                                                             const std::string&, const std::string&) override {
    return {};
  }
  base::Result<void> StoreUserGateways(const base::Context&, const std::string&,
                                       const std::vector<core::Gateway>&) override {
    return {};
  }
  base::Result<core::PortalVisit> CreatePortalVisit(const base::Context&) override {
    std::lock_guard g(mu_);
    if (auto e = Failure("CreatePortalVisit")) return base::Fail(*e);
    core::PortalVisit v{.ID = visits.size() + 1, .Start = clock_.Now()};
    visits.push_back(v);
    return v;
  }
  base::Result<void> DeletePortalVisits(const base::Context&) override {
    std::lock_guard g(mu_);
    if (auto e = Failure("DeletePortalVisits")) return base::Fail(*e);
    visits.clear();
    return {};
  }
  base::Result<std::vector<core::PortalVisit>> GetPortalVisits(const base::Context&) override {
    std::lock_guard g(mu_);
    if (auto e = Failure("GetPortalVisits")) return base::Fail(*e);
    return visits;
  }
  base::Result<void> UpdatePortalVisit(const base::Context&, core::PortalVisit& visit) override {
    std::lock_guard g(mu_);
    if (auto e = Failure("UpdatePortalVisit")) return base::Fail(*e);
    for (auto& v : visits) {
      if (v.ID == visit.ID) v = visit;
    }
    return {};
  }
  base::Result<core::TBServers> GetTBServers(const base::Context&) override {
    std::lock_guard g(mu_);
    if (auto e = Failure("GetTBServers")) return base::Fail(*e);
    return tb;
  }
  base::Result<void> StoreTBServers(const base::Context&, const core::TBServers&) override { return {}; }
  base::Result<core::User> GetUserByID(const base::Context&, const std::string&) override { return {}; }
  base::Result<std::vector<core::User>> GetUsers(const base::Context&) override {
    std::lock_guard g(mu_);
    if (auto e = Failure("GetUsers")) return base::Fail(*e);
    return users;
  }
  base::Result<void> StoreUser(const base::Context&, const core::User&) override { return {}; }

 private:
  std::optional<base::Error> Failure(const std::string& op) {
    int n = ++calls_[op];
    auto it = fail_.find(op);
    if (it == fail_.end()) return std::nullopt;
    if (it->second.second != 0 && it->second.second != n) return std::nullopt;
    return it->second.first;
  }

  base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::pair<base::Error, int>> fail_;
  std::map<std::string, int> calls_;
};

class System final : public sys::Interface {
 public:
  base::Result<bool> interactive = true;
  base::Result<bool> server = false;
  base::Result<base::Duration> uptime = base::Duration(std::chrono::hours(1));
  Journal* journal = nullptr;

  base::Result<bool> HasInteractiveUser(const base::Context&) override { return interactive; }
  base::Result<bool> IsServer(const base::Context&) override { return server; }
  base::Result<base::Duration> Uptime(const base::Context&) override {
    if (journal) journal->Add("gates");
    return uptime;
  }
};

class Netctl final : public netctl::Interface {
 public:
  base::Result<void> result;
  std::atomic<int> calls{0};
  uint32_t first = 0, second = 0;

  base::Result<void> ClearIPsec() override { return {}; }
  base::Result<void> SetXfrmOutputMarks(uint32_t f, uint32_t s) override {
    ++calls;
    first = f;
    second = s;
    return result;
  }
};

// Answers from a table; records every host asked and the time its context had left.
class Resolver final : public HostResolver {
 public:
  std::map<std::string, base::Result<std::vector<base::IPAddr>>> answers;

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

class Events final : public event::Interface {
 public:
  void Emit(const event::Type& type, std::vector<event::Payload> = {}) override {
    std::lock_guard g(mu_);
    emitted_.push_back(type);
    cv_.notify_all();
  }
  event::SubscriptionPtr Subscribe(size_t, std::vector<event::Type>) override { return nullptr; }

  // Waits (a bounded time) for n emissions and answers what was emitted.
  std::vector<event::Type> WaitFor(size_t n) {
    std::unique_lock g(mu_);
    cv_.wait_for(g, std::chrono::seconds(10), [&] { return emitted_.size() >= n; });
    return emitted_;
  }
  std::vector<event::Type> Emitted() {
    std::lock_guard g(mu_);
    return emitted_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<event::Type> emitted_;
};

// Tables as plain records, with the kernel's all-or-nothing batches.
class Firewall final : public firewall::Interface {
 public:
  struct Table {
    bool ipsec = false;
    std::vector<std::string> ifaces;
    std::vector<base::IPAddr> addrs;  // the plain table's list, or the IKEv2 remote list
    std::vector<base::IPAddr> local;
    std::vector<uint16_t> ports;
    uint16_t drop_port = 0;
    uint32_t in_mark = 0, out_mark = 0;
    std::vector<std::string> replaces;
  };

  std::map<std::string, Table> Tables() {
    std::lock_guard g(mu_);
    return tables_;
  }
  std::set<std::string> Names() {
    std::lock_guard g(mu_);
    std::set<std::string> out;
    for (const auto& [name, _] : tables_) out.insert(name);
    return out;
  }
  std::vector<std::string> Ops() {
    std::lock_guard g(mu_);
    return ops_;
  }
  void ClearOps() {
    std::lock_guard g(mu_);
    ops_.clear();
  }
  void Fail(const std::string& op, base::Error err) {
    std::lock_guard g(mu_);
    fail_[op] = std::move(err);
  }
  void Put(const std::string& name, Table t) {
    std::lock_guard g(mu_);
    tables_[name] = std::move(t);
  }
  Journal* journal = nullptr;

  base::Result<void> NftBlock(std::string_view table, std::span<const std::string> ifaces,
                              std::span<const base::IPAddr> addrs, std::span<const uint16_t> ports, uint16_t drop_port,
                              const logging::Logger&, std::span<const std::string> replaces) override {
    Table t{.ifaces = {ifaces.begin(), ifaces.end()}, .addrs = {addrs.begin(), addrs.end()},
            .ports = {ports.begin(), ports.end()}, .drop_port = drop_port,
            .replaces = {replaces.begin(), replaces.end()}};
    return Build("NftBlock", table, std::move(t));
  }
  base::Result<void> NftBlockIpSecIntf(std::string_view table, std::span<const base::IPAddr> remote,
                                       std::span<const base::IPAddr> local, std::span<const uint16_t> ports,
                                       uint16_t drop_port, uint32_t in_mark, uint32_t out_mark,
                                       const logging::Logger&, std::span<const std::string> replaces) override {
    Table t{.ipsec = true, .addrs = {remote.begin(), remote.end()}, .local = {local.begin(), local.end()},
            .ports = {ports.begin(), ports.end()}, .drop_port = drop_port, .in_mark = in_mark,
            .out_mark = out_mark, .replaces = {replaces.begin(), replaces.end()}};
    return Build("NftBlockIpSecIntf", table, std::move(t));
  }
  base::Result<void> NftDeleteTable(std::string_view table) override { return Delete("NftDeleteTable", table); }
  base::Result<bool> NftHasTable(std::string_view table) override {
    Note("NftHasTable", table);
    std::this_thread::yield();
    std::lock_guard g(mu_);
    if (auto it = fail_.find("NftHasTable"); it != fail_.end()) return base::Fail(it->second);
    return tables_.contains(std::string(table));
  }
  base::Result<void> NftUnblockIntf(std::string_view table) override { return Delete("NftUnblockIntf", table); }
  base::Result<void> NftUnblockIpSecIntf(std::string_view table) override {
    return Delete("NftUnblockIpSecIntf", table);
  }

 private:
  void Note(const std::string& op, std::string_view table) {
    {
      std::lock_guard g(mu_);
      ops_.push_back(op + " " + std::string(table));
    }
    if (journal) journal->Add(op);
  }
  base::Result<void> Build(const std::string& op, std::string_view table, Table t) {
    Note(op, table);
    std::this_thread::yield();
    std::lock_guard g(mu_);
    if (auto it = fail_.find(op); it != fail_.end()) return base::Fail(it->second);
    for (const auto& r : t.replaces) tables_.erase(r);
    if (tables_.contains(std::string(table))) return base::Fail(base::NewError("file exists"));
    tables_[std::string(table)] = std::move(t);
    return {};
  }
  base::Result<void> Delete(const std::string& op, std::string_view table) {
    Note(op, table);
    std::this_thread::yield();
    std::lock_guard g(mu_);
    if (auto it = fail_.find(op); it != fail_.end()) return base::Fail(it->second);
    if (tables_.erase(std::string(table)) == 0) return base::Fail(base::NewError("no such file or directory"));
    return {};
  }

  std::mutex mu_;
  std::map<std::string, Table> tables_;
  std::vector<std::string> ops_;
  std::map<std::string, base::Error> fail_;
};

}  // namespace killswitch::fakes
