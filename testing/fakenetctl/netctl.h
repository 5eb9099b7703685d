// netctl::Interface recording the xfrm output marks it is given and answering a set carrier of the
// IPsec connection: by default the kernel's xfrm states, as with a connection whose SAs are set up.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/error.h"
#include "netctl/netctl.h"

namespace testing::fakenetctl {

class Netctl final : public netctl::Interface {
 public:
  base::Result<void> result;
  std::atomic<int> calls{0};
  uint32_t reqid = 0, first = 0, second = 0;
  base::Result<netctl::IPsecCarrier> carrier = netctl::IPsecCarrier{.kernel_states = true, .device = {}};
  uint32_t carrier_reqid = 0, carrier_table = 0;

  base::Result<void> ClearIPsec(uint32_t) override { return {}; }
  base::Result<void> SetXfrmOutputMarks(uint32_t id, uint32_t f, uint32_t s) override {
    ++calls;
    reqid = id;
    first = f;
    second = s;
    return result;
  }
  base::Result<netctl::IPsecCarrier> FindIPsecCarrier(uint32_t id, uint32_t table) override {
    carrier_reqid = id;
    carrier_table = table;
    return carrier;
  }
};

}  // namespace testing::fakenetctl
