/*
 * Runs the service against a fake backend and a clock moved by hand, and judges it by its verdict,
 * the waits it returns and the requests the backend counted. Rig wires the parts together with the
 * feature enabled and the device allowed; a test then replaces single replies to bring about its
 * case. Most tests call Pass first, because without it the switch is off and no rules are stored.
 * Since time moves only through Advance, the expected waits are exact.
 */
#include "dsp/dsp.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/servicestack/servicestack.h"

namespace dsp {
namespace {

namespace fb = testing::fakebackend;
namespace ss = testing::servicestack;
using namespace std::chrono_literals;

constexpr const char* kRulesPath = "/v1/device-security-posture/platforms/linux/rules";
constexpr const char* kEvaluatePath = "/v2/device-security-posture/device/evaluate";
constexpr const char* kCompliancePath = "/v1/device-security-posture/devices/dev-1/compliance";

// The value is a JSON boolean here, while SwitchOn compares text; the first case of the switch
// test covers that step.
constexpr const char* kEnabled = R"([{"identifier": "device_security_posture", "type": "bool", "value": true}])";

// Rules of every kind; the files are looked up under the test's own root.
constexpr const char* kRules = R"({
  "string_criteria": [
    {"identifier": "file_exists", "criteria": "/watched"},
    {"identifier": "file_exists", "criteria": "/dir"},
    {"identifier": "file_exists", "criteria": "/dir/../dir"},
    {"identifier": "file_exists"},
    {"identifier": "process_running", "criteria": "/dir"}],
  "version_criteria": [
    {"identifier": "os_version"}, {"identifier": "skyfarrow_version"}, {"identifier": "other"}],
  "boolean_criteria": [{"identifier": "firewall", "value": true}]})";

// The order of the members matters: root is derived from s, and svc, which holds references into s
// and files, comes last so that it is destroyed first.
struct Rig {
  ss::Stack s;
  std::filesystem::path root = s.dir.path() / "root";
  std::shared_ptr<fs::FS> files;
  api::client::dsp::ClientPtr client;
  std::unique_ptr<Service> svc;

  Rig() {
    std::filesystem::create_directories(root / "dir");
    // Rule paths are resolved under root, so "/watched" is root/watched and the host's own files
    // play no part.
    files = fs::DirFS(root.string());
    auto c = api::client::dsp::NewClient(s.server.URL(), "dev-1", *core::ParseVersion("3.0.0"), s.http, logging::Nop(),
                                         &s.clock);
    EXPECT_TRUE(c.has_value());
    client = *c;
    svc = std::make_unique<Service>(Dependencies{*core::ParseVersion("6.1.0"), *core::ParseVersion("3.0.0"), *files,
                                                 s.state, *s.sessions, *s.renew, *s.store, client, s.log.Logger(),
                                                 s.clock});
    s.LogIn(s.SessionExpiringIn(24h));
    s.server.Reply("GET", ss::kSettingsPath, ss::Hour(kEnabled));
    s.server.Reply("GET", kRulesPath, ss::Hour(kRules));
    s.server.Reply("POST", kEvaluatePath, fb::Json(200, R"({"status": "allow"})"));
    s.server.Reply("GET", kCompliancePath, fb::Json(200, R"({"status": "allow"})"));
  }
  // Follows the switch and downloads the rules, as the first loop pass does.
  void Pass() { svc->OnDataUpdate(base::Background()); }
  // Creating a file that a rule watches is how the tests change the posture.
  void Touch(const std::string& name) { std::ofstream(root / name) << "x"; }
};

