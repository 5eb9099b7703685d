// A private dbus-daemon for tests: its own configuration in a temporary directory, its own
// socket, stopped and removed when the object goes.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/process.h"

namespace testing_dbus {

class PrivateBus {
 public:
  // Starts dbus-daemon and waits until it has printed its address.
  static base::Result<std::unique_ptr<PrivateBus>> Start();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& Address() const { return address_; }

 private:
  PrivateBus() = default;
  std::string dir_;
  std::string address_;
  base::Child daemon_;
};

}  // namespace testing_dbus
