// Records what a service emits on the real event bus, for tests: a subscription to the names
// the test cares about, read back in order. Take is exact for emitters that have returned: it
// emits a marker of its own and reads up to it, so every event emitted before the call is in
// and nothing later is.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "event/event.h"

namespace testing::eventlog {

class EventLog {
 public:
  // Subscribes with a buffer large enough that no event of a test is missed.
  EventLog(event::Interface& bus, std::vector<event::Type> types);

  // Every recorded event emitted before the call, oldest first; they are not returned again.
  std::vector<event::Event> Take();
  // Only their names.
  std::vector<event::Type> TakeNames();
  // The next recorded event, waiting at most limit (real time) for one emitted from another task.
  std::optional<event::Event> Next(base::Duration limit = std::chrono::seconds(10));

 private:
  event::Interface& bus_;
  std::string marker_;
  event::SubscriptionPtr sub_;
};

}  // namespace testing::eventlog
