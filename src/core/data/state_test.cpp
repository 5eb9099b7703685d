/*
 * Exercises State from one thread and then from several. The single-threaded tests cover the
 * starting values, the independence of stored copies, the fields GetStatus gathers and the reach
 * of Reset. The last test runs writers against readers to show that a record is replaced as a
 * whole.
 */
#include "core/data/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace core::data {
namespace {

// Pins the defaults a service sees before anything has been stored, both through the getters and
// through GetStatus.
TEST(State, StartsEmpty) {
  State s;
  EXPECT_EQ(s.LoginStatus(), LoginStatus::kNotLoggedIn);
  EXPECT_EQ(s.VPNStatus(), VPNStatus::kNotConnected);
  EXPECT_EQ(s.User().Identifier, "");
  EXPECT_FALSE(s.IsVpnManual());
  EXPECT_EQ(s.ManualGateway(), "");
  EXPECT_FALSE(s.IsTarnWispKeyUploaded());
  Status st = s.GetStatus();
  EXPECT_EQ(st.LoginStatus, LoginStatus::kNotLoggedIn);
  EXPECT_EQ(st.VPNStatus, VPNStatus::kNotConnected);
  EXPECT_TRUE(st.WifiSSID.empty());
  EXPECT_TRUE(st.NetworkType.empty());
}

// Changing the source after the set, or the result after the get, must leave the stored record
// alone; the vector member would expose a shared buffer.
TEST(State, CopiesInAndOut) {
  State s;
  PeerInfo p{.Address = "10.0.0.1", .GatewayName = "gw", .CustomDNS = {"1.1.1.1"}};
  s.SetPeerInfo(p);
  p.Address = "changed";
  p.CustomDNS.push_back("9.9.9.9");
  PeerInfo got = s.PeerInfo();
  EXPECT_EQ(got.Address, "10.0.0.1");
  ASSERT_EQ(got.CustomDNS.size(), 1u);

  got.CustomDNS.clear();
  EXPECT_EQ(s.PeerInfo().CustomDNS.size(), 1u);
}

TEST(State, GetStatusTakesNetworkLoginAndVPN) {
  State s;
  s.SetNetworkStatus({.SSID = SSID("home"), .ConnType = kNetworkWifi, .Interface = "wlan0", .InterfaceIndex = 3});
  s.SetLoginStatus(LoginStatus::kLoggedIn);
  s.SetVPNStatus(VPNStatus::kConnecting);
  Status st = s.GetStatus();
  EXPECT_EQ(st.WifiSSID, "home");
  EXPECT_EQ(st.NetworkType, "wifi");
  EXPECT_EQ(st.LoginStatus, LoginStatus::kLoggedIn);
  EXPECT_EQ(st.VPNStatus, VPNStatus::kConnecting);
}

// The fields are given non-default values first, so a cleared one can be told from one that was
// kept.
TEST(State, ResetEmptiesOnlyInsightsUserAndCredentials) {
  State s;
  s.SetInsights({.IP = "1.2.3.4"});
  s.SetUser({.Identifier = "u"});
  s.SetCredentials({.Username = "n"});
  s.SetLoginStatus(LoginStatus::kLoggedIn);
  s.SetVPNStatus(VPNStatus::kConnected);
  s.SetPeerInfo({.Address = "a"});
  s.SetMQTTDetails({.Endpoint = "e"});
  s.SetIsVpnManual(true);
  s.SetTarnWispKeyUploaded(true);
  s.SetManualGateway("g");

  s.Reset();
  EXPECT_EQ(s.Insights().IP, "");
  EXPECT_EQ(s.User().Identifier, "");
  EXPECT_EQ(s.Credentials().Username, "");
  EXPECT_EQ(s.LoginStatus(), LoginStatus::kLoggedIn);
  EXPECT_EQ(s.VPNStatus(), VPNStatus::kConnected);
  EXPECT_EQ(s.PeerInfo().Address, "a");
  EXPECT_EQ(s.MQTTDetails().Endpoint, "e");
  EXPECT_TRUE(s.IsVpnManual());
  EXPECT_TRUE(s.IsTarnWispKeyUploaded());
  EXPECT_EQ(s.ManualGateway(), "g");
}

// Writers store records whose fields all carry the same number; a reader that ever sees two
// different numbers in one record has seen a torn copy.
TEST(State, ConcurrentReadersNeverSeeTornRecords) {
  State s;
  constexpr int kWriters = 3;
  constexpr int kReaders = 3;
  constexpr int kRounds = 2000;
  // Readers only count mismatches, and the main thread asserts on the total after joining them.
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value because the loop goes on changing w while the thread
    // runs.
    threads.emplace_back([&s, w] {
      for (int i = 0; i < kRounds; ++i) {
        // Writers use separate ranges, so no two store the same number: writer 1 in round 5 stores
        // 2005, while writer 0 stops at 1999.
        std::string n = std::to_string(w * kRounds + i);
        s.SetPeerInfo({.Address = n, .GatewayName = n, .GatewayID = n, .CustomDNS = {n, n, n}});
        s.SetUser({.Identifier = n, .Name = n, .Email = n});
        s.SetManualGateway(n);
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&s, &torn] {
      for (int i = 0; i < kRounds; ++i) {
        PeerInfo p = s.PeerInfo();
        // A read that comes before the first write also passes, since the empty strings are equal
        // and the DNS list has no entries.
        bool ok = p.GatewayName == p.Address && p.GatewayID == p.Address;
        for (const auto& d : p.CustomDNS) ok = ok && d == p.Address;
        User u = s.User();
        ok = ok && u.Name == u.Identifier && u.Email == u.Identifier;
        if (!ok) torn.fetch_add(1);
        (void)s.ManualGateway();
        (void)s.GetStatus();
      }
    });
  }
  // Joining also keeps s and torn alive for as long as the threads refer to them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  // Whichever writer came last, its complete record remains, with three DNS entries.
  EXPECT_EQ(s.PeerInfo().CustomDNS.size(), 3u);
}

}  // namespace
}  // namespace core::data
