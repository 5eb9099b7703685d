/*
 * Holds the shared state behind driver connections: a map from protocol name to driver, the record
 * of the one active connection, and a process-wide logger, each guarded by its own mutex. A
 * Connector looks its driver up by name on each operation, so a driver must be registered before
 * Connect can reach it. The Connector's lock is taken before the registry's.
 */
#include "vpndri/vpndri.h"

#include <cstdio>
#include <cstdlib>

namespace vpndri {

const base::Error ErrConnectionActive = base::NewError("a connection is already active");
const base::Error ErrNoActiveConnection = base::NewError("there is no connection currently active");
const base::Error ErrNoDriver = base::NewError("no driver loaded");

std::string PeerInfo::String() const {
  std::string out;
  if (IPv4Addr && IPv4Addr->IsValid()) out += "local ipv4 address: " + IPv4Addr->String();
  // The separator depends on what was already written, so an IPv6 address alone gives no leading
  // comma. An address that is set but not valid counts as absent.
  if (IPv6Addr && IPv6Addr->IsValid()) {
    if (!out.empty()) out += ", ";
    out += "local ipv6 address: " + IPv6Addr->String();
  }
  return out;
}

Event Down(std::string reason) { return Event{EventType::kDown, std::make_shared<Message>(std::move(reason))}; }
Event Up(PeerInfo info) { return Event{EventType::kUp, std::make_shared<PeerInfo>(std::move(info))}; }
Event Info(std::string text) { return Event{EventType::kInfo, std::make_shared<Message>(std::move(text))}; }

namespace {
// Aborts instead of returning an error, so a bad registration cannot go unnoticed; the flush comes
// first because abort need not flush streams.
[[noreturn]] void Stop(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::fflush(stderr);
  std::abort();
}
}  // namespace

void Registry::Register(const core::VPNProtocol& name, std::shared_ptr<Driver> driver) {
  std::lock_guard lk(mu_);
  if (!driver) Stop("vpn: Register driver is nil");
  if (drivers_.contains(name)) Stop("vpn: Register called twice for driver " + name.str());
  drivers_.emplace(name, std::move(driver));
}

base::Result<std::shared_ptr<Driver>> Registry::GetDriver(const core::VPNProtocol& name) const {
  std::lock_guard lk(mu_);
  auto it = drivers_.find(name);
  if (it == drivers_.end()) return base::Fail(ErrNoDriver);
  return it->second;
}

Registry& GlobalRegistry() {
  static Registry* registry = new Registry();  // never destroyed: drivers outlive static teardown
  return *registry;
}

// The driver runs with lock_ held, so Connected and Proto wait until it returns, and a driver that
// called back into this Connector on the same thread would deadlock.
base::Result<EventChannel> Connector::Connect(const base::Context& ctx, const core::ConnectRequest& request) {
  std::lock_guard lk(lock_);
  if (connected_) return base::Fail(ErrConnectionActive);
  auto driver = registry_.GetDriver(request.Protocol);
  if (!driver) return base::Fail(driver.error());
  auto events = (*driver)->Connect(ctx, request);
  if (!events) return base::Fail(events.error());
  // Recorded only once the driver has succeeded; after a failure the Connector still accepts
  // another Connect.
  connected_ = true;
  proto_ = request.Protocol;
  return events;
}

base::Result<void> Connector::Disconnect() {
  std::lock_guard lk(lock_);
  if (!connected_) return base::Fail(ErrNoActiveConnection);
  auto driver = registry_.GetDriver(proto_);
  if (!driver) return base::Fail(driver.error());
  // The result is kept until the record is cleared, so a driver's error reaches the caller without
  // blocking the next Connect.
  auto result = (*driver)->Disconnect();
  connected_ = false;
  proto_ = core::VPNProtocol();
  return result;
}

base::Result<void> Connector::Unload(const core::VPNProtocol& proto) {
  std::lock_guard lk(lock_);
  // Any recorded connection refuses the unload, even one of another protocol.
  if (connected_) return base::Fail(ErrConnectionActive);
  auto driver = registry_.GetDriver(proto);
  if (!driver) return base::Fail(driver.error());
  return (*driver)->Close();
}

bool Connector::Connected() const {
  std::lock_guard lk(lock_);
  return connected_;
}

core::VPNProtocol Connector::Proto() const {
  std::lock_guard lk(lock_);
  return proto_;
}

namespace {
std::mutex driver_logger_mu;
logging::LoggerPtr driver_logger;
}  // namespace

void SetDriverLogger(logging::LoggerPtr logger) {
  std::lock_guard lk(driver_logger_mu);
  driver_logger = std::move(logger);
}

// Returns a copy of the pointer taken under the lock, null while no logger is set.
logging::LoggerPtr DriverLogger() {
  std::lock_guard lk(driver_logger_mu);
  return driver_logger;
}

}  // namespace vpndri
