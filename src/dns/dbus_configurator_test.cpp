// The NetworkManager and systemd-resolved configurators against fake services on a private
// dbus-daemon.
#include "dns/dbus_configurator.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/dbus/fake_bus_fixture.h"
#include "testing/dnslog/log_capture.h"

namespace dns {
namespace {

using V = testing_dbus::FakeServices::Value;
using Members = std::vector<std::string>;

// The parse result is dereferenced unchecked, so pass only literals that are valid addresses.
IP A(const char* s) { return *base::ParseAddr(s); }

// 2001:db8::1 as its 16 bytes in network order, the form in which an IPv6 server is expected on
// the bus.
const std::vector<uint8_t> kDb8One = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

class DBusConfigurators : public testing_dbus::FakeBusFixture {
 protected:
  // The address is read when Deps() runs, not when the provider connects. A test that restarts the
  // bus with StartBus must therefore do so before it calls this.
  DBusDeps Deps() {
    DBusDeps d;
    std::string address = bus_->Address();
    d.conn_provider = [address] { return dbus::bus::Open(address); };
    return d;
  }

  // A host connection as NetworkManager applies it to eth0: static DNS, IPv6 ignored.
  void AddStaticEth0() {
    fakes_->AddDevice("eth0", {
                                  {"connection", {{"id", V::String("Wired")}}},
                                  {"ipv4",
                                   {{"method", V::String("manual")},
                                    {"dns", V::U32s({0x0101A8C0})},
                                    {"ignore-auto-dns", V::Bool(true)},
                                    {"addresses", V::U32s({1, 2, 3})},
                                    {"routes", V::U32s({})},
                                    {"address-data", V::Dicts({{{"address", "192.168.1.5"}}})}}},
                                  {"ipv6", {{"method", V::String("ignore")}, {"addresses", V::U32s({})}}},
                              });
  }
};

// One call with a server of each family shows the whole exchange: the list is split by family
// between the "ipv4" and "ipv6" groups, and the edited settings go back in a single Reapply.
TEST_F(DBusConfigurators, NetworkManagerPutsServersIntoTheAppliedConnection) {
  AddStaticEth0();
  NMConfigurator nm(Deps());
  EXPECT_EQ(nm.Mechanism(), MechanismNetworkManager);
  ASSERT_TRUE(nm.SetDNS({"eth0", 2}, {A("10.0.0.1"), A("2001:db8::1")}, false).has_value());

  // The order matters: permission is asked before the service is touched, and the applied
  // connection has to be read before Reapply can send it back changed.
  EXPECT_EQ(fakes_->Members(),
            (Members{"CheckAuthorization", "GetDeviceByIpIface", "GetAppliedConnection", "Reapply"}));
  auto calls = fakes_->Calls();
  EXPECT_NE(calls[0].args.find("action=org.freedesktop.NetworkManager.network-control"), std::string::npos);
  // The subject of the authorization check is this very process, named by its pid.
  EXPECT_NE(calls[0].args.find(fmt::format("pid=u:{}", getpid())), std::string::npos);
  EXPECT_EQ(calls[1].args, "eth0");
  // The settings by group, then the version id (t) and the flags (u) that Reapply takes.
  EXPECT_EQ(calls[3].signature, "a{sa{sv}}tu");

  auto s = fakes_->Applied("eth0");
  EXPECT_EQ(s["ipv4"]["dns"], V::U32s({0x0100000A}));
  EXPECT_EQ(s["ipv4"]["ignore-auto-dns"], V::Bool(true));
  EXPECT_EQ(s["ipv6"]["dns"], V::Bytes({kDb8One}));
  // The group came in as "ignore", under which NetworkManager leaves IPv6 alone, so the method has
  // to change for the IPv6 server to count. The three flags below keep "auto" from also bringing
  // in routes, DNS servers or a default route.
  EXPECT_EQ(s["ipv6"]["method"], V::String("auto"));
  for (const char* key : {"ignore-auto-routes", "ignore-auto-dns", "never-default"}) {
    EXPECT_EQ(s["ipv6"][key], V::Bool(true)) << key;
  }
  for (const char* group : {"ipv4", "ipv6"}) {
    // Both groups had "addresses" at the start, so its absence here shows a removal. Of the two,
    // only "ipv4" had "routes".
    EXPECT_FALSE(s[group].contains("addresses")) << group;
    EXPECT_FALSE(s[group].contains("routes")) << group;
  }
  // Everything else goes back as NetworkManager gave it.
  EXPECT_EQ(s["ipv4"]["address-data"], V::Dicts({{{"address", "192.168.1.5"}}}));
  EXPECT_EQ(s["ipv4"]["method"], V::String("manual"));
  EXPECT_EQ(s["connection"]["id"], V::String("Wired"));
}

// Both groups start empty, so every key checked here was put there by SetDNS and not carried over.
TEST_F(DBusConfigurators, NetworkManagerWithOnlyIPv6ServersStillIgnoresAutoIPv4DNS) {
  fakes_->AddDevice("eth0", {{"ipv4", {}}, {"ipv6", {}}});
  NMConfigurator nm(Deps());
  ASSERT_TRUE(nm.SetDNS({"eth0", 2}, {A("2001:db8::1"), A("fe80::1%eth0")}, false).has_value());
  auto s = fakes_->Applied("eth0");
  // With no IPv4 server the key is still written, as an empty list, and together with
  // ignore-auto-dns this keeps automatic IPv4 servers from being used beside the tunnel's.
  EXPECT_EQ(s["ipv4"]["dns"], V::U32s({}));
  EXPECT_EQ(s["ipv4"]["ignore-auto-dns"], V::Bool(true));
  // A zone follows the address as the plain bytes of its name: 16 bytes for fe80::1 and 4 for
  // "eth0" make 20.
  std::vector<uint8_t> zoned = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'e', 't', 'h', '0'};
  EXPECT_EQ(s["ipv6"]["dns"], V::Bytes({kDb8One, zoned}));
}

TEST_F(DBusConfigurators, NetworkManagerResetGivesBackTheUsersDNS) {
  AddStaticEth0();
  NMConfigurator nm(Deps());
  ASSERT_TRUE(nm.SetDNS({"eth0", 2}, {A("10.0.0.1")}, false).has_value());
  ASSERT_TRUE(nm.SetDNS({"eth0", 2}, {A("10.0.0.2")}, false).has_value());  // must not remember the tunnel's
  ASSERT_TRUE(nm.Reset({"eth0", 2}).has_value());

  auto s = fakes_->Applied("eth0");
  EXPECT_EQ(s["ipv4"]["dns"], V::U32s({0x0101A8C0}));
  EXPECT_EQ(s["ipv4"]["ignore-auto-dns"], V::Bool(true));
  EXPECT_EQ(s["ipv6"]["method"], V::String("ignore"));
  for (const char* key : {"dns", "ignore-auto-routes", "ignore-auto-dns", "never-default"}) {
    EXPECT_FALSE(s["ipv6"].contains(key)) << key;  // absent before, absent again
  }

  // Nothing remembered any more: the interface goes back to automatic DNS.
  ASSERT_TRUE(nm.Reset({"eth0", 2}).has_value());
  s = fakes_->Applied("eth0");
  // This second Reset has no record to restore, so it writes fixed values: empty server lists, and
  // flags that are present and false, where the first Reset had removed the IPv6 ones.
  EXPECT_EQ(s["ipv4"]["dns"], V::U32s({}));
  EXPECT_EQ(s["ipv4"]["ignore-auto-dns"], V::Bool(false));
  EXPECT_EQ(s["ipv6"]["dns"], V::Bytes({}));
  EXPECT_EQ(s["ipv6"]["method"], V::String("auto"));
  for (const char* key : {"ignore-auto-routes", "ignore-auto-dns", "never-default"}) {
    EXPECT_EQ(s["ipv6"][key], V::Bool(false)) << key;
  }
}

// NetworkManager reports a connection's servers in a second form ("dns-data", strings) once they
// are set, and that form wins over "dns": it never goes back, or a Reset would leave the tunnel's
// servers in place.
TEST_F(DBusConfigurators, NetworkManagerServersGoInTheOldFormAlone) {
  // The applied connection as NetworkManager reports it: the host's servers, then the tunnel's.
  auto applied = [&](uint32_t server, const char* text) {
    // Run before each request so that "dns-data" is there to be removed. Without the second run,
    // Reset would read settings already stripped of it and the check in sent would prove nothing.
    fakes_->AddDevice(
        "eth0", {{"ipv4", {{"method", V::String("manual")}, {"dns", V::U32s({server})}, {"dns-data", V::String(text)}}},
                 {"ipv6", {{"method", V::String("auto")}, {"dns-data", V::String("2001:db8::1")}}}});
  };
  // Checks what the last Reapply carried. "ipv6" is looked at as well, because its "dns-data" has
  // to go even when no IPv6 server is set.
  auto sent = [&](const char* step, const V& ipv4_dns) {
    auto s = fakes_->Applied("eth0");
    EXPECT_EQ(s["ipv4"]["dns"], ipv4_dns) << step;
    for (const char* group : {"ipv4", "ipv6"}) EXPECT_FALSE(s[group].contains("dns-data")) << step << " " << group;
  };
  NMConfigurator nm(Deps());
  applied(0x0101A8C0, "192.168.1.1");
  ASSERT_TRUE(nm.SetDNS({"eth0", 2}, {A("10.0.0.2")}, true).has_value());
  sent("set", V::U32s({0x0200000A}));
  applied(0x0200000A, "10.0.0.2");
  ASSERT_TRUE(nm.Reset({"eth0", 2}).has_value());
  sent("reset", V::U32s({0x0101A8C0}));
}

// The record may be dropped only after Reapply has succeeded. If the failed Reset had already
// forgotten it, the retry would switch to automatic DNS with an empty list instead of 192.168.1.1.
TEST_F(DBusConfigurators, NetworkManagerKeepsTheOriginalWhenRestoringFails) {
  AddStaticEth0();
  NMConfigurator nm(Deps());
  ASSERT_TRUE(nm.SetDNS({"eth0", 2}, {A("10.0.0.1")}, false).has_value());
  fakes_->FailMember("Reapply");
  auto r = nm.Reset({"eth0", 2});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "NetworkManager: Reapply failed");
  fakes_->HealMember("Reapply");
  ASSERT_TRUE(nm.Reset({"eth0", 2}).has_value());
  EXPECT_EQ(fakes_->Applied("eth0")["ipv4"]["dns"], V::U32s({0x0101A8C0}));
}

