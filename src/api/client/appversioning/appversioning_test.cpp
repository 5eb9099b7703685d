/*
 * Runs GetStatus through a table of backend answers and checks the summary or the error text for
 * each. The rows share one fake backend, one client and a clock fixed at kNow, so the expected
 * expiry is the same for every successful row.
 */
#include <gtest/gtest.h>

#include "api/client/appversioning/appversioning.h"
#include "core/errors.h"
#include "testing/apiclient/apiclient.h"
#include "testing/fakeclock/fake_clock.h"

namespace api::client::appversioning {
namespace {

namespace fb = testing::fakebackend;
namespace ac = testing::apiclient;

const base::Time kNow = base::Time::FromUnix(1700000000);

TEST(AppVersionStatus, Answers) {
  // Set before the first request, so that the header sent and the summary's UserAgent agree.
  httpext::SetUserAgent("Test Linux", *core::ParseVersion("2.5.1-test7"));
  fb::Backend server;
  fakeclock::FakeClock clock(kNow);
  clock.SleepReturnsAtOnce();
  auto remote = NewRemote(server.URL(), ac::ClientFor(server), logging::Nop(), &clock);
  // The two headers lie one hour apart but far from the clock's time. The expiry is therefore kNow
  // plus that hour, not the literal 11:00.
  const std::vector<std::pair<std::string, std::string>> hour = {{"Date", "Mon, 01 Jan 2024 10:00:00 GMT"},
                                                                 {"Expires", "Mon, 01 Jan 2024 11:00:00 GMT"}};
  // An empty err marks a row that must succeed; an empty supported stands for the zero version.
  struct Case {
    const char* name;
    fb::Reply reply;
    std::string err;
    core::AppVersionStatus status;
    std::string supported;
  };
  const Case cases[] = {
      {"supported", fb::Json(200, R"({"status":"supported","supported_version":"2.1.0"})", hour), "",
       core::AppVersionStatus::kSupported, "2.1.0"},
      {"warning without a version", fb::Json(200, R"({"status":"warning"})", hour), "",
       core::AppVersionStatus::kWarning, ""},
      {"critical, unreadable version", fb::Json(200, R"({"status":"critical","supported_version":"v-next"})", hour), "",
       core::AppVersionStatus::kCritical, ""},
      {"unknown status", fb::Json(200, R"({"status":"fine"})", hour), "cannot parse app version status", {}, ""},
      {"wrong case", fb::Json(200, R"({"status":"Supported"})", hour), "cannot parse app version status", {}, ""},
      {"no status", fb::Json(200, "{}", hour), "cannot parse app version status", {}, ""},
      {"403 although no token was sent",
       fb::Reply{403, {}, ""},
       "authentication token is not present or expired",
       {},
       ""},
      {"5xx", fb::Reply{500, {}, "x"}, "500: x", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is the same for each row, so its answer is set right before the call.
    server.Reply("GET", "/v1/app-versions/status", c.reply);
    auto r = remote->GetStatus(base::Background());
    EXPECT_EQ(r ? "" : r.error().Text(), c.err);
    // A failed row has no summary to look at; its error text was already compared.
    if (!r) continue;
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->SupportedVersion.IsZero() ? "" : r->SupportedVersion.String(), c.supported);
    EXPECT_TRUE(r->ExpiresAt.Equal(kNow.Add(std::chrono::hours(1))));
    EXPECT_TRUE(r->CheckedVersion.IsZero());
    // The summary names the User-Agent the backend judged.
    EXPECT_EQ(r->UserAgent, server.Requests().back().Header("User-Agent"));
  }
  // Covers the requests of the failing rows as well.
  for (const auto& r : server.Requests()) EXPECT_FALSE(r.HasHeader("Authorization"));
}

}  // namespace
}  // namespace api::client::appversioning
