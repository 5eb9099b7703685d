/*
 * Checks which configurations are accepted and what reaches the service when a panic is reported.
 * A local HTTP server plays the service, and its recorded requests are read after the client has
 * closed or the child process has ended, since reports are sent in the background. The last test
 * lets a forked child crash for real.
 */
#include "log/bugsnag.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "testing/httpserver/httpserver.h"

namespace logging {
namespace {

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

BugsnagConfig Config(const std::string& endpoint) {
  return {.APIKey = kKey, .AppVersion = "3.0.0", .Environment = "prod", .DeviceID = "DEVICE52", .Endpoint = endpoint};
}

TEST(Bugsnag, RefusesBadConfiguration) {
  struct Case {
    std::string key, version, env;
    bool ok;
  };
  // Rows marked false break one rule apiece: upper-case key, short key, missing patch number,
  // empty release stage, leading zero, empty pre-release part.
  const Case cases[] = {
      {kKey, "3.0.0", "prod", true},
      {"", "3.0.0", "prod", true},  // no key: reporting is off
      {"0123456789ABCDEF0123456789ABCDEF", "3.0.0", "prod", false},
      {"abc", "3.0.0", "prod", false},
      {kKey, "3.0", "prod", false},
      {kKey, "3.0.0-beta.1", "prod", true},
      {kKey, "3.0.0", "", false},
      {kKey, "v3.0.0+build.7", "prod", true},
      {kKey, "03.0.0", "prod", false},
      {kKey, "3.0.0-", "prod", false},
  };
  for (const auto& c : cases) {
    auto client = NewBugsnagClient({.APIKey = c.key, .AppVersion = c.version, .Environment = c.env});
    EXPECT_EQ(client.has_value(), c.ok) << c.key << " " << c.version << " " << c.env;
  }
}

TEST(Bugsnag, PanicIsReportedRethrownAndSentOnClose) {
  testing_support::HttpServer server;
  auto client = NewBugsnagClient(Config(server.URL() + "/notify")).value();
  client->HandlePanic(base::Background(), nullptr);  // nothing in progress: nothing happens
  std::exception_ptr panic;
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    panic = std::current_exception();
  }
  EXPECT_THROW(client->HandlePanic(base::Background(), panic), std::runtime_error);
  // Waits for the background send; without it the request might not have arrived when the list is
  // read.
  ASSERT_TRUE(client->Close());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/notify");
  EXPECT_EQ(reqs[0].headers["bugsnag-api-key"], kKey);
  auto body = nlohmann::json::parse(reqs[0].body);
  const auto& ev = body["events"][0];
  EXPECT_EQ(ev["app"]["type"], "daemon");
  EXPECT_EQ(ev["app"]["releaseStage"], "prod");
  EXPECT_EQ(ev["unhandled"], true);
  EXPECT_EQ(ev["severityReason"]["type"], "unhandledPanic");
  EXPECT_EQ(ev["exceptions"][0]["message"], "boom");
  // Comparing the whole object shows that device is the sole tab. The architecture expected is the
  // one BuildArch gives on x86-64.
  EXPECT_EQ(ev["metaData"], nlohmann::json::parse(R"({"device": {"id": "DEVICE52", "arch": "amd64"}})"));
}

TEST(Bugsnag, NothingSentWithoutKey) {
  testing_support::HttpServer server;
  auto cfg = Config(server.URL());
  cfg.APIKey = "";
  auto client = NewBugsnagClient(cfg).value();
  // Having no key stops the report but not the panic, which must still reach the caller with its
  // own type.
  EXPECT_THROW(client->HandlePanic(base::Background(), std::make_exception_ptr(std::string("text panic"))),
               std::string);
  ASSERT_TRUE(client->Close());
  EXPECT_TRUE(server.Requests().empty());
}

TEST(Bugsnag, PanicInMainFlowIsSentBeforeProcessEnds) {
  testing_support::HttpServer server;
  // Forked, not launched: the child runs the crash reporter itself, and ends by its abort.
  pid_t pid = fork();
  if (pid == 0) {
    auto client = NewBugsnagClient(Config(server.URL())).value();
    RunReportingPanics(*client, base::Background(), [] { throw std::logic_error("main flow broke"); });
    // Were the child to get here, _exit would keep it from running on as a second copy of the test
    // program, and the missing signal would fail the parent's check.
    _exit(0);  // not reached
  }
  int status = 0;
  // Once the child is reaped it can send nothing more, so the request list is final. The signal is
  // SIGABRT because std::terminate aborts by default.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  auto reqs = server.Requests();  // the child sent before it ended
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["events"][0]["exceptions"][0]["message"], "main flow broke");
}

}  // namespace
}  // namespace logging