TEST_F(DBusConfigurators, RefusalAndFailuresStopBeforeTheService) {
  // The device exists, so a failure below cannot come from a missing interface.
  fakes_->AddDevice("eth0", {{"ipv4", {}}, {"ipv6", {}}});
  struct Case {
    std::string name;
    bool nm;
    bool authorized;
    bool authority_fails;
    bool no_authority;
    std::string want;
    // Left empty where only the text is checked; a refusal must also be recognisable as
    // ErrNotAuthorized.
    base::Error is;
  };
  // A failed check under NetworkManager carries the prefix twice, since the error is wrapped at
  // two levels, while a refusal is wrapped once. systemd-resolved has a single prefix in both
  // cases.
  const Case cases[] = {
      {"nm refused", true, false, false, false, "NetworkManager: not authorized to change DNS", ErrNotAuthorized},
      {"resolved refused", false, false, false, false, "systemd-resolve: not authorized to change DNS",
       ErrNotAuthorized},
      {"nm check fails", true, true, true, false, "NetworkManager: NetworkManager: authority unavailable", {}},
      {"resolved check fails", false, true, true, false, "systemd-resolve: authority unavailable", {}},
      {"nm without authority",
       true,
       true,
       false,
       true,
       "NetworkManager: NetworkManager: can't create PolicyKit authority",
       {}},
      {"resolved without authority", false, true, false, true, "systemd-resolve: can't create PolicyKit authority", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_->Clear();
    fakes_->SetAuthorized(c.authorized);
    fakes_->SetAuthorityFails(c.authority_fails);
    DBusDeps deps = Deps();
    // A null authority stands for one that could not be created; the configurator must then fail
    // without sending anything.
    if (c.no_authority) deps.authority = [](const dbus::bus::ConnectionPtr&) { return nullptr; };
    std::unique_ptr<Configurator> conf;
    if (c.nm) {
      conf = std::make_unique<NMConfigurator>(deps);
    } else {
      conf = std::make_unique<SystemdConfigurator>(deps);
    }
    // Reset needs the same permission as SetDNS, so both are tried on the same object.
    for (bool set : {true, false}) {
      auto r = set ? conf->SetDNS({"eth0", 2}, {A("10.0.0.1")}, true) : conf->Reset({"eth0", 2});
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.want);
      if (c.is) {
        EXPECT_TRUE(base::Is(r.error(), c.is));
      }
    }
    // One check for SetDNS and one for Reset, with no service call after either. Without an
    // authority not even the check goes out.
    Members want = c.no_authority ? Members{} : Members{"CheckAuthorization", "CheckAuthorization"};
    EXPECT_EQ(fakes_->Members(), want);
  }
}

