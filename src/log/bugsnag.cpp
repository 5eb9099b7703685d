#include "log/bugsnag.h"

#include <curl/curl.h>
#include <cxxabi.h>

#include <regex>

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
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

// The error a panic value stands for, and the class it is reported under.
std::pair<base::Error, std::string> PanicError(std::exception_ptr p) {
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

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

BugsnagClient::BugsnagClient(BugsnagConfig cfg) : cfg_(std::move(cfg)) {}

BugsnagClient::~BugsnagClient() { (void)Close(); }

std::string BugsnagClient::ReportBody(const base::Error& err, bool unhandled, bool panic,
                                      const std::string& error_class) const {
  nlohmann::ordered_json event;
  event["exceptions"] = nlohmann::ordered_json::array(
      {{{"errorClass", error_class}, {"message", err.Text()}, {"stacktrace", nlohmann::ordered_json::array()}}});
  event["severity"] = "error";
  event["unhandled"] = unhandled;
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
  static const std::regex kKey("^[0-9a-f]{32}$");
  static const std::regex kSemver(
      "^v?(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\\+[0-9A-Za-z.-]+)?$");
  if (!cfg.APIKey.empty() && !std::regex_match(cfg.APIKey, kKey))
    return base::Fail(base::NewError("bugsnag: APIKey: must be 32 lower-case hexadecimal characters"));
  if (cfg.Environment.empty()) return base::Fail(base::NewError("bugsnag: ReleaseStage: must not be empty"));
  if (!std::regex_match(cfg.AppVersion, kSemver))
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
  if (!sender_.joinable()) sender_ = std::thread([this] { Send(); });
  cv_.notify_one();
}

void BugsnagClient::Send() {
  for (;;) {
    std::string body;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closing_ || !queue_.empty(); });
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
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
}

base::Result<void> BugsnagClient::Close() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  cv_.notify_all();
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
      (void)client.Close();
      std::terminate();  // the panic ends the process
    }
  }
}

}  // namespace logging