TEST(Switch, OnlyTheExactTextTrueEnables) {
  struct Case {
    const char* name;
    fb::Reply settings;
    bool enabled;
  };
  const Case cases[] = {
      {"boolean true", ss::Hour(kEnabled), true},
      {"text true", ss::Hour(R"([{"identifier": "device_security_posture", "type": "string", "value": "true"}])"),
       true},
      {"capital T", ss::Hour(R"([{"identifier": "device_security_posture", "type": "string", "value": "True"}])"),
       false},
      {"one", ss::Hour(R"([{"identifier": "device_security_posture", "type": "string", "value": "1"}])"), false},
      {"missing", ss::Hour(R"([{"identifier": "kill_switch", "type": "bool", "value": true}])"), false},
      {"fetch fails", fb::Json(500, ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // Replaces the reply set up by Rig, before the first fetch is made.
    r.s.server.Reply("GET", ss::kSettingsPath, c.settings);
    r.Pass();
    EXPECT_EQ(r.svc->Enabled(), c.enabled);
    // The single download shows that the pass went on to the rules; with the switch off it must
    // stop before them.
    EXPECT_EQ(r.s.Count(kRulesPath), c.enabled ? 1u : 0u);
    if (!c.enabled) {
      // Zero tells the caller that the feature is off, and both modes must say so without posting.
      EXPECT_EQ(r.svc->Evaluate(base::Background(), false), 0s);
      EXPECT_EQ(r.svc->Evaluate(base::Background(), true), 0s);
      EXPECT_EQ(r.s.Count(kEvaluatePath), 0u);
    }
  }
}

TEST(Switch, AFailedSettingsFetchClearsTheVerdict) {
  Rig r;
  r.Pass();
  r.svc->Evaluate(base::Background(), false);
  EXPECT_EQ(r.svc->Compliant(), std::optional<bool>(true));
  r.s.server.Reply("GET", ss::kSettingsPath, fb::Json(500, ""));
  // Without this step the next fetch could be answered from the cache and the 500 would go unseen.
  r.s.clock.Advance(2h);  // the cached settings expired
  r.Pass();
  EXPECT_FALSE(r.svc->Enabled());
  EXPECT_EQ(r.svc->Compliant(), std::nullopt);
}

TEST(Evaluate, PostsTheDeviceValuesOfEveryRule) {
  Rig r;
  r.Touch("watched");
  r.Pass();
  // The first evaluation posts, so the full three hours are returned.
  EXPECT_EQ(r.svc->Evaluate(base::Background(), false), 3h);
  auto bodies = r.s.Bodies("POST", kEvaluatePath);
  ASSERT_EQ(bodies.size(), 1u);
  // "/dir" is true because a directory passes Stat as well, while "/dir/../dir" is false although
  // it leads to the same place. The rule without a path and the one of another kind stay false.
  // The firewall rule came with true and goes out as false, so the value in the rules is not
  // echoed as the device's own.
  EXPECT_EQ(bodies[0], R"({"device_identifier":"dev-1","skyfarrow_version":"3.0.0","platform_identifier":"linux",)"
                       R"("string_criteria":[{"identifier":"file_exists","criteria":"/watched","value":true},)"
                       R"({"identifier":"file_exists","criteria":"/dir","value":true},)"
                       R"({"identifier":"file_exists","criteria":"/dir/../dir","value":false},)"
                       R"({"identifier":"file_exists","value":false},)"
                       R"({"identifier":"process_running","criteria":"/dir","value":false}],)"
                       R"("version_criteria":[{"identifier":"os_version","value":{"major":6,"minor":1,"patch":0}},)"
                       R"({"identifier":"skyfarrow_version","value":{"major":3,"minor":0,"patch":0}},)"
                       R"({"identifier":"other","value":{"major":0}}],)"
                       R"("boolean_criteria":[{"identifier":"firewall","value":false}]})"
                       "\n");
  EXPECT_EQ(r.svc->Compliant(), std::optional<bool>(true));
  EXPECT_TRUE(r.s.log.Contains("file check"));
}

TEST(Evaluate, AutomaticPostsOnlyAChangedPostureOrEveryThreeHours) {
  Rig r;
  auto ctx = base::Background();
  r.Pass();
  EXPECT_EQ(r.svc->Evaluate(ctx, false), 3h);
  // No time has passed, so the rest of the interval is still 3 h; the count of one below tells
  // this skip from a post.
  EXPECT_EQ(r.svc->Evaluate(ctx, false), 3h);
  EXPECT_EQ(r.s.Count(kEvaluatePath), 1u);
  EXPECT_TRUE(r.s.log.Contains("nothing to do"));

  r.s.clock.Advance(1h);
  // 3 h less the hour gone by.
  EXPECT_EQ(r.svc->Evaluate(ctx, false), 2h);
  EXPECT_EQ(r.s.Count(kEvaluatePath), 1u);

  r.Touch("watched");  // the posture changed
  // Only an hour after the last post, so it is the new file alone that causes this one.
  EXPECT_EQ(r.svc->Evaluate(ctx, false), 3h);
  EXPECT_EQ(r.s.Count(kEvaluatePath), 2u);

  r.s.clock.Advance(3h);
  EXPECT_EQ(r.svc->Evaluate(ctx, false), 3h);
  // The posture is the same as before; this post is due to the three hours.
  EXPECT_EQ(r.s.Count(kEvaluatePath), 3u);

  // Unreachable backend: no verdict, no time moved, so the next pass posts again.
  r.s.server.Reply("POST", kEvaluatePath, fb::Json(500, ""));
  r.s.clock.Advance(3h);
  r.svc->Evaluate(ctx, false);
  EXPECT_EQ(r.svc->Compliant(), std::nullopt);
  r.svc->Evaluate(ctx, false);
  // Three posts before the failure and two that failed. Had the first failure moved the time, the
  // second call would have been skipped and the count would be 4.
  EXPECT_EQ(r.s.Count(kEvaluatePath), 5u);
}

TEST(Evaluate, ManualPostsAtMostOnceAMinute) {
  Rig r;
  auto ctx = base::Background();
  r.Pass();
  EXPECT_EQ(r.svc->Evaluate(ctx, true), 60s);
  EXPECT_EQ(r.s.Count(kEvaluatePath), 1u);
  // One download from Pass and one from the manual evaluation, which does not look at the
  // three-hour interval.
  EXPECT_EQ(r.s.Count(kRulesPath), 2u) << "a manual evaluation downloads the rules first";
  r.s.clock.Advance(20s);
  // 60 s less the 20 gone by, and neither a download nor a post.
  EXPECT_EQ(r.svc->Evaluate(ctx, true), 40s);
  EXPECT_EQ(r.s.Count(kEvaluatePath), 1u);

  // One that did not reach the backend leaves the next free to post at once.
  r.s.clock.Advance(40s);
  // 20 + 40 = 60 s have passed, which is no longer under the interval. The queued 500 is used up
  // by one post, after which the standing "allow" answers again.
  r.s.server.Enqueue("POST", kEvaluatePath, fb::Json(500, ""));
  EXPECT_EQ(r.svc->Evaluate(ctx, true), 60s);
  // No time has passed since the failed post, so a recorded time would have returned early and
  // left the count at 2.
  EXPECT_EQ(r.svc->Evaluate(ctx, true), 60s);
  EXPECT_EQ(r.s.Count(kEvaluatePath), 3u);
}

TEST(Evaluate, WithoutRulesThereIsNoVerdict) {
  Rig r;
  // Enabled, but no rules were ever downloaded.
  r.svc->AfterSettingChange(base::Background(), core::OrgSettings{});  // switch read as off: nothing else
  EXPECT_FALSE(r.svc->Enabled());
  // Login turns the switch on but downloads no rules, which gives the state this test needs.
  r.svc->AfterLogin(base::Background());
  ASSERT_TRUE(r.svc->Enabled());
  // With nothing to post the caller is still told to come back after the full interval.
  EXPECT_EQ(r.svc->Evaluate(base::Background(), false), 3h);
  EXPECT_EQ(r.svc->Compliant(), std::nullopt);
  EXPECT_TRUE(r.s.log.Contains("DSP is not configured"));
  EXPECT_EQ(r.s.Count(kEvaluatePath), 0u);
}

TEST(Evaluate, AManualEvaluationWaitsForTheRulesOnlySoLong) {
  Rig r;
  r.svc->AfterLogin(base::Background());
  ASSERT_TRUE(r.svc->Enabled());
  r.s.server.Reply("GET", kRulesPath, fb::Json(500, ""));
  std::atomic<bool> done{false};
  base::Duration next{};
  // Evaluate blocks on the clock, so it needs a thread of its own while this one moves the time.
  std::thread manual([&] {
    next = r.svc->Evaluate(base::Background(), true);
    done = true;
  });
  // Retries of the download wait on the clock; time moves in steps until the bound ends it.
  for (int i = 0; i < 400 && !done; ++i) {
    // The deadline and the pause between retries both wait on this clock. Time moves only when
    // both are in place, so that a step is not spent before the pause has begun. Twelve steps of 5
    // s reach the 60 s bound; 400 passes leave ample room.
    if (r.s.clock.BlockUntil(2, 50ms)) r.s.clock.Advance(5s);
  }
  manual.join();
  // Read after the join, so next needs no atomic of its own.
  EXPECT_EQ(next, 60s);
  // At least one retry took place before the bound ended the download.
  EXPECT_GE(r.s.Count(kRulesPath), 2u);
  EXPECT_EQ(r.s.Count(kEvaluatePath), 0u);
  EXPECT_TRUE(r.s.log.Contains("DSP is not configured"));
}

TEST(Verdict, BecomingAllowedRefreshesGatewaysAndCredentials) {
  Rig r;
  auto ctx = base::Background();
  r.Pass();
  r.s.server.Reply("POST", kEvaluatePath, fb::Json(200, R"({"status": "block"})"));
  r.svc->Evaluate(ctx, false);
  EXPECT_EQ(r.svc->Compliant(), std::optional<bool>(false));
  // The verdict went from none to blocked, and only a change to allowed fetches anything.
  EXPECT_EQ(r.s.Count(ss::kBundlesPath), 0u);

  r.s.server.Reply("POST", kEvaluatePath, fb::Json(200, R"({"status": "allow"})"));
  // The posture is unchanged, so the next automatic post has to wait for the interval.
  r.s.clock.Advance(3h);
  r.svc->Evaluate(ctx, false);
  EXPECT_EQ(r.svc->Compliant(), std::optional<bool>(true));
  // Blocked to allowed: gateways and credentials are each fetched once.
  EXPECT_EQ(r.s.Count(ss::kBundlesPath), 1u);
  EXPECT_EQ(r.s.Count(ss::kCredentialsPath), 1u);

  // Allowed and still allowed: nothing refreshed.
  r.s.clock.Advance(3h);
  r.svc->Evaluate(ctx, false);
  EXPECT_EQ(r.s.Count(kEvaluatePath), 3u);
  EXPECT_EQ(r.s.Count(ss::kBundlesPath), 1u);
  EXPECT_EQ(r.s.Count(ss::kCredentialsPath), 1u);
}

TEST(Verdict, AfterLoginAsksForTheStoredVerdict) {
  struct Case {
    const char* name;
    const char* status;
    std::optional<bool> want;
  };
  const Case cases[] = {{"allowed", "allow", true}, {"blocked", "block", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.s.server.Reply("GET", kCompliancePath, fb::Json(200, std::string(R"({"status": ")") + c.status + "\"}"));
    r.svc->AfterLogin(base::Background());
    // No Evaluate was called: the verdict comes from the compliance request alone.
    EXPECT_EQ(r.svc->Compliant(), c.want);
    EXPECT_EQ(r.s.Count(kCompliancePath), 1u);
  }
}

TEST(Rules, DownloadedEveryThreeHoursWhileEnabled) {
  Rig r;
  r.Pass();
  // The second pass comes at the same clock time and must not download again.
  r.Pass();
  EXPECT_EQ(r.s.Count(kRulesPath), 1u);
  // Exactly three hours is enough, as the interval is compared with >=.
  r.s.clock.Advance(3h);
  r.Pass();
  EXPECT_EQ(r.s.Count(kRulesPath), 2u);
  EXPECT_TRUE(r.s.log.Contains("profile updated"));
}

}  // namespace
}  // namespace dsp