// The failed connection is remembered for the configurator's lifetime: later calls fail at once
// instead of connecting again, and the reason is logged a single time.
TEST_F(DBusConfigurators, UnreachableBusIsTriedOnceAndFailsEveryCall) {
  for (bool nm : {true, false}) {
    SCOPED_TRACE(nm ? "NetworkManager" : "systemd-resolved");
    ::testing::dnslog::LogCapture log;
    int attempts = 0;
    DBusDeps deps;
    // Deps() is not used here, so nothing leads to the fixture's running bus.
    deps.conn_provider = [&attempts]() -> base::Result<dbus::bus::ConnectionPtr> {
      ++attempts;
      // Not a real failed connect: the D-Bus library leaks its bus object on that path.
      return base::Fail(base::NewError("connect: no such file or directory"));
    };
    std::unique_ptr<Configurator> conf;
    if (nm) {
      conf = std::make_unique<NMConfigurator>(deps);
    } else {
      conf = std::make_unique<SystemdConfigurator>(deps);
    }
    std::string message = nm ? "NetworkManager" : "systemd-resolve";
    // Two rounds of SetDNS and Reset make four calls, all of which have to fail alike while
    // attempts stays at 1.
    for (int i = 0; i < 2; ++i) {
      for (bool set : {true, false}) {
        auto r = set ? conf->SetDNS({"eth0", 2}, {A("10.0.0.1")}, true) : conf->Reset({"eth0", 2});
        ASSERT_FALSE(r.has_value());
        // The caller gets the fixed ErrInternalFailure; the connection error itself does not
        // appear in the text.
        EXPECT_EQ(r.error().Text(), message + ": internal configurator failure");
        EXPECT_TRUE(base::Is(r.error(), ErrInternalFailure));
      }
    }
    EXPECT_EQ(attempts, 1);
    std::string component = nm ? "component=network_manager_dns" : "component=systemd_resolved_dns";
    EXPECT_EQ(log.Matching({"level=error", component, "procedure=dbus_connect"}).size(), 1u);
  }
  // The fake services were up all along, so an empty record shows that neither configurator
  // reached them by another way.
  EXPECT_TRUE(fakes_->Calls().empty());
}

