// The crash reporter: a small notifier for the Bugsnag error-reporting service. The daemon's main
// flow reports a panic (an exception that escapes it) before the process ends.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace logging {

inline constexpr const char* kBugsnagNotifyEndpoint = "https://notify.bugsnag.com";

struct BugsnagConfig {
  // 32 lower-case hexadecimal characters; empty disables reporting (nothing is ever sent).
  std::string APIKey;
  std::string AppVersion;   // a semantic version
  std::string Environment;  // the release stage, such as "prod"
  std::string DeviceID;
  std::string Endpoint = kBugsnagNotifyEndpoint;
};

class BugsnagClient {
 public:
  explicit BugsnagClient(BugsnagConfig cfg);
  ~BugsnagClient();
  BugsnagClient(const BugsnagClient&) = delete;
  BugsnagClient& operator=(const BugsnagClient&) = delete;

  // With a panic in progress (a captured exception): queues it as an unhandled panic report,
  // then throws it again so the process still ends as the panic would end it. Without one,
  // does nothing.
  void HandlePanic(const base::Context& ctx, std::exception_ptr panic);

  // Sends every queued report, then stops the sending thread. Always succeeds.
  base::Result<void> Close();

  // The JSON body of a report of err (exposed for tests of the report's contents).
  std::string ReportBody(const base::Error& err, bool unhandled, bool panic,
                         const std::string& error_class = "error") const;

 private:
  void Queue(std::string body);
  void Send();

  BugsnagConfig cfg_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closing_ = false;
  std::thread sender_;  // started at the first report
};

// Refuses a configuration the service would refuse: a key that is not 32 lower-case hexadecimal
// characters, an empty release stage, an application version that is not a semantic version.
base::Result<std::unique_ptr<BugsnagClient>> NewBugsnagClient(BugsnagConfig cfg);

// Runs the main flow; a panic escaping it is reported, the report is sent, and the panic then
// ends the process.
void RunReportingPanics(BugsnagClient& client, const base::Context& ctx, const std::function<void()>& main_flow);

}  // namespace logging
