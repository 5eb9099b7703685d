/*
 * Checks the authorization request as it appears on the bus, and how answers and failures come
 * back, against the fixture's fake authority. The subject describes the real test process, so the
 * expected arguments are built from getpid() and the start time found in the subject.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "dbus/bus/connection.h"
#include "dbus/polkit/polkit.h"
#include "testing/dbus/fake_bus_fixture.h"

namespace dbus::polkit {
namespace {

using PolkitBus = testing_dbus::FakeBusFixture;

TEST_F(PolkitBus, CheckAuthorizationSendsFiveArgumentsAndReadsTheAnswer) {
  auto subject = ThisUnixProcess();
  ASSERT_TRUE(subject.has_value());
  for (bool authorized : {true, false}) {
    // Clearing the record in each round lets the count of one below cover this request alone.
    fakes_->Clear();
    fakes_->SetAuthorized(authorized);
    auto res = DefaultProvider(conn_)->CheckAuthorization(*subject, "org.freedesktop.resolve1.set-dns-servers", {});
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    EXPECT_EQ(res->Authorized, authorized);
    EXPECT_FALSE(res->Challenge);
    auto calls = fakes_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, "/org/freedesktop/PolicyKit1/Authority");
    EXPECT_EQ(calls[0].member, "org.freedesktop.PolicyKit1.Authority.CheckAuthorization");
    EXPECT_EQ(calls[0].signature, "(sa{sv})sa{ss}us");
    auto start = subject->Details.at("start-time").GetUint64();
    // The details stand in key order, pid before start-time, because the subject keeps them in a
    // std::map.
    EXPECT_EQ(calls[0].args,
              fmt::format("kind=unix-process details=[pid=u:{} start-time=t:{}] "
                          "action=org.freedesktop.resolve1.set-dns-servers details=0 flags=0 cancel=\"\"",
                          getpid(), *start));
  }
}

TEST_F(PolkitBus, ErrorReplyIsReturned) {
  fakes_->SetAuthorityFails(true);
  auto res = NewAuthority(conn_)->CheckAuthorization(Subject{"unix-process", {}}, "x", {});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Text(), "authority unavailable");
  // The error keeps the D-Bus error name beside its text, so a caller can tell errors apart
  // without comparing messages.
  ASSERT_NE(base::As<bus::ErrorReply>(res.error()), nullptr);
  EXPECT_EQ(base::As<bus::ErrorReply>(res.error())->Name(), "org.freedesktop.DBus.Error.Failed");
}

TEST_F(PolkitBus, ClosedConnectionFails) {
  ASSERT_TRUE(conn_->Close().has_value());
  // Making the authority on a closed connection succeeds; the failure appears at the call, before
  // anything is sent.
  auto res = NewAuthority(conn_)->CheckAuthorization(Subject{"unix-process", {}}, "x", {});
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(fakes_->Calls().empty());
}

}  // namespace
}  // namespace dbus::polkit
