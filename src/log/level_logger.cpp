/*
 * Puts the daemon's Logger interface on top of the structured logger: calls are mapped to a
 * severity and passed on with the fields this logger carries. WithField derives a new logger that
 * shares the same structured logger, so the output and level set up by NewLogger hold for all its
 * descendants.
 */
#include "log/level_logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include "configs/configs.h"

namespace logging {

Severity SeverityOf(Level level) {
  switch (level) {
    case kInfo: return Severity::kInfo;
    case kWarn: return Severity::kWarning;
    case kDebug: return Severity::kDebug;
    default: return Severity::kTrace;
  }
}

Severity SeverityFromNumber(uint32_t number) {
  if (number == 0) return Severity::kInfo;
  // Clamped before the cast, so a configured 9 becomes trace instead of a value outside the
  // enumeration.
  if (number > static_cast<uint32_t>(Severity::kTrace)) return Severity::kTrace;
  return static_cast<Severity>(number);
}

LevelLogger::LevelLogger(std::shared_ptr<const StructuredLogger> logger, Fields fields,
                         std::vector<std::string> components)
    : logger_(std::move(logger)), fields_(std::move(fields)), components_(std::move(components)) {}

void LevelLogger::Error(const base::Error& err) const { logger_->Log(Severity::kError, err.Text(), fields_); }

void LevelLogger::Info(Level level, std::string_view msg) const {
  logger_->Log(SeverityOf(level), std::string(msg), fields_);
}

bool LevelLogger::Enabled(Level level) const { return logger_->Enabled(SeverityOf(level)); }

LoggerPtr LevelLogger::WithField(std::string_view key, FieldValue value) const {
  // Each child owns its own copy of the chain, so siblings never see each other's components.
  std::vector<std::string> components = components_;
  std::string text = value.text();
  if (key == "component") {
    // Returns a copy with the same chain and fields, so callers can go on using the result without
    // a check.
    if (!value.is_text()) return std::make_shared<LevelLogger>(*this);
    // The field gets the joined chain, not just the new name: "net" followed by "dns" gives
    // "net.dns". insert_or_assign below then replaces the parent's "net".
    components.push_back(text);
    text.clear();
    for (size_t i = 0; i < components.size(); ++i) {
      if (i) text += '.';
      text += components[i];
    }
  } else if (key == "procedure" && !value.is_text()) {
    return std::make_shared<LevelLogger>(*this);
  }
  Fields fields = fields_;
  fields.insert_or_assign(std::string(key), std::move(text));
  return std::make_shared<LevelLogger>(logger_, std::move(fields), std::move(components));
}

LoggerPtr NewLevelLogger(Severity level, std::shared_ptr<const Formatter> formatter, std::shared_ptr<Writer> writer,
                         NowFunc now, ElapsedFunc elapsed) {
  auto logger = std::make_shared<StructuredLogger>(level, std::move(formatter), std::move(writer), std::move(now),
                                                   std::move(elapsed));
  return std::make_shared<LevelLogger>(std::move(logger), Fields{}, std::vector<std::string>{});
}

bool IsCharDevice(int fd) {
  // Any character device counts, so /dev/null is reported as one too, while a pipe or a regular
  // file is not.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

Output StandardOutput() {
  Output out;
  out.writer = std::make_shared<FdWriter>(STDERR_FILENO);
  out.terminal = IsCharDevice(STDOUT_FILENO);
  return out;
}

LoggerPtr NewLogger(std::optional<uint32_t> level, Output out) {
  // The configuration is consulted only when no level is passed; an explicit 0 is a level and
  // means info.
  uint32_t number = level ? *level : static_cast<uint32_t>(configs::Config().LogLevel);
  // Filled in while still mutable, because NewLevelLogger takes it as a pointer to const.
  auto formatter = std::make_shared<LineFormatter>();
  formatter->Terminal = out.terminal;
  formatter->Start = out.start;
  return NewLevelLogger(SeverityFromNumber(number), std::move(formatter), std::move(out.writer), std::move(out.now),
                        std::move(out.elapsed));
}

}  // namespace logging
