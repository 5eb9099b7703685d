/*
 * Subscribes to a marker name of its own beside the wanted ones, so that Take can emit the marker
 * and drain the channel up to it.
 */
#include "testing/eventlog/eventlog.h"

#include <atomic>

#include <fmt/format.h>

namespace testing::eventlog {
namespace {

// Numbers the markers, so two logs on one bus never receive each other's.
std::atomic<int> next_marker{0};

}  // namespace

EventLog::EventLog(event::Interface& bus, std::vector<event::Type> types)
    : bus_(bus), marker_(fmt::format("eventlog_marker_{}", next_marker++)) {
  types.push_back(marker_);
  sub_ = bus_.Subscribe(256, std::move(types));
}

std::vector<event::Event> EventLog::Take() {
  bus_.Emit(marker_);
  std::vector<event::Event> out;
  for (;;) {
    auto e = sub_->Chan().RecvFor(std::chrono::seconds(10));
    if (!e || e->Type() == marker_) break;
    out.push_back(std::move(*e));
  }
  return out;
}

std::vector<event::Type> EventLog::TakeNames() {
  std::vector<event::Type> out;
  for (const auto& e : Take()) out.push_back(e.Type());
  return out;
}

std::optional<event::Event> EventLog::Next(base::Duration limit) {
  for (;;) {
    auto e = sub_->Chan().RecvFor(limit);
    // A marker left behind by a Take that timed out is skipped, and the wait then starts again
    // with the full limit.
    if (!e) return std::nullopt;
    if (e->Type() != marker_) return e;
  }
}

}  // namespace testing::eventlog
