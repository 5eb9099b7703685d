/*
 * Captures log entries at the formatting step: the formatter stores each entry with its rendered
 * line, and the writer discards the output. Capture and the formatter share ownership of the
 * state, so the formatter can still record if it outlives the Capture. One mutex guards both
 * lists, and readers get copies.
 */
#include "testing/logcapture/capture.h"

#include <mutex>

namespace testing::logcapture {

struct Capture::State {
  std::mutex mu;
  std::vector<Record> records;
  std::vector<std::string> lines;
};

namespace {

// A fixed instant, so rendered lines do not depend on when the test runs.
const base::Time kCaptureTime = base::Time::FromUnix(1'700'000'000);

class RecordingFormatter final : public logging::Formatter {
 public:
  explicit RecordingFormatter(std::shared_ptr<Capture::State> state) : state_(std::move(state)) {
    // The logger's clock returns this same instant, so the elapsed seconds in a line stay at zero.
    line_.Start = kCaptureTime;
  }

  std::string Format(const logging::Entry& e) const override;

 private:
  std::shared_ptr<Capture::State> state_;
  logging::LineFormatter line_;
};

class DiscardWriter final : public logging::Writer {
 public:
  void Write(std::string_view) override {}
};

}  // namespace

std::string RecordingFormatter::Format(const logging::Entry& e) const {
  std::string line = line_.Format(e);
  // Both lists grow under one lock, so the record and the line at the same index belong to the
  // same entry.
  std::lock_guard lk(state_->mu);
  state_->records.push_back(Record{e.severity, e.message, e.fields});
  state_->lines.push_back(line);
  return line;
}

Capture::Capture(logging::Severity level) : state_(std::make_shared<State>()) {
  logger_ = logging::NewLevelLogger(
      level, std::make_shared<RecordingFormatter>(state_), std::make_shared<DiscardWriter>(),
      [] { return kCaptureTime; }, [] { return base::Duration(0); });
}

std::vector<Record> Capture::Records() const {
  std::lock_guard lk(state_->mu);
  return state_->records;
}

std::vector<std::string> Capture::Lines() const {
  std::lock_guard lk(state_->mu);
  return state_->lines;
}

std::string Capture::Text() const {
  std::string out;
  // Lines takes the lock itself and returns a copy; holding the mutex around this loop would
  // deadlock.
  for (const auto& l : Lines()) out += l;
  return out;
}

bool Capture::Contains(std::string_view text) const {
  std::lock_guard lk(state_->mu);
  // Only messages are searched; text that appears just in a field is not found.
  for (const auto& r : state_->records) {
    if (r.message.find(text) != std::string::npos) return true;
  }
  return false;
}

void Capture::Clear() {
  std::lock_guard lk(state_->mu);
  state_->records.clear();
  state_->lines.clear();
}

}  // namespace testing::logcapture
