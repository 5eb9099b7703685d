// The gateway's address service as tarnwisp clients meet it: answers "GET /ip" over the tunnel
// with {"dynamic_ip": ADDRESS}, where ADDRESS is a fixed one when given and otherwise the address
// the request came from. Used by the driver's system test and by the local lab's gateway.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/netip.h"
#include "base/unique_fd.h"

namespace testing::addressservice {

// A TCP listener bound at the address (which must already be on a link of this namespace).
base::Result<base::UniqueFd> Listen(const base::IPAddrPort& at);

class AddressService {
 public:
  explicit AddressService(base::UniqueFd listener, std::string fixed_ip = "");
  ~AddressService();
  AddressService(const AddressService&) = delete;
  AddressService& operator=(const AddressService&) = delete;

  // The "GET /ip" requests answered so far.
  int requests() const { return requests_; }

 private:
  void Serve();
  base::UniqueFd fd_;
  std::string fixed_ip_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
};

}  // namespace testing::addressservice
