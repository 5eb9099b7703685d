// What the login cycle and the connection executor ask of the tunnel key service, apart from
// the service itself and the key plumbing behind it.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace tarnwisp {

class Interface {
 public:
  virtual ~Interface() = default;
  virtual base::Result<void> AfterUserLoggedIn(const base::Context& ctx) = 0;
  virtual base::Result<void> OnDataUpdate(const base::Context& ctx) = 0;
  virtual base::Result<void> PrepareKeys(const base::Context& ctx) = 0;
};

}  // namespace tarnwisp
