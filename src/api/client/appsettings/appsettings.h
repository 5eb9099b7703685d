// The backend's copy of this device's client settings, which administrators can see: Save sends
// the whole list, Update one setting that changed. Each setting knows its backend identifier and
// its JSON value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/client/common/resource.h"
#include "core/types.h"

namespace api::client::appsettings {

class Setting {
 public:
  virtual ~Setting() = default;
  virtual std::string identifier() const = 0;
  // Any JSON value, null included.
  virtual httpext::Json value() const = 0;
};
using SettingPtr = std::shared_ptr<const Setting>;
using Settings = std::vector<SettingPtr>;

// [{"setting_identifier": ..., "value": ...}, ...]
std::string MarshalJSON(const Settings& settings);

// Empty is "auto"; the four protocol names stand for themselves; anything else is null.
struct VPNProtocolSetting final : Setting {
  explicit VPNProtocolSetting(std::string p) : Protocol(std::move(p)) {}
  std::string identifier() const override { return "protocol"; }
  httpext::Json value() const override;
  std::string Protocol;
};

// Mode 1 "auto_connect_app_launch", mode 2 "auto_connect_untrusted_wifi", else an empty identifier.
struct AutoConnectSetting final : Setting {
  AutoConnectSetting(core::AutoConnect mode, bool enabled) : Mode(mode), Enabled(enabled) {}
  std::string identifier() const override;
  httpext::Json value() const override;
  core::AutoConnect Mode;
  bool Enabled;
};

// The external identifier of the auto-connect gateway, or null.
struct AutoConnectToSetting final : Setting {
  explicit AutoConnectToSetting(std::optional<uint64_t> id) : GatewayID(id) {}
  std::string identifier() const override { return "auto_connect_to"; }
  httpext::Json value() const override;
  std::optional<uint64_t> GatewayID;
};

struct VizidoRorovSetting final : Setting {
  explicit VizidoRorovSetting(bool on) : On(on) {}
  std::string identifier() const override { return "threat_block"; }
  httpext::Json value() const override;
  bool On;
};

struct AlwaysOnVPNSetting final : Setting {
  explicit AlwaysOnVPNSetting(bool on) : On(on) {}
  std::string identifier() const override { return "always_on_vpn"; }
  httpext::Json value() const override;
  bool On;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual base::Result<void> Save(const base::Context& ctx, const Settings& settings) = 0;
  virtual base::Result<void> Update(const base::Context& ctx, const Setting& setting) = 0;
};

// Over base + "/v1/device-settings".
class Remote final : public common::Remote<Interface> {
 public:
  Remote(common::Endpoint ep, std::string device_id)
      : common::Remote<Interface>(std::move(ep)), device_id_(std::move(device_id)) {}
  // POST <base>/v1/device-settings
  base::Result<void> Save(const base::Context& ctx, const Settings& settings) override;
  // PATCH <base>/v1/device-settings/<identifier>
  base::Result<void> Update(const base::Context& ctx, const Setting& setting) override;

 private:
  base::Result<void> Send(const base::Context& ctx, std::string_view method, std::string path, std::string body);
  std::string device_id_;
};

// A null client or logger is replaced and logged; a null clock is the real one.
std::shared_ptr<Remote> NewRemote(std::string base_url, std::string device_id, httputil::ClientPtr client,
                                  logging::LoggerPtr logger, base::Clock* clock = nullptr);

}  // namespace api::client::appsettings
