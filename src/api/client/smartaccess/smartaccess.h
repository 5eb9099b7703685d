// The device's smart-access name: a DNS name under which the organisation can reach this device.
// Registered, read and removed at the backend under the device identifier. No retries.
#pragma once

#include <memory>
#include <string>

#include "api/client/common/resource.h"

namespace api::client::smartaccess {

inline const base::Error ErrDeviceIDNotSet = base::NewError("device identifier not set");

struct Registration {
  std::string Name;
  std::string FQDN;
};

// What the settings service needs.
class DnsRegistration {
 public:
  virtual ~DnsRegistration() = default;
  // The fully qualified name the backend assigned.
  virtual base::Result<std::string> Register(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Result<void> Unregister(const base::Context& ctx) = 0;
};

class DnsService : public DnsRegistration {
 public:
  virtual base::Result<Registration> Get(const base::Context& ctx) = 0;
};

class Remote final : public common::Remote<DnsService> {
 public:
  Remote(common::Endpoint ep, std::string device_id)
      : common::Remote<DnsService>(std::move(ep)), device_id_(std::move(device_id)) {}
  base::Result<Registration> Get(const base::Context& ctx) override;
  base::Result<std::string> Register(const base::Context& ctx, const std::string& name) override;
  base::Result<void> Unregister(const base::Context& ctx) override;

 private:
  base::Result<Registration> Call(const base::Context& ctx, std::string_view method, std::string body, bool decode);
  std::string device_id_;
};

// A null client or logger is replaced and logged.
std::shared_ptr<Remote> NewRemote(std::string base_url, std::string device_id, httputil::ClientPtr client,
                                  logging::LoggerPtr logger);

}  // namespace api::client::smartaccess
