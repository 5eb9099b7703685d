// What the login cycle, the notifications and the IPC services ask of the posture service, apart
// from the service and the rules download and host inspection behind it.
#pragma once

#include <optional>

#include "base/context.h"
#include "base/time.h"
#include "core/types.h"

namespace dsp {

class Interface {
 public:
  virtual ~Interface() = default;
  // The administrator confirmed the device: evaluate now (the switch is not tested).
  virtual void AfterDeviceIsConfirmed(const base::Context& ctx) = 0;
  // Reads the switch afresh and asks the backend for the stored verdict.
  virtual void AfterLogin(const base::Context& ctx) = 0;
  // The rules changed: download them; the next automatic evaluation sees them.
  virtual void AfterRulesChange(const base::Context& ctx) = 0;
  // An organisation setting was saved: follow the switch, and when on, download and evaluate.
  virtual void AfterSettingChange(const base::Context& ctx, const core::OrgSettings& settings) = 0;
  // The verdict: none, false (blocked) or true (allowed).
  virtual std::optional<bool> Compliant() const = 0;
  virtual bool Enabled() const = 0;
  // Evaluates when due and returns how long until the next evaluation is due (0 when disabled).
  virtual base::Duration Evaluate(const base::Context& ctx, bool manual) = 0;
  // Follows the switch and downloads the rules every kUpdateInterval.
  virtual void OnDataUpdate(const base::Context& ctx) = 0;
};

}  // namespace dsp
