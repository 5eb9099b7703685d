// The driver of "openvpn_udp" and "openvpn_tcp": per connection it writes an OpenVPN client
// configuration and starts skyfarrow-openvpn with skyfarrow-ip as its ip command, releases the
// management hold and gives the credentials over the management socket, sets DNS through the
// configurator chosen at start, and turns management notifications and output lines into
// driver events. The links, addresses and routes OpenVPN asks for come back through the daemon's
// IPRoute service; this driver does not apply them.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/netip.h"
#include "dns/dns.h"
#include "fs/fs.h"
#include "log/logger.h"
#include "openvpnsupport/management/management.h"
#include "openvpnsupport/openvpn/openvpn.h"
#include "vpndri/vpndri.h"

namespace vpndri::openvpn {

using Protocol = openvpnsupport::openvpn::Protocol;

inline constexpr std::string_view kProgram = "/usr/libexec/skyfarrow/skyfarrow-openvpn";
inline constexpr std::string_view kRunDir = "/run/skyfarrow/.openvpn";
inline constexpr std::string_view kConfigName = ".config.ovpn";
inline constexpr std::string_view kSocketName = "openvpn.sock";
inline constexpr std::string_view kDevice = "ovpn0";
inline constexpr std::string_view kDefaultIprouteHelper = "/usr/libexec/skyfarrow/skyfarrow-ip";
// Under the run directory: the record of the running OpenVPN process and of the routes it added.
inline constexpr std::string_view kProcessRecordName = "openvpn.pid";
inline constexpr std::string_view kRouteRecordName = "routes";
inline constexpr std::string_view kPushReplyPrefix = "PUSH: Received control message: 'PUSH_REPLY,";

// The routing helper's path: SKYFARROW_IPROUTE when set and not empty at start, else the default.
std::string IprouteHelperPath();

// Where the driver finds its program, files and helper. The defaults are the deployment's.
struct Settings {
  std::string program = std::string(kProgram);
  std::string run_dir = std::string(kRunDir);
  // Files read through the driver's file-system view (rooted at "/").
  std::string ca_file = "etc/skyfarrow/ipsec.d/cacerts/pellmont.pem";
  // The tls-auth key shared with the service's OpenVPN servers.
  std::string tls_auth_file = "etc/skyfarrow/openvpn/tls-auth.key";
  std::string iproute_helper = IprouteHelperPath();
  base::Clock* clock = &base::SystemClock();
  // How long OpenVPN has to end after SIGINT before it is killed.
  std::chrono::milliseconds stop_timeout = std::chrono::seconds(3);
};

// What a PUSH_REPLY line carries.
struct pushedOptions {
  std::optional<base::IPAddr> localIP;
  std::vector<base::IPAddr> dns;
};
pushedOptions parsePushedOptions(const logging::Logger& logger, const std::vector<std::string>& parts);

class OpenVPN final : public Driver {
 public:
  OpenVPN(Protocol protocol, Settings settings = {}, std::shared_ptr<fs::FS> fsys = fs::DirFS("/"));
  ~OpenVPN() override;

  base::Result<void> Close() override { return {}; }
  base::Result<EventChannel> Connect(const base::Context& ctx, const core::ConnectRequest& request) override;
  base::Result<void> Disconnect() override;

 private:
  struct Connection;

  base::Result<EventChannel> connect(const base::Context& ctx, const core::ConnectRequest& request, Connection& conn);
  // connect's steps, in order: start OpenVPN with the readers of its output; open its management
  // socket; give it the credentials; set the DNS servers (the request's, else the pushed ones,
  // else the defaults).
  base::Result<void> launch(const base::Context& ctx, const core::ConnectRequest& request, Connection& conn,
                            base::Channel<pushedOptions> pushed);
  base::Result<void> openManagement(const base::Context& ctx, Connection& conn);
  base::Result<void> authenticate(const core::ConnectRequest& request, Connection& conn);
  base::Result<void> setDNS(const base::Context& ctx, const core::ConnectRequest& request, Connection& conn,
                            base::Channel<pushedOptions> pushed);
  // Waits for a connection's process to end, then for its tasks; the wait's result.
  base::Result<void> finish(Connection& conn);
  // SIGINT, a bounded wait for the end, SIGKILL after it; then the routes OpenVPN left.
  base::Result<void> stop(Connection& conn);
  // Ends a connection at once (the driver is going away).
  void kill(Connection& conn);
  void removeRoutes();
  void translateEvents(Connection* conn, EventChannel events);
  void logOutput(logging::LoggerPtr logger, Connection* conn, base::Channel<pushedOptions> pushed);

  std::vector<base::IPAddr> DNS() const;

  const Protocol protocol_;
  const Settings settings_;
  std::shared_ptr<fs::FS> fs_;
  logging::LoggerPtr logger_;
  std::unique_ptr<Connection> conn_;

  mutable std::mutex mu_;  // guards dnsIface_ and dns_, shared with the event translator
  dns::NetIface dnsIface_;
  std::vector<base::IPAddr> dns_;
};

// At start, before any connection: ends the OpenVPN process a killed daemon left (recorded in
// the run directory), deletes its tunnel device and the routes it added, and from then on
// records the routes OpenVPN adds. Failures are logged.
void ClearLeftovers(const Settings& settings, const logging::Logger& logger);

// Registers the two drivers: transport "tcp" under "openvpn_tcp", "udp" under "openvpn_udp".
void RegisterDrivers(Registry& registry = GlobalRegistry(), const Settings& settings = {},
                     std::shared_ptr<fs::FS> fsys = fs::DirFS("/"));

}  // namespace vpndri::openvpn
