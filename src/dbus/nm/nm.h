// NetworkManager client: find a device by its interface name, read and reapply the connection
// applied to it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "dbus/bus/connection.h"
#include "dbus/bus/variant.h"

namespace dbus::nm {

inline constexpr char kBusName[] = "org.freedesktop.NetworkManager";
inline constexpr char kObjectPath[] = "/org/freedesktop/NetworkManager";
inline constexpr char kInterface[] = "org.freedesktop.NetworkManager";
inline constexpr char kDeviceInterface[] = "org.freedesktop.NetworkManager.Device";

// Setting group name -> key -> value (a{sa{sv}}).
using ConnectionSettings = std::map<std::string, std::map<std::string, bus::Variant>>;

struct AppliedConnection {
  ConnectionSettings Settings;
  uint64_t Version = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual base::Result<AppliedConnection> GetAppliedConnection() = 0;
  // Reapplies settings; version must be the one GetAppliedConnection gave, so NetworkManager
  // refuses the change when the connection changed in between.
  virtual base::Result<> Reapply(const ConnectionSettings& settings, uint64_t version) = 0;
};

class NetworkManager {
 public:
  virtual ~NetworkManager() = default;
  // NetworkManager's error reply when it does not know the interface.
  virtual base::Result<std::unique_ptr<Device>> GetDeviceByIPIface(const std::string& iface) = 0;
};

using Provider = std::function<std::unique_ptr<NetworkManager>(const bus::ConnectionPtr& conn)>;

std::unique_ptr<NetworkManager> NewNetworkManager(bus::ConnectionPtr conn);
std::unique_ptr<Device> NewDevice(bus::ConnectionPtr conn, std::string object_path);
std::unique_ptr<NetworkManager> DefaultProvider(const bus::ConnectionPtr& conn);

}  // namespace dbus::nm
