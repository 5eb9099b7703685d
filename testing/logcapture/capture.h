// A logger for tests of other packages: it keeps every entry it is given (severity, message,
// fields) and renders them with the daemon's own line format, so a test can check what a
// service logged without reading standard error.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/level_logger.h"

namespace testing::logcapture {

struct Record {
  logging::Severity severity = logging::Severity::kInfo;
  std::string message;
  logging::Fields fields;
};

class Capture {
 public:
  // Keeps the entries at or below this level; everything by default.
  explicit Capture(logging::Severity level = logging::Severity::kTrace);

  // The root logger; children made with WithField record into the same capture.
  logging::LoggerPtr Logger() const { return logger_; }

  std::vector<Record> Records() const;
  // Each entry as the daemon writes it (uncoloured, the seconds always 0000), line feed included.
  std::vector<std::string> Lines() const;
  // All lines, one after another.
  std::string Text() const;
  // True when some recorded message contains the text.
  bool Contains(std::string_view text) const;
  void Clear();

  struct State;  // shared with the recording formatter

 private:
  std::shared_ptr<State> state_;
  logging::LoggerPtr logger_;
};

}  // namespace testing::logcapture
