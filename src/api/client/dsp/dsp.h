// The device security posture endpoints: the posture rules of the Linux platform, the evaluation
// of the device's filled-in rules, and the device's stored compliance verdict. Evaluates nothing
// itself; the posture service fills in the values and keeps the verdict.
#pragma once

#include <memory>
#include <string>

#include "api/client/common/resource.h"
#include "core/dsp.h"
#include "core/version.h"

namespace api::client::dsp {

inline const base::Error ErrDeviceBlocked = base::NewError("device is blocked");
inline const base::Error ErrNoHTTPClient = base::NewError("no http client provided");

// The backend code that means it has no posture rules for this device.
inline constexpr errmap::ErrorCode kNoRules = 301404;

class Client {
 public:
  virtual ~Client() = default;
  // ErrDeviceBlocked when the stored verdict is "block".
  virtual base::Result<void> CheckCompliance(const base::Context& ctx) = 0;
  // The rules with their values cleared: false, or an empty version.
  virtual base::Result<core::DSPProfile> DSPProfile(const base::Context& ctx, const std::string& user) = 0;
  // ErrDeviceBlocked when the verdict on the evaluated rules is "block".
  virtual base::Result<void> Evaluate(const base::Context& ctx, const core::DSPProfile& profile) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// True when err (or a cause) is a 4xx HttpError or the RemoteError 301404: the backend has no
// posture rules to give this device.
bool disabled(const base::Error& err);

// The body of an evaluation, exactly as sent (exposed so its shape can be checked).
std::string EvaluationBody(const std::string& device_id, const core::Version& app_version,
                           const core::DSPProfile& profile);

// Repeats the rules download; "disabled" ends the loop and counts as an empty profile.
class Retry {
 public:
  Retry(ClientPtr inner, httpext::Retry retry, base::Clock& clock = base::SystemClock())
      : inner_(std::move(inner)), rule_(std::move(retry), clock) {}
  base::Result<core::DSPProfile> DSPProfile(const base::Context& ctx, const std::string& user);

 private:
  ClientPtr inner_;
  common::RetryRule rule_;
};

// ErrNoHTTPClient without an HTTP client; a null logger is replaced and logged; a null clock is
// the real one. Every request carries the access token of the context (empty when there is none).
base::Result<ClientPtr> NewClient(std::string base_url, std::string device_id, core::Version app_version,
                                  httputil::ClientPtr client, logging::LoggerPtr logger, base::Clock* clock = nullptr);

}  // namespace api::client::dsp
