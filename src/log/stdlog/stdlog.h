// The process-wide default logger of the DNS packages.
//
// DNS changes are logged apart from the daemon's own logger: the DNS packages are linked into
// several programs, which may have no daemon logger at all. Lines go to standard error in the
// key=value text form:
//   time="2024-05-01T10:00:00+02:00" level=info msg="Detected /etc/resolv.conf control method" component=dns_autodetect
// time, level and msg come first, then the fields sorted by key; values that hold anything
// beyond letters, digits and -._/@^+ are quoted. The level is info for the life of the
// process, so trace lines are dropped.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/error.h"

namespace logging::stdlog {

enum class Level { kPanic, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

std::string_view LevelName(Level level);

// A line in the making: the fields gathered so far. Cheap to copy.
class Entry {
 public:
  Entry() = default;

  [[nodiscard]] Entry WithField(std::string key, std::string value) const;
  [[nodiscard]] Entry WithError(const base::Error& err) const { return WithField("error", err.Text()); }

  void Log(Level level, std::string_view msg) const;
  void Error(std::string_view msg) const { Log(Level::kError, msg); }
  void Error(const base::Error& err) const { Log(Level::kError, err.Text()); }
  void Warn(std::string_view msg) const { Log(Level::kWarn, msg); }
  void Info(std::string_view msg) const { Log(Level::kInfo, msg); }
  void Trace(std::string_view msg) const { Log(Level::kTrace, msg); }

  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const {
    Info(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::map<std::string, std::string> fields_;
};

// A field list on the default logger.
[[nodiscard]] Entry WithField(std::string key, std::string value);

// A list of texts as the logger shows it: "[a b c]".
std::string ListText(const std::vector<std::string>& items);

// The default logger's settings. Programs never change them; tests capture lines and lower the
// level to see trace lines.
class Settings {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // Turns one line's parts into its text, ending in a newline.
  using Format = std::function<std::string(const base::Time& t, Level level, std::string_view msg,
                                           const std::map<std::string, std::string>& fields)>;

  // Writes lines in another program's form (FormatLine's when empty) and returns the previous
  // one: a program with a line format of its own keeps one format for everything it writes.
  static Format SetFormat(Format format);
  // Sends lines to sink (standard error when empty) and returns the previous sink.
  static Sink SetOutput(Sink sink);
  // Sets the level and returns the previous one.
  static Level SetLevel(Level level);
  // Sets the clock for the time field (the system clock when null).
  static void SetClock(const base::Clock* clock);
};

// The line the logger writes, without writing it (exposed for tests).
std::string FormatLine(const base::Time& t, Level level, std::string_view msg,
                       const std::map<std::string, std::string>& fields);

}  // namespace logging::stdlog
