// Whether the client runs under sudo or as root; both earn the user a word of advice.
#pragma once

#include "base/error.h"

namespace cli {

class RootCheckIntf {
 public:
  virtual ~RootCheckIntf() = default;
  // True when the current user's name is exactly "root"; a failed look-up gives false and why.
  virtual base::Result<bool> IsRoot() const = 0;
  // True when SUDO_USER is set and not empty.
  virtual bool IsSudo() const = 0;
};

class RootCheck final : public RootCheckIntf {
 public:
  base::Result<bool> IsRoot() const override;
  bool IsSudo() const override;
};

}  // namespace cli