// The lookup of the device fails after the permission check, so neither GetAppliedConnection nor
// Reapply follows and no settings change.
TEST_F(DBusConfigurators, NetworkManagerServiceErrorsAreReturned) {
  NMConfigurator nm(Deps());
  auto r = nm.SetDNS({"nosuch0", 9}, {A("10.0.0.1")}, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "NetworkManager: No device found for the requested iface.");
  EXPECT_EQ(fakes_->Members(), (Members{"CheckAuthorization", "GetDeviceByIpIface"}));
}

TEST_F(DBusConfigurators, SystemdResolvedRemembersTheLinksServersOnce) {
  fakes_->SetDnsEntries({{7, 2, {192, 168, 1, 1}}, {3, 2, {10, 9, 9, 9}}});
  SystemdConfigurator conf(Deps());
  EXPECT_EQ(conf.Mechanism(), MechanismSystemdResolved);
  ASSERT_TRUE(conf.SetDNS({"tun0", 7}, {A("10.0.0.1"), A("2001:db8::1")}, true).has_value());
  ASSERT_TRUE(conf.SetDNS({"tun0", 7}, {A("10.0.0.2")}, true).has_value());  // keeps 192.168.1.1
  ASSERT_TRUE(conf.Reset({"tun0", 7}).has_value());
  ASSERT_TRUE(conf.Reset({"tun0", 7}).has_value());  // forgotten: revert

  auto calls = fakes_->Calls();
  struct Want {
    std::string member, signature, args;
  };
  // Four requests in a row: two SetDNS, then two Reset. Families 2 and 10 are AF_INET and AF_INET6
  // on Linux. The domain "." with true makes the link a route for all names, and the first Reset
  // takes that back with an empty list. The second SetDNS reads the servers again but does not
  // overwrite the record.
  const std::vector<Want> want = {
      {"CheckAuthorization", "(sa{sv})sa{ss}us", ""},
      {"Get", "ss", "org.freedesktop.resolve1.Manager DNS"},
      {"SetLinkDNS", "ia(iay)", "7 [(2,[10 0 0 1]) (10,[32 1 13 184 0 0 0 0 0 0 0 0 0 0 0 1])]"},
      {"SetLinkDomains", "ia(sb)", "7 [(\".\",true)]"},
      {"CheckAuthorization", "(sa{sv})sa{ss}us", ""},
      {"Get", "ss", "org.freedesktop.resolve1.Manager DNS"},
      {"SetLinkDNS", "ia(iay)", "7 [(2,[10 0 0 2])]"},
      {"SetLinkDomains", "ia(sb)", "7 [(\".\",true)]"},
      {"CheckAuthorization", "(sa{sv})sa{ss}us", ""},
      {"Get", "ss", "org.freedesktop.resolve1.Manager DNS"},
      {"SetLinkDNS", "ia(iay)", "7 [(2,[192 168 1 1])]"},
      {"SetLinkDomains", "ia(sb)", "7 []"},
      {"CheckAuthorization", "(sa{sv})sa{ss}us", ""},
      {"RevertLink", "i", "7"},
  };
  // An assertion rather than an expectation, because the loop indexes calls by want's length.
  ASSERT_EQ(calls.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    // Members are recorded with their interface in front; the leading dot makes the whole last
    // part match, so that "Get" does not fit a longer name ending in it.
    EXPECT_TRUE(calls[i].member.ends_with("." + want[i].member)) << calls[i].member;
    EXPECT_EQ(calls[i].signature, want[i].signature);
    // These arguments hold details that differ between runs, so the table leaves them empty and
    // only the action is looked for.
    if (want[i].member == "CheckAuthorization") {
      EXPECT_NE(calls[i].args.find("action=org.freedesktop.resolve1.set-dns-servers"), std::string::npos);
    } else {
      EXPECT_EQ(calls[i].args, want[i].args);
    }
  }
}

