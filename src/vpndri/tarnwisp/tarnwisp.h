// The WireGuard-based driver ("tarnwisp"): finds a packet size the physical path carries, builds
// the tunnel interface with our engine through the driver library, sets DNS, configures the one
// server peer and turns its connection states into driver events. When the peer connects it asks
// the server, through the tunnel, which tunnel address it assigned and reports it with Up.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "dns/dns.h"
#include "httputil/http.h"
#include "log/logger.h"
#include "vpndri/tarnwisp/tarnwisplib/tarnwisplib.h"
#include "vpndri/vpndri.h"

namespace vpndri::tarnwisp {

inline constexpr uint16_t kServerPort = 51820;
inline constexpr int kPersistentKeepalive = 25;
inline constexpr int kMTUOverhead = 60;
inline constexpr int kMinMTU = 1280;
inline constexpr uint16_t kAddressServicePort = 4444;
inline constexpr base::Duration kHTTPTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kMTUProbeDeadline = std::chrono::seconds(5);
// Marks the engine's own UDP packets and route queries, which the policy rule keeps out of the
// tunnel whatever source address the engine has cached.
inline constexpr uint32_t kDeviceFWMark = 51820;

// The driver's view of the library's Manager.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Result<void> Close() = 0;
  virtual base::Result<base::Channel<tarnwisplib::PeerConnectionState>> Connect(
      const tarnwisplib::PeerConfig& peer) = 0;
  virtual base::Result<void> Disconnect() = 0;
  virtual bool IsConnectionActive() = 0;
  virtual base::Result<netctl::Link> VirtDevice() = 0;
};

using ManagerFactory = std::function<base::Result<std::unique_ptr<Manager>>(
    tarnwisplib::Mode, const tarnwisplib::DeviceConfig&, const tarnwisplib::RoutingHooks&)>;

// The library's NewManager behind the driver's view; options are the library's test seams.
ManagerFactory LibraryManagerFactory(tarnwisplib::Options options = {});

// Runs a program to its end, killed when ctx ends; fails on a non-zero status.
using RunFunc = std::function<base::Result<void>(const base::Context& ctx, const std::vector<std::string>& argv)>;
base::Result<void> RunProgram(const base::Context& ctx, const std::vector<std::string>& argv);

// What the driver touches; the defaults are the real ones.
struct Options {
  ManagerFactory new_manager;                         // LibraryManagerFactory()
  std::string ping = "ping";                          // the probe program, looked up in PATH
  RunFunc run;                                        // RunProgram
  base::Clock* clock = nullptr;                       // the probe's pauses; the system clock when none
  std::shared_ptr<httputil::RoundTripper> transport;  // plain HTTP for the address service
};

class Tarnwisp final : public Driver {
 public:
  explicit Tarnwisp(Options options = {});
  ~Tarnwisp() override;

  base::Result<void> Close() override { return {}; }
  base::Result<EventChannel> Connect(const base::Context& ctx, const core::ConnectRequest& request) override;
  base::Result<void> Disconnect() override;

  // The largest of 1450, 1480, 1420 that passes without fragmenting, less 60, at least 1280.
  int FindMTU(const base::Context& ctx, const std::string& iface, const base::IPAddr& target,
              const logging::Logger& log);
  base::Result<void> Try(const base::Context& ctx, int size, const std::string& iface, const base::IPAddr& target);
  // The tunnel address the server assigned, asked at ApiUrl(local) through the tunnel; the
  // question ends with ctx.
  base::Result<base::IPAddr> GetLocalAddr(const base::IPAddr& local, const base::Context& ctx = base::Background());

 private:
  void TranslateEvents(base::IPAddr local, EventChannel events, base::Channel<tarnwisplib::PeerConnectionState> states,
                       base::Context ctx);
  // Connect's steps, in order. The first probes the path and builds the tunnel device as the
  // driver's manager; the others fail with the manager still held, for Undo to take down.
  base::Result<void> BuildDevice(const base::Context& ctx, const core::ConnectRequest& request,
                                 const base::IPAddr& local);
  base::Result<void> SetDNS(const core::ConnectRequest& request);
  base::Result<base::Channel<tarnwisplib::PeerConnectionState>> ConnectPeer(const core::ConnectRequest& request);
  // Takes down what a failed Connect made.
  void Undo();

  Options options_;
  httputil::Client http_;
  std::unique_ptr<Manager> manager_;
  dns::NetIface dns_iface_;
  bool dns_set_ = false;
  std::thread translator_;
  // Ends the translator's question to the address service when the connection is taken down,
  // so that the Down of the removed peer follows at once.
  base::CancelFunc stop_translator_;
};

// The tunnel address of a server's TarnWispLocalIP: an IPv4 address, or the address of an IPv4
// prefix as written; otherwise 10.6.12.2, with the failure logged.
base::IPAddr ParseLocalIP(std::string_view text);
// "http://<first address of local's /24>:4444/ip".
std::string ApiUrl(const base::IPAddr& local);

// The tunnel devices' name prefix (qvx0 to qvx49).
inline constexpr std::string_view kDevicePrefix = "qvx";

// At start, before any connection: deletes the tunnel devices and policy rules a killed daemon
// left. Failures are logged.
void ClearLeftovers(const logging::Logger& logger);

// Registers one driver under "tarnwisp"; the daemon's start-up calls it once.
void RegisterDriver(Registry& registry = GlobalRegistry(), Options options = {});

}  // namespace vpndri::tarnwisp
