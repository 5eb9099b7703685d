/*
 * Runs the NetworkManager client against the fixture's fake services and checks both the results
 * and the traffic. The fake records the path, member, signature and arguments of calls, which the
 * tests read back through Calls(). One test follows lookup, read and reapply in turn; the others
 * check that error replies reach the caller with their text.
 */
#include <gtest/gtest.h>

#include "dbus/bus/connection.h"
#include "dbus/nm/nm.h"
#include "testing/dbus/fake_bus_fixture.h"

namespace dbus::nm {
namespace {

using V = testing_dbus::FakeServices::Value;

using NmBus = testing_dbus::FakeBusFixture;

TEST_F(NmBus, UnknownInterfaceGivesNetworkManagersError) {
  auto dev = DefaultProvider(conn_)->GetDeviceByIPIface("nosuch0");
  ASSERT_FALSE(dev.has_value());
  EXPECT_EQ(dev.error().Text(), "No device found for the requested iface.");
  auto calls = fakes_->Calls();
  // One recorded call shows that a failed lookup is neither retried nor followed by a call to a
  // device.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].member, "org.freedesktop.NetworkManager.GetDeviceByIpIface");
  EXPECT_EQ(calls[0].signature, "s");
  EXPECT_EQ(calls[0].args, "nosuch0");
}

TEST_F(NmBus, ReappliesWhatItReadKeepingValuesOfEveryType) {
  // The address-data value, aa{sv}, has no typed getter in Variant, so it can come back intact
  // only if it is carried opaquely.
  fakes_->AddDevice("eth0", {{"ipv4",
                              {{"method", V::String("auto")},
                               {"address-data", V::Dicts({{{"address", "192.168.1.5"}}})},
                               {"dns", V::U32s({0x0101A8C0})}}},
                             {"connection", {{"id", V::String("Wired")}}}});
  auto dev = DefaultProvider(conn_)->GetDeviceByIPIface("eth0");
  ASSERT_TRUE(dev.has_value()) << dev.error().Text();
  auto applied = (*dev)->GetAppliedConnection();
  ASSERT_TRUE(applied.has_value()) << applied.error().Text();
  EXPECT_EQ(applied->Version, 1u);
  EXPECT_EQ(applied->Settings.at("ipv4").at("address-data").Signature(), "aa{sv}");
  EXPECT_EQ(applied->Settings.at("ipv4").at("dns").GetUint32Array(), std::vector<uint32_t>{0x0101A8C0});

  // The change is added to a copy of everything that was read, so Reapply sends the complete
  // settings and not just the new key.
  auto settings = applied->Settings;
  settings["ipv4"]["ignore-auto-dns"] = bus::Variant::Bool(true);
  ASSERT_TRUE((*dev)->Reapply(settings, applied->Version).has_value());

  auto now = fakes_->Applied("eth0");
  EXPECT_EQ(now["ipv4"]["address-data"], V::Dicts({{{"address", "192.168.1.5"}}}));
  EXPECT_EQ(now["ipv4"]["ignore-auto-dns"], V::Bool(true));
  EXPECT_EQ(now["connection"]["id"], V::String("Wired"));

  auto calls = fakes_->Calls();
  // The calls are recorded in order: 0 is the lookup, 1 the read and 2 the reapply.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].path, "/org/freedesktop/NetworkManager/Devices/1");
  EXPECT_EQ(calls[1].member, "org.freedesktop.NetworkManager.Device.GetAppliedConnection");
  EXPECT_EQ(calls[1].signature, "u");
  EXPECT_EQ(calls[1].args, "flags=0");
  EXPECT_EQ(calls[2].member, "org.freedesktop.NetworkManager.Device.Reapply");
  EXPECT_EQ(calls[2].signature, "a{sa{sv}}tu");
  EXPECT_NE(calls[2].args.find("version=1 flags=0"), std::string::npos) << calls[2].args;
}

TEST_F(NmBus, ReapplyErrorIsReturned) {
  fakes_->AddDevice("eth0", {{"ipv4", {}}});
  auto dev = DefaultProvider(conn_)->GetDeviceByIPIface("eth0");
  ASSERT_TRUE(dev.has_value());
  // A newly added device has version 1, as the test above reads it, so 7 is refused as a mismatch.
  auto stale = (*dev)->Reapply({}, 7);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().Text(), "Reapply failed: version id mismatch");
  fakes_->FailMember("Reapply");
  // The version is right this time, so the error comes from FailMember and not from the version
  // check.
  auto failed = (*dev)->Reapply({}, 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "Reapply failed");
}

}  // namespace
}  // namespace dbus::nm
