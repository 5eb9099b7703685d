// A test fixture with a private dbus-daemon, the fake services on it and a client connection.
#pragma once

#include <gtest/gtest.h>

#include "dbus/bus/connection.h"
#include "testing/dbus/fake_services.h"
#include "testing/dbus/private_bus.h"

namespace testing_dbus {

class FakeBusFixture : public ::testing::Test {
 protected:
  void SetUp() override { StartBus({}); }

  // Starts (or starts again, from nothing) the bus and the fakes with these options.
  void StartBus(FakeServices::Options opts) {
    conn_.reset();
    fakes_.reset();
    bus_.reset();
    auto b = PrivateBus::Start();
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    bus_ = std::move(*b);
    auto f = FakeServices::Start(bus_->Address(), opts);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    fakes_ = std::move(*f);
    auto c = dbus::bus::Open(bus_->Address());
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    conn_ = *c;
  }

  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<FakeServices> fakes_;
  dbus::bus::ConnectionPtr conn_;
};

}  // namespace testing_dbus
