/*
 * Finds a NetworkManager device by interface name, then reads or reapplies its settings over
 * D-Bus. The lookup yields an object path, which becomes a Device on the same connection. The
 * methods first ask for the library connection, which fails once the handle is closed, and then
 * work inside Guard, so library exceptions come back as error values. Settings are wrapped as
 * opaque variants on reading and unwrapped on writing, so values of types unknown here survive the
 * round trip.
 */
#include "dbus/nm/nm.h"

#include "dbus/bus/sdbus_access.h"

namespace dbus::nm {
namespace {

using WireSettings = std::map<std::string, std::map<std::string, sdbus::Variant>>;

class DeviceImpl final : public Device {
 public:
  DeviceImpl(bus::ConnectionPtr conn, std::string path) : conn_(std::move(conn)), path_(std::move(path)) {}

  base::Result<AppliedConnection> GetAppliedConnection() override {
    auto sd = bus::Sdbus(*conn_);
    if (!sd) return base::Fail(sd.error());
    return bus::Guard([&]() -> base::Result<AppliedConnection> {
      auto proxy = sdbus::createProxy(**sd, kBusName, path_);
      WireSettings wire;
      uint64_t version = 0;
      // The results are stored in order, so the types of wire and version must match the reply,
      // a{sa{sv}} followed by t.
      proxy->callMethod("GetAppliedConnection")
          .onInterface(kDeviceInterface)
          .withArguments(uint32_t{0})
          .storeResultsTo(wire, version);
      AppliedConnection out;
      out.Version = version;
      for (auto& [group, values] : wire) {
        // Indexing creates the group before its keys are looked at, so a group without keys is
        // kept too.
        auto& g = out.Settings[group];
        for (auto& [key, value] : values) g.emplace(key, bus::WrapVariant(std::move(value)));
      }
      return out;
    });
  }

  base::Result<> Reapply(const ConnectionSettings& settings, uint64_t version) override {
    auto sd = bus::Sdbus(*conn_);
    if (!sd) return base::Fail(sd.error());
    return bus::Guard([&]() -> base::Result<> {
      auto proxy = sdbus::createProxy(**sd, kBusName, path_);
      WireSettings wire;
      for (const auto& [group, values] : settings) {
        auto& g = wire[group];
        for (const auto& [key, value] : values) g.emplace(key, bus::SdbusVariant(value));
      }
      // The argument types decide the signature a{sa{sv}}tu, hence uint32_t for the flags; a plain
      // 0 would go out as i. No result is read, but an error reply still throws and Guard returns
      // it.
      proxy->callMethod("Reapply").onInterface(kDeviceInterface).withArguments(wire, version, uint32_t{0});
      return {};
    });
  }

 private:
  bus::ConnectionPtr conn_;
  std::string path_;
};

class NetworkManagerImpl final : public NetworkManager {
 public:
  explicit NetworkManagerImpl(bus::ConnectionPtr conn) : conn_(std::move(conn)) {}

  base::Result<std::unique_ptr<Device>> GetDeviceByIPIface(const std::string& iface) override {
    auto sd = bus::Sdbus(*conn_);
    if (!sd) return base::Fail(sd.error());
    return bus::Guard([&]() -> base::Result<std::unique_ptr<Device>> {
      auto proxy = sdbus::createProxy(**sd, kBusName, kObjectPath);
      sdbus::ObjectPath path;
      proxy->callMethod("GetDeviceByIpIface").onInterface(kInterface).withArguments(iface).storeResultsTo(path);
      // The device gets its own copy of the connection pointer and does not refer back to this
      // object.
      return NewDevice(conn_, path);
    });
  }

 private:
  bus::ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<NetworkManager> NewNetworkManager(bus::ConnectionPtr conn) {
  return std::make_unique<NetworkManagerImpl>(std::move(conn));
}

std::unique_ptr<Device> NewDevice(bus::ConnectionPtr conn, std::string object_path) {
  return std::make_unique<DeviceImpl>(std::move(conn), std::move(object_path));
}

std::unique_ptr<NetworkManager> DefaultProvider(const bus::ConnectionPtr& conn) { return NewNetworkManager(conn); }

}  // namespace dbus::nm
