/*
 * Runs the DNS client directly, with no layers around it, against a fake backend. Each case sets
 * one answer and one context, then compares the error text or the returned addresses in order.
 */
#include <gtest/gtest.h>

#include "api/client/vizidororov/vizidororov.h"
#include "testing/apiclient/apiclient.h"
#include "testing/fakeclock/fake_clock.h"

namespace api::client::vizidororov {
namespace {

namespace fb = testing::fakebackend;
namespace ac = testing::apiclient;

const base::Time kNow = base::Time::FromUnix(1700000000);

TEST(ThreatBlockingDNS, Answers) {
  fb::Backend server;
  fakeclock::FakeClock clock(kNow);
  clock.SleepReturnsAtOnce();
  // The null logger is deliberate: it exercises the replacement made in NewRemote.
  auto remote = NewRemote(server.URL(), ac::ClientFor(server), nullptr, &clock);
  struct Case {
    const char* name;
    fb::Reply reply;
    base::Context ctx;
    std::string err;
    std::vector<std::string> addresses;
  };
  const std::vector<std::pair<std::string, std::string>> hour = {{"Date", "Mon, 01 Jan 2024 10:00:00 GMT"},
                                                                 {"Expires", "Mon, 01 Jan 2024 11:00:00 GMT"}};
  // The empty list must succeed with no servers. The 403 comes back as plain status and body,
  // since nothing translates it here. The last case fails for its missing token although the
  // backend would answer 200.
  const Case cases[] = {
      {"two servers",
       fb::Json(200, R"([{"ip_address":"9.9.9.9"},{"ip_address":"149.112.112.112"}])", hour),
       ac::WithSession(),
       "",
       {"9.9.9.9", "149.112.112.112"}},
      {"none", fb::Json(200, "[]", hour), ac::WithSession(), "", {}},
      {"refused", fb::Reply{403, {}, "no"}, ac::WithSession(), "403: no", {}},
      {"no token", fb::Json(200, "[]"), base::Background(), "authentication token not set", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Reply("GET", "/v1/dns/wardlume", c.reply);
    auto r = remote->GetTBServers(c.ctx);
    EXPECT_EQ(r ? "" : r.error().Text(), c.err);
    // An expected failure has no list to compare.
    if (!r) continue;
    ASSERT_EQ(r->size(), c.addresses.size());
    for (size_t i = 0; i < r->size(); ++i) {
      EXPECT_EQ((*r)[i].Address, c.addresses[i]);
      // Date and Expires lie an hour apart, so every server expires at kNow plus one hour.
      EXPECT_TRUE((*r)[i].ExpiresAt.Equal(kNow.Add(std::chrono::hours(1))));
    }
  }
}

}  // namespace
}  // namespace api::client::vizidororov
