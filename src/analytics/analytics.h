// Usage analytics: a listener on the event bus maps eight kinds of daemon events to a category,
// an action and a label, adds the device's fixed fields and hands each record to a Sender; the
// MetrivaneSender posts it as one flat JSON object to the analytics collector. Failures never
// leave the package: they are logged at debug level and the record is dropped.
#pragma once

#include "analytics/collector.h"

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "core/data/state.h"
#include "event/event.h"
#include "httputil/http.h"
#include "log/logger.h"

namespace analytics {

// Build setting: the application identifier every record names as its "document host".
inline constexpr std::string_view kDocHost = "com.skyfarrow.linux";

// One record as sent. Keys in this order, each left out when its text is empty:
// "ec" "ea" "el" "geoid" "t" "platform" "cid" "dh" "ua" "z".
struct analyticsData {
  std::string EventCategory;
  std::string EventAction;
  std::string EventLabel;
  std::string GeoID;
  std::string Type;
  std::string Platform;
  std::string ClientID;
  std::string DocHost;
  std::string UserAgentOverride;
  std::string CacheBuster;

  std::string ToJSON() const;
  // "{<each field, empty ones too, separated by blanks>}", as the log shows a record.
  std::string String() const;
};

class Sender {
 public:
  virtual ~Sender() = default;
  virtual base::Result<void> Send(const base::Context& ctx, const analyticsData& data) = 0;
};
using SenderPtr = std::shared_ptr<Sender>;

class MetrivaneSender final : public Sender {
 public:
  MetrivaneSender(std::string uri, httputil::ClientPtr client) : uri_(std::move(uri)), client_(std::move(client)) {}
  // POST of the record; any answer, whatever its status, counts as delivered.
  base::Result<void> Send(const base::Context& ctx, const analyticsData& data) override;

 private:
  std::string uri_;
  httputil::ClientPtr client_;
};

// A null logger is replaced by a root logger for the fallback notice only; none is kept.
std::shared_ptr<MetrivaneSender> NewMetrivaneSender(std::string uri, httputil::ClientPtr client,
                                                    logging::LoggerPtr logger);

class Analytics {
 public:
  // Subscribes (buffer 20) and starts the listener at once; ctx bounds the requests only.
  Analytics(const base::Context& ctx, std::string machine_id, std::string app_version, SenderPtr sender,
            core::data::State& state, logging::LoggerPtr logger, const event::SubscribeFn& subscribe);
  ~Analytics();
  Analytics(const Analytics&) = delete;
  Analytics& operator=(const Analytics&) = delete;

  // Ends the subscription, then waits for the listener to finish the event in hand.
  void Close();

  const std::string AppVersion;
  const std::string MachineID;

 private:
  void logAnalytics(const base::Context& ctx);
  void send(const base::Context& ctx, const std::string& category, const std::string& action, const std::string& label);

  core::data::State& ds_;
  SenderPtr sender_;
  event::SubscriptionPtr sub_;
  logging::LoggerPtr logger_;
  std::thread listener_;
};

std::unique_ptr<Analytics> NewAnalytics(const base::Context& ctx, std::string machine_id, std::string app_version,
                                        SenderPtr sender, core::data::State& state, logging::LoggerPtr logger,
                                        const event::SubscribeFn& subscribe);

}  // namespace analytics
