/*
 * Runs the address lookup against a fake backend and a fake clock. The first test stacks Retry
 * over ErrorHandling over Remote and checks the error text and the number of requests for each
 * kind of answer. The second uses the bare Remote to check field decoding, the expiry and the
 * credentials sent.
 */
#include <gtest/gtest.h>

#include "api/client/ip/ip.h"
#include "core/errors.h"
#include "errmap/errmap.h"
#include "testing/apiclient/apiclient.h"
#include "testing/fakeclock/fake_clock.h"

namespace api::client::ip {
namespace {

namespace fb = testing::fakebackend;
namespace ac = testing::apiclient;

const base::Time kNow = base::Time::FromUnix(1700000000);
constexpr const char* kPath = "/v1/users/current/insights";

TEST(IPInsightsChain, WhatACallerReceives) {
  fb::Backend server;
  fakeclock::FakeClock clock(kNow);
  // Retry waits on this same clock, so the rows with four requests finish without real delays.
  clock.SleepReturnsAtOnce();
  auto chain = NewRetry(
      NewErrorHandling(NewRemote(server.URL(), ac::ClientFor(server), logging::Nop(), &clock), errmap::ErrorCodes),
      httpext::DefaultRetry, clock);
  struct Case {
    const char* name;
    fb::Reply reply;
    base::Context ctx;
    std::string err;
    size_t calls;
  };
  // Four calls mean the default retry ran out of attempts. The code mapped to 1029 stops after
  // one, and a missing token fails before a request is made. Code 77 arrives with status 200 and
  // is still an error, reported as 1100.
  const Case cases[] = {
      {"success", fb::Json(200, R"({"ip":"192.0.2.1"})"), ac::WithSession(), "", 1},
      {"4xx without a code", fb::Reply{401, {}, ""}, ac::WithSession(),
       "authentication token is not present or expired", 4},
      {"code mapped to 1029", fb::Json(400, R"({"code":301001,"message":"x"})"), ac::WithSession(),
       "400: invalid credentials", 1},
      {"known code", fb::Json(400, R"({"code":1002,"message":"x"})"), ac::WithSession(), "error code 1002: x", 4},
      {"unknown code", fb::Json(200, R"({"code":77,"message":"x"})"), ac::WithSession(), "error code 1100: x", 4},
      {"5xx", fb::Reply{502, {}, "gw"}, ac::WithSession(), "502: gw", 4},
      {"no token", fb::Json(200, "{}"), base::Background(), "authentication token not set", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Reply("GET", kPath, c.reply);
    // The request log keeps growing across the rows, so each row counts from its own start.
    size_t before = server.Requests().size();
    auto r = chain->GetIPInsights(c.ctx);
    EXPECT_EQ(r ? "" : r.error().Text(), c.err);
    EXPECT_EQ(server.Requests().size() - before, c.calls);
  }
}

TEST(IPInsightsRemote, FieldsAndExpiry) {
  fb::Backend server;
  fakeclock::FakeClock clock(kNow);
  clock.SleepReturnsAtOnce();
  auto remote = NewRemote(server.URL(), ac::ClientFor(server), logging::Nop(), &clock);
  server.Reply("GET", kPath,
               fb::Json(200,
                        R"({"ip":"192.0.2.1","country":"Norway","country_code":"NO","city":"Oslo","isp":"Tele",
                            "protected":true,"latitude":59.9,"longitude":10.7})",
                        {{"Date", "Mon, 01 Jan 2024 10:00:00 GMT"}, {"Expires", "Mon, 01 Jan 2024 10:05:00 GMT"}}));
  auto r = remote->GetIPInsights(ac::WithSession("tok"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->IP, "192.0.2.1");
  EXPECT_EQ(r->Country, "Norway");
  EXPECT_EQ(r->CountryCode, "NO");
  EXPECT_EQ(r->City, "Oslo");
  EXPECT_EQ(r->ISP, "Tele");
  EXPECT_TRUE(r->Protected);
  EXPECT_FLOAT_EQ(r->Location.Lat, 59.9f);
  EXPECT_FLOAT_EQ(r->Location.Lon, 10.7f);
  // The expiry is the gap between Expires and Date, here five minutes, added to the local clock;
  // the backend's own calendar date plays no part.
  EXPECT_TRUE(r->ExpiresAt.Equal(kNow.Add(std::chrono::minutes(5))));
  EXPECT_EQ(server.Requests().at(0).Header("Authorization"), ac::BasicFor("tok"));
}

}  // namespace
}  // namespace api::client::ip
