/*
 * Turns an escaped exception into a JSON report and posts it with libcurl from a background
 * thread. HandlePanic classifies the exception, builds the body, queues it and throws the
 * exception again; Send takes bodies off the queue one at a time. The mutex guards the queue and
 * the closing flag, which callers and the sending thread share. Queuing does not wait for
 * delivery, so Close must run before the process ends, which RunReportingPanics and the destructor
 * see to.
 */
#include "log/bugsnag.h"

#include <curl/curl.h>
#include <cxxabi.h>

#include <nlohmann/json.hpp>

#include "base/time.h"

namespace logging {

namespace {

const char* BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

std::string Demangle(const char* name) {
  int status = 0;
  // The result is allocated with malloc, hence the free below, which also accepts null. If
  // demangling fails, the raw name is used.
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

// The error a panic value stands for, and the class it is reported under.
std::pair<base::Error, std::string> PanicError(std::exception_ptr p) {
  // Throwing the exception again lets the catch clauses sort it by type, first match first. A
  // std::runtime_error("boom") gives the message "boom" and the class "std::runtime_error",
  // because typeid sees the dynamic type.
  try {
    std::rethrow_exception(p);
  } catch (const base::Error& e) {
    return {e, "base::Error"};
  } catch (const std::exception& e) {
    return {base::NewError(e.what()), Demangle(typeid(e).name())};
  } catch (const std::string& s) {
    return {base::NewError(s), "panic"};
  } catch (const char* s) {
    return {base::NewError(s ? s : ""), "panic"};
  } catch (...) {
    return {base::NewError("unknown panic"), "panic"};
  }
}

// Claims the whole response as consumed. A smaller number would make libcurl abort the transfer,
// and without a callback it would print the response to standard output.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

bool ValidAPIKey(std::string_view key) {
  return key.size() == 32 && key.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// MAJOR.MINOR.PATCH with an optional "v", pre-release and build parts.
bool ValidSemver(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  size_t end = v.find_first_of("-+");
  std::string_view core = v.substr(0, end);
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? core.find('.') : core.size();
    if (dot == std::string_view::npos) return false;
    std::string_view num = core.substr(0, dot);
    if (num.empty() || num.find_first_not_of("0123456789") != std::string_view::npos) return false;
    // A lone "0" is fine, but "03" is not.
    if (num.size() > 1 && num[0] == '0') return false;
    core = i < 2 ? core.substr(dot + 1) : std::string_view();
  }
  if (end == std::string_view::npos) return true;
  std::string_view rest = v.substr(end);
  auto ident_ok = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz.-") ==
                             std::string_view::npos;
  };
  // For "3.0.0-beta.1+7" the rest is "-beta.1+7" and plus is 7, so "beta.1" and "7" are checked.
  // In "3.0.0-" the part after the dash is empty and is refused.
  size_t plus = rest.find('+');
  if (rest[0] == '-' && !ident_ok(rest.substr(1, plus == std::string_view::npos ? std::string_view::npos : plus - 1)))
    return false;
  if (plus != std::string_view::npos && !ident_ok(rest.substr(plus + 1))) return false;
  return true;
}

}  // namespace

BugsnagClient::BugsnagClient(BugsnagConfig cfg) : cfg_(std::move(cfg)) {}

// Destroying a std::thread that is still joinable would terminate the process, so the sender is
// joined here.
BugsnagClient::~BugsnagClient() { base::IgnoreError(Close(), "nothing to report a close error to in a destructor"); }

std::string BugsnagClient::ReportBody(const base::Error& err, bool unhandled, bool panic,
                                      const std::string& error_class) const {
  nlohmann::ordered_json event;
  event["exceptions"] = nlohmann::ordered_json::array(
      {{{"errorClass", error_class}, {"message", err.Text()}, {"stacktrace", nlohmann::ordered_json::array()}}});
  event["severity"] = "error";
  event["unhandled"] = unhandled;
  // The panic flag wins over unhandled when the reason is chosen.
  event["severityReason"] = {{"type", panic ? "unhandledPanic" : (unhandled ? "unhandledError" : "handledError")}};
  // Every report is rewritten before it is queued: the application type and one metadata tab.
  event["app"] = {{"version", cfg_.AppVersion}, {"releaseStage", cfg_.Environment}, {"type", "daemon"}};
  event["metaData"] = {{"device", {{"id", cfg_.DeviceID}, {"arch", BuildArch()}}}};
  nlohmann::ordered_json body;
  body["apiKey"] = cfg_.APIKey;
  body["payloadVersion"] = "5";
  body["notifier"] = {{"name", "SkyFarrow notifier"}, {"version", "1.0.0"}, {"url", "https://skyfarrow.invalid"}};
  body["events"] = nlohmann::ordered_json::array({event});
  return body.dump();
}

base::Result<std::unique_ptr<BugsnagClient>> NewBugsnagClient(BugsnagConfig cfg) {
  if (!cfg.APIKey.empty() && !ValidAPIKey(cfg.APIKey))
    return base::Fail(base::NewError("bugsnag: APIKey: must be 32 lower-case hexadecimal characters"));
  if (cfg.Environment.empty()) return base::Fail(base::NewError("bugsnag: ReleaseStage: must not be empty"));
  if (!ValidSemver(cfg.AppVersion))
    return base::Fail(base::NewError("bugsnag: AppVersion: must be a semantic version"));
  return std::make_unique<BugsnagClient>(std::move(cfg));
}

void BugsnagClient::HandlePanic(const base::Context& ctx, std::exception_ptr panic) {
  (void)ctx;
  if (!panic) return;
  auto [err, error_class] = PanicError(panic);
  Queue(ReportBody(err, /*unhandled=*/true, /*panic=*/true, error_class));
  std::rethrow_exception(panic);
}

void BugsnagClient::Queue(std::string body) {
  if (cfg_.APIKey.empty()) return;  // reporting is off
  std::lock_guard lk(mu_);
  if (closing_) return;
  queue_.push_back(std::move(body));
  // Started under the mutex, so two callers queuing at once cannot both start a sender.
  if (!sender_.joinable()) sender_ = std::thread([this] { Send(); });
  cv_.notify_one();
}

void BugsnagClient::Send() {
  for (;;) {
    std::string body;
    {
      // The lock covers just the removal from the queue, so a slow transfer does not hold up
      // Queue.
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closing_ || !queue_.empty(); });
      // An empty queue after the wait means closing_ is set, so the thread ends only once
      // everything queued has been taken.
      if (queue_.empty()) return;
      body = std::move(queue_.front());
      queue_.pop_front();
    }
    // A report that cannot be sent is dropped without a word.
    CURL* curl = curl_easy_init();
    if (!curl) continue;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, ("Bugsnag-Api-Key: " + cfg_.APIKey).c_str());
    headers = curl_slist_append(headers, "Bugsnag-Payload-Version: 5");
    std::string url = cfg_.Endpoint;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying the data, so body has to live until the transfer
    // is over.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    // Bounds a transfer to 15 s, and with it the time Close can spend on each queued report.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
}

base::Result<void> BugsnagClient::Close() {
  {
    // Set under the mutex, so the sender cannot miss the change between testing its condition and
    // going to sleep.
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  // No sender exists if nothing was queued, and a thread cannot join itself. After the join it is
  // no longer joinable, so a later Close skips this.
  if (sender_.joinable() && sender_.get_id() != std::this_thread::get_id()) sender_.join();
  return {};
}

void RunReportingPanics(BugsnagClient& client, const base::Context& ctx, const std::function<void()>& main_flow) {
  try {
    main_flow();
  } catch (...) {
    std::exception_ptr panic = std::current_exception();
    try {
      client.HandlePanic(ctx, panic);
    } catch (...) {
      // HandlePanic has thrown the panic again, which leads here. terminate runs no destructors,
      // so the queue must be sent before it.
      base::IgnoreError(client.Close(), "already handling a failure");
      std::terminate();  // the panic ends the process
    }
  }
}

}  // namespace logging
