// LevelLogger: the Logger of the daemon, over the structured logger, with the chain of component
// names; NewLogger builds the root logger.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/line_formatter.h"
#include "log/logger.h"
#include "log/structured.h"

namespace logging {

// The severity an Info call of this level writes at: 0 info, 1 warning, 2 debug, else trace.
Severity SeverityOf(Level level);

// The logger level of a configured number: 0 is info, 1 to 6 stay, above 6 is trace.
Severity SeverityFromNumber(uint32_t number);

// Never changed after it is made; WithField returns a new logger.
class LevelLogger final : public Logger {
 public:
  LevelLogger(std::shared_ptr<const StructuredLogger> logger, Fields fields, std::vector<std::string> components);

  void Error(const base::Error& err) const override;
  void Info(Level level, std::string_view msg) const override;
  // The key "component" appends a text value to the chain and carries the chain joined with ".";
  // a "component" or "procedure" that is not text leaves the logger as it is.
  LoggerPtr WithField(std::string_view key, FieldValue value) const override;
  bool Enabled(Level level) const override;

  const Fields& fields() const { return fields_; }
  const std::vector<std::string>& components() const { return components_; }

 private:
  std::shared_ptr<const StructuredLogger> logger_;
  Fields fields_;
  std::vector<std::string> components_;
};

// A new structured logger with this level, formatter and writer, behind a LevelLogger without
// fields or components.
LoggerPtr NewLevelLogger(Severity level, std::shared_ptr<const Formatter> formatter, std::shared_ptr<Writer> writer,
                         NowFunc now = SystemNow, ElapsedFunc elapsed = SinceStart);

// Where the root logger writes and how it learns the time.
struct Output {
  std::shared_ptr<Writer> writer;
  bool terminal = false;
  NowFunc now = SystemNow;
  base::Time start = StartTime();
  // The printed seconds; the monotonic time since the process started.
  ElapsedFunc elapsed = SinceStart;
};

// Standard error, coloured when standard output is a character device.
Output StandardOutput();

// True when fd is a character device (a terminal is); false when its status cannot be read.
bool IsCharDevice(int fd);

// The root logger. Without a level, the loaded configuration's log level is used.
LoggerPtr NewLogger(std::optional<uint32_t> level = std::nullopt, Output out = StandardOutput());

}  // namespace logging
