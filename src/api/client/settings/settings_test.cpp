/*
 * Runs the settings layers as one stack against a fake backend and checks what a caller of
 * GetOrgSettingsByUser gets back. Each test registers a reply on the server, sends a call down
 * through the layers and compares the error text, the number of requests or the converted
 * settings. Remote and Retry share one fake clock, so pauses between attempts cost no real time
 * and expiry times can be checked exactly.
 */
#include <gtest/gtest.h>

#include "api/client/settings/settings.h"
#include "core/errors.h"
#include "errmap/errmap.h"
#include "testing/apiclient/apiclient.h"
#include "testing/fakeclock/fake_clock.h"

namespace api::client::settings {
namespace {

namespace fb = testing::fakebackend;
namespace ac = testing::apiclient;

// The clock starts here, and expected expiry times are computed from this instant.
const base::Time kNow = base::Time::FromUnix(1700000000);
constexpr const char* kPath = "/v1/settings";

// Builds the stack from the inside out. Retry sits outside ErrorHandling, so it sees errors whose
// codes are already mapped.
std::shared_ptr<Transform> Chain(const fb::Backend& server, fakeclock::FakeClock& clock) {
  return NewTransform(NewRetry(
      NewErrorHandling(NewRemote(server.URL(), ac::ClientFor(server), logging::Nop(), &clock), errmap::ErrorCodes),
      httpext::DefaultRetry, clock));
}

TEST(OrgSettingsChain, WhatACallerReceives) {
  fb::Backend server;
  fakeclock::FakeClock clock(kNow);
  clock.SleepReturnsAtOnce();
  auto chain = Chain(server, clock);
  struct Case {
    const char* name;
    fb::Reply reply;
    base::Context ctx;
    std::string err;
    // Requests this case causes, retries included: 4 is a first attempt and three more, 1 means
    // the first answer was final, 0 means nothing was sent.
    size_t calls;
  };
  // Failures that end as the missing-token text are not repeated, while the other failing replies
  // use up all attempts. A 200 whose body carries a code is still an error. Codes are mapped
  // before they reach the text: 301008 appears as 1009 and the unlisted 5 as 1100.
  const Case cases[] = {
      {"success", fb::Json(200, "[]"), ac::WithSession(), "", 1},
      {"4xx without a code", fb::Reply{403, {}, ""}, ac::WithSession(),
       "authentication token is not present or expired", 1},
      {"code mapped to 1029", fb::Json(401, R"({"code":301001,"message":"x"})"), ac::WithSession(),
       "authentication token is not present or expired", 1},
      {"known code", fb::Json(400, R"({"code":301008,"message":"x"})"), ac::WithSession(), "error code 1009: x", 4},
      {"unknown code", fb::Json(200, R"({"code":5,"message":"x"})"), ac::WithSession(), "error code 1100: x", 4},
      {"5xx", fb::Reply{500, {}, ""}, ac::WithSession(), "500", 4},
      {"number value", fb::Json(200, R"([{"identifier":"a","value":5}])"), ac::WithSession(), "unknown type", 4},
      {"object value", fb::Json(200, R"([{"identifier":"a","value":{}}])"), ac::WithSession(), "unknown type", 4},
      {"no token", fb::Json(200, "[]"), base::Background(), "authentication token not set", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Reply("GET", kPath, c.reply);
    // The cases share one server whose request list keeps growing, so each case is counted as a
    // difference.
    size_t before = server.Requests().size();
    auto r = chain->GetOrgSettingsByUser(c.ctx, "u-1");
    EXPECT_EQ(r ? "" : r.error().Text(), c.err);
    EXPECT_EQ(server.Requests().size() - before, c.calls);
  }
}

TEST(OrgSettingsChain, ValuesAndDroppedEntries) {
  fb::Backend server;
  fakeclock::FakeClock clock(kNow);
  clock.SleepReturnsAtOnce();
  auto chain = Chain(server, clock);
  server.Reply("GET", kPath,
               fb::Json(200,
                        R"([{"identifier":"kill_switch","type":"bool","group":"vpn","description":"d","value":true},
                            {"identifier":"name","value":"Acme"},
                            {"identifier":"off","value":false},
                            {"identifier":"nothing","value":null},
                            {"identifier":"","group":"","description":"","value":null},
                            {"group":"only a group"}])",
                        {{"Date", "2024-01-01 10:00:00"}, {"Expires", "2024-01-01 10:30:00"}}));
  auto r = chain->GetOrgSettingsByUser(ac::WithSession(), "u-42");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->UserID, "u-42");
  struct Want {
    std::string id, value, group, description;
  };
  // Five of the six entries survive in the order sent. The fifth is dropped because its texts are
  // all empty, while a lone identifier or a lone group is enough to keep an entry.
  const Want want[] = {{"kill_switch", "true", "vpn", "d"},
                       {"name", "Acme", "", ""},
                       {"off", "false", "", ""},
                       {"nothing", "", "", ""},
                       {"", "", "only a group", ""}};
  ASSERT_EQ(r->Settings.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r->Settings[i].Identifier, want[i].id);
    EXPECT_EQ(r->Settings[i].Value, want[i].value);
    EXPECT_EQ(r->Settings[i].Group, want[i].group);
    EXPECT_EQ(r->Settings[i].Description, want[i].description);
    EXPECT_EQ(r->Settings[i].Name, "");
    // Date and Expires lie 30 minutes apart, and that span is added to the local clock, so the
    // server's own date does not matter.
    EXPECT_TRUE(r->Settings[i].ExpiresAt.Equal(kNow.Add(std::chrono::minutes(30))));
  }
}

TEST(OrgSettingsChain, EmptyListKeepsTheUser) {
  fb::Backend server;
  fakeclock::FakeClock clock(kNow);
  clock.SleepReturnsAtOnce();
  server.Reply("GET", kPath, fb::Json(200, "[]"));
  auto r = Chain(server, clock)->GetOrgSettingsByUser(ac::WithSession(), "given");
  ASSERT_TRUE(r);
  // The answer names no user, so the identifier has to come from the argument.
  EXPECT_EQ(r->UserID, "given");
  EXPECT_TRUE(r->Settings.empty());
}

}  // namespace
}  // namespace api::client::settings
