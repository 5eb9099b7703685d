// firewall::Interface keeping tables as plain records, with the kernel's all-or-nothing batches:
// a batch that fails changes nothing, creating a table that exists fails with "file exists" and
// deleting a missing one with "no such file or directory".
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "killswitch/firewall/firewall.h"
#include "log/logger.h"
#include "testing/journal/journal.h"

namespace testing::fakefirewall {

// Each block call copies its arguments into a Table and goes through Build; each unblock or delete
// call goes through Delete. Both first record the call, then look for an injected failure, and
// only then touch tables_. mu_ guards the tables, the call record and the failures, so a test may
// inspect them while other threads call in.
class Firewall final : public killswitch::firewall::Interface {
 public:
  // What one block call asked for. NftBlock leaves ipsec, local and the marks at their defaults;
  // NftBlockIpSecIntf leaves ifaces empty.
  struct Table {
    bool ipsec = false;
    std::vector<std::string> ifaces;
    std::vector<base::IPAddr> addrs;  // the plain table's list, or the IKEv2 remote list
    std::vector<base::IPAddr> local;
    std::vector<base::IPAddr> tunnel;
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
  // One entry per interface call, the method's name and the table's, failed calls included.
  std::vector<std::string> Ops() {
    std::lock_guard g(mu_);
    return ops_;
  }
  void ClearOps() {
    std::lock_guard g(mu_);
    ops_.clear();
  }
  // The op is the interface method's name. The failure holds for every later call of it; a second
  // Fail for the same op replaces the error.
  void Fail(const std::string& op, base::Error err) {
    std::lock_guard g(mu_);
    fail_[op] = std::move(err);
  }
  // Plants a table directly: no entry in ops_, no injected failure, and a table of that name is
  // overwritten rather than refused.
  void Put(const std::string& name, Table t) {
    std::lock_guard g(mu_);
    tables_[name] = std::move(t);
  }
  // Optional and not owned. Note reads it without the lock, so set it before other threads call
  // in.
  journal::Journal* journal = nullptr;

  base::Result<void> NftBlock(std::string_view table, std::span<const std::string> ifaces,
                              std::span<const base::IPAddr> addrs, std::span<const base::IPAddr> tunnel,
                              std::span<const uint16_t> ports, uint16_t drop_port, const logging::Logger&,
                              std::span<const std::string> replaces) override {
    Table t{.ifaces = {ifaces.begin(), ifaces.end()},
            .addrs = {addrs.begin(), addrs.end()},
            .tunnel = {tunnel.begin(), tunnel.end()},
            .ports = {ports.begin(), ports.end()},
            .drop_port = drop_port,
            .replaces = {replaces.begin(), replaces.end()}};
    return Build("NftBlock", table, std::move(t));
  }
  base::Result<void> NftBlockIpSecIntf(std::string_view table, std::span<const base::IPAddr> remote,
                                       std::span<const base::IPAddr> local, std::span<const base::IPAddr> tunnel,
                                       std::span<const uint16_t> ports, uint16_t drop_port, uint32_t in_mark,
                                       uint32_t out_mark, const logging::Logger&,
                                       std::span<const std::string> replaces) override {
    Table t{.ipsec = true,
            .addrs = {remote.begin(), remote.end()},
            .local = {local.begin(), local.end()},
            .tunnel = {tunnel.begin(), tunnel.end()},
            .ports = {ports.begin(), ports.end()},
            .drop_port = drop_port,
            .in_mark = in_mark,
            .out_mark = out_mark,
            .replaces = {replaces.begin(), replaces.end()}};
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
  // mu_ is released before the journal is called, so the journal's code doesn't run under it. The
  // journal gets the method's name without the table.
  void Note(const std::string& op, std::string_view table) {
    {
      std::lock_guard g(mu_);
      ops_.push_back(op + " " + std::string(table));
    }
    if (journal) journal->Add(op);
  }
  base::Result<void> Build(const std::string& op, std::string_view table, Table t) {
    Note(op, table);
    // With mu_ free here, another thread can run between the record of a call and its effect, so
    // the order of ops_ need not be the order in which tables changed.
    std::this_thread::yield();
    std::lock_guard g(mu_);
    if (auto it = fail_.find(op); it != fail_.end()) return base::Fail(it->second);
    // Erased before the existence check, so a table that lists itself in replaces is rebuilt: with
    // b present, building b fails, but building b with replaces {b} succeeds. Names not present
    // are skipped.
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
    // erase counts what it removed, so 0 means the table was missing.
    if (tables_.erase(std::string(table)) == 0) return base::Fail(base::NewError("no such file or directory"));
    return {};
  }

  std::mutex mu_;
  std::map<std::string, Table> tables_;
  std::vector<std::string> ops_;
  std::map<std::string, base::Error> fail_;
};

}  // namespace testing::fakefirewall