// A link recorded as having no servers is not the same as a link with no record: the first gets
// its empty list back, the second is reverted.
TEST_F(DBusConfigurators, SystemdResolvedResetOfALinkWithoutServers) {
  struct Case {
    std::string name;
    bool remember;
    Members reset_calls;
  };
  const Case cases[] = {
      {"remembered empty list", true, {"CheckAuthorization", "Get", "SetLinkDNS", "SetLinkDomains"}},
      {"nothing remembered", false, {"CheckAuthorization", "RevertLink"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The only entry belongs to link 3, so what is remembered for link 7 is an empty list.
    fakes_->SetDnsEntries({{3, 2, {10, 9, 9, 9}}});
    SystemdConfigurator conf(Deps());
    ASSERT_TRUE(conf.SetDNS({"tun0", 7}, {A("10.0.0.1")}, c.remember).has_value());
    // Drops the calls made by SetDNS, so that the indexes below count from the start of Reset.
    fakes_->Clear();
    ASSERT_TRUE(conf.Reset({"tun0", 7}).has_value());
    EXPECT_EQ(fakes_->Members(), c.reset_calls);
    if (c.remember) {
      auto calls = fakes_->Calls();
      // Index 2 is SetLinkDNS and 3 is SetLinkDomains, both sent for link 7 with nothing in the
      // list.
      EXPECT_EQ(calls[2].args, "7 []");
      EXPECT_EQ(calls[3].args, "7 []");
    }
  }
}

TEST_F(DBusConfigurators, SystemdResolvedUnreadableServersAreLoggedNotFatal) {
  // This bus serves the DNS property as strings, a shape the configurator cannot decode into link,
  // family and address.
  StartBus({.dns_shape = testing_dbus::FakeServices::DnsShape::kStrings});
  ::testing::dnslog::LogCapture log;
  SystemdConfigurator conf(Deps());
  // Losing the old servers must not keep the new ones from being set, so SetDNS succeeds and the
  // problem shows only in the log.
  ASSERT_TRUE(conf.SetDNS({"tun0", 7}, {A("10.0.0.1")}, true).has_value());
  EXPECT_EQ(log.Matching({"level=error", "component=systemd_resolved_dns", "procedure=set_dns", "DNS property"}).size(),
            1u);
  fakes_->Clear();
  ASSERT_TRUE(conf.Reset({"tun0", 7}).has_value());  // nothing was stored
  EXPECT_EQ(fakes_->Members(), (Members{"CheckAuthorization", "RevertLink"}));
}

TEST_F(DBusConfigurators, SystemdResolvedServiceErrorsAreReturned) {
  struct Case {
    std::string failing;
    Members calls;
  };
  // SetDNS runs without remember_defaults, so no Get appears. A failure in SetLinkDNS also keeps
  // SetLinkDomains from being sent.
  const Case cases[] = {
      {"SetLinkDNS", {"CheckAuthorization", "SetLinkDNS"}},
      {"SetLinkDomains", {"CheckAuthorization", "SetLinkDNS", "SetLinkDomains"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // A new bus for each case, so that no failing member or recorded call is left from the one
    // before.
    StartBus({});
    fakes_->FailMember(c.failing);
    SystemdConfigurator conf(Deps());
    auto r = conf.SetDNS({"tun0", 7}, {A("10.0.0.1")}, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "systemd-resolve: " + c.failing + " failed");
    EXPECT_EQ(fakes_->Members(), c.calls);
  }
  fakes_->FailMember("RevertLink");
  // A new configurator has nothing remembered, so Reset goes straight to RevertLink.
  SystemdConfigurator conf(Deps());
  auto r = conf.Reset({"tun0", 7});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "systemd-resolve: RevertLink failed");
}

}  // namespace
}  // namespace dns
