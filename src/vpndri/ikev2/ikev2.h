// The IKEv2 driver ("ikev2_ipsec"): runs charon as a child process and steers it over VICI.
// Charon negotiates and installs the security associations; the driver sets DNS, lowers the
// physical interface's MTU while connected and turns charon's events into driver events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/process.h"
#include "dns/dns.h"
#include "log/logger.h"
#include "netctl/netctl.h"
#include "vpndri/ikev2/vici/vici.h"
#include "vpndri/vpndri.h"

namespace vpndri::ikev2 {

// The name of the IKE connection and its one child SA; the daemon's start-up replaces it with
// the configured "connectionName" when that is not empty.
void SetConnectionName(std::string name);
std::string ConnectionName();

// The routing table, and the priority of its policy rule, that skyfarrow-charon gives charon for
// its routes: emptying it never takes the host's IPsec routes.
inline constexpr uint32_t kCharonTable = netctl::kOwnRoutingTable;
// The reqid of the connection's child SA, by which the driver and the kill switch find the
// connection's xfrm states and policies.
inline constexpr uint32_t kReqid = netctl::kOwnReqid;
// Under the run directory: the record of the running charon (the skyfarrow-charon process).
inline constexpr const char* kProcessRecordName = "skyfarrow-charon.pid";

// What the driver touches on the host; the defaults are the real ones.
struct Options {
  std::string run_dir = "/run/skyfarrow/.ikev2";
  std::string program = "/usr/libexec/skyfarrow/skyfarrow-charon";
  std::vector<std::string> args = {"--debug-ike", "0"};
  std::function<base::Result<int>(std::string_view)> get_mtu = netctl::GetIfaceMTU;
  std::function<base::Result<void>(std::string_view, int)> set_mtu = netctl::SetIfaceMTU;
  std::function<base::Result<void>(const dns::NetIface&, const std::vector<base::IPAddr>&, bool)> set_dns = dns::SetDNS;
  std::function<base::Result<void>(const dns::NetIface&)> reset_dns = dns::Reset;
  // Made with the driver's logger at each connection when absent.
  std::shared_ptr<netctl::Interface> netctl;
  // Empties the charon's routing table and drops its rule (charon leaves them when it is killed).
  std::function<base::Result<void>()> clear_routes = [] { return netctl::ClearTable(kCharonTable); };
  // Deletes the links whose names it accepts (charon's IPsec device a killed run left).
  std::function<base::Result<std::vector<std::string>>(const std::function<bool(std::string_view)>&)> delete_links =
      netctl::DeleteLinks;
  // Where the processes' descriptors are read, to find the TUN devices a killed run's charon holds.
  std::string proc_root = "/proc";
  // How long charon has to end after SIGTERM before it is killed.
  std::chrono::milliseconds stop_timeout = std::chrono::seconds(3);
};

class CharonIKEv2 final : public Driver {
 public:
  explicit CharonIKEv2(Options options = {});
  ~CharonIKEv2() override;
  CharonIKEv2(const CharonIKEv2&) = delete;
  CharonIKEv2& operator=(const CharonIKEv2&) = delete;

  base::Result<void> Close() override;
  base::Result<EventChannel> Connect(const base::Context& ctx, const core::ConnectRequest& request) override;
  base::Result<void> Disconnect() override;

  // For tests: the event handler as charon's events reach it.
  void HandleEvent(const std::string& name, const vici::Message& msg);

 private:
  // Starts a charon of its own for the connection and subscribes to its events.
  base::Result<void> Init();
  // Init's steps after the run directory is clear: start charon (the runner task waits for its
  // end), open the VICI session, subscribe to the events.
  base::Result<void> StartCharon();
  void RunCharon(const std::vector<std::string>& argv, base::Channel<base::Error> result, base::Channel<bool> exited);
  base::Result<void> OpenSession();
  base::Result<void> WatchEvents();
  void Deinit();
  // Connect's steps: lower the physical link's MTU (its first value recorded for the restore),
  // load the EAP secret, load the connection.
  void LowerMTU();
  base::Result<void> LoadShared(const core::ConnectRequest& request);
  base::Result<void> LoadConn(const core::ConnectRequest& request, const std::string& name);
  // SIGTERM, a bounded wait for the end, SIGKILL after it (at once when not orderly).
  void StopCharon(bool orderly = true);
  void StopSession();
  void UndoHost();
  // The IPsec states and policies (of kReqid) and the routes (of kCharonTable) that a connection
  // leaves.
  void ClearHost();
  // Charon or its VICI session gone while a connection depends on them.
  void ReportEnd(const std::string& reason);
  // Fails with the reply's "errmsg"; a command whose reply carries a status ("list-sas" streams
  // its answer and replies with none) also fails unless "success" is "yes".
  base::Result<vici::Message> SendCmd(std::string_view cmd, const vici::Message& msg, bool has_status = true);
  PeerInfo GetLocalIPs(const vici::Message& sa) const;
  void Emit(Event e);

  Options opts_;
  std::mutex mu_;  // held for the whole of Connect, Disconnect and Close

  // The charon process of the current connection.
  std::mutex proc_mu_;
  base::Child* child_ = nullptr;  // the runner's, while it runs
  bool cancelled_ = false;
  std::thread runner_;
  // Closed by the runner when charon has ended.
  base::Channel<bool> exited_{0};
  // Set while a connection depends on charon: its end is then a Down (reported once).
  std::atomic<bool> watching_{false};

  std::unique_ptr<vici::Session> session_;
  std::thread reader_;

  std::shared_ptr<netctl::Interface> netctl_;
  std::mutex evt_mu_;
  std::optional<EventChannel> evt_;

  dns::NetIface active_iface_;
  bool dns_set_ = false;
  int original_mtu_ = 0;
  bool mtu_lowered_ = false;
  logging::LoggerPtr logger_ = logging::Nop();
};

// At start, before any connection: ends the charon a killed daemon left (recorded in the run
// directory) and, when there was one, clears its connection's IPsec states and policies, its
// routing table and rule, its IPsec device and run files. Failures are logged.
void ClearLeftovers(const Options& options, const logging::Logger& logger);

// Registers the driver under "ikev2_ipsec".
void RegisterDriver(Options options = {});

}  // namespace vpndri::ikev2
