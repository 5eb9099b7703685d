/*
 * Writes key=value lines for a logger shared by the whole process. An Entry only collects fields;
 * on Log it takes the lock of the one DefaultLogger, checks the level, has the line formatted and
 * hands it to the sink or to standard error. Settings swaps the parts of that same object under
 * the same lock, so a change takes effect between two lines and never within one.
 */
#include "log/stdlog/stdlog.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "base/quote.h"

namespace logging::stdlog {
namespace {

// mu guards all other members. An empty sink or format and a null clock stand for the built-in
// behaviour.
struct DefaultLogger {
  std::mutex mu;
  Level level = Level::kInfo;
  Settings::Sink sink;
  Settings::Format format;
  const base::Clock* clock = nullptr;
};

DefaultLogger& Default() {
  static DefaultLogger* logger = new DefaultLogger();  // used until the very end of the process
  return *logger;
}

// Works on bytes, so any non-ASCII character asks for quotes. An empty value does not and is
// printed as "key=".
bool NeedsQuoting(std::string_view s) {
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void AppendKeyValue(std::string& line, std::string_view key, std::string_view value) {
  // The blank goes before a pair, so the first one starts the line without it.
  if (!line.empty()) line += ' ';
  line += key;
  line += '=';
  line +=
      NeedsQuoting(value) && !value.empty() ? base::QuoteEscaped(value, base::HighBytes::kKeep) : std::string(value);
}

// Uses the local time zone, with Z for an offset of zero. An offset of -12600 seconds gives
// -03:30.
std::string Rfc3339(const base::Time& t) {
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is already stored; dividing a negative offset would put minus signs into the hours
  // and minutes.
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarn: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

std::string FormatLine(const base::Time& t, Level level, std::string_view msg,
                       const std::map<std::string, std::string>& fields) {
  std::string line;
  AppendKeyValue(line, "time", Rfc3339(t));
  AppendKeyValue(line, "level", LevelName(level));
  AppendKeyValue(line, "msg", msg);
  for (const auto& [k, v] : fields) {
    AppendKeyValue(line, k, v);
  }
  line += '\n';
  return line;
}

// Works on a copy, so an entry can be kept and extended in several directions. An existing key
// gets the new value.
Entry Entry::WithField(std::string key, std::string value) const {
  Entry e = *this;
  e.fields_[std::move(key)] = std::move(value);
  return e;
}

void Entry::Log(Level level, std::string_view msg) const {
  auto& d = Default();
  // Held while format and sink run. Neither may log here or call Settings, because the mutex is
  // not recursive.
  std::lock_guard lk(d.mu);
  // Levels grow more verbose with their number: at kInfo, kDebug and kTrace are dropped before any
  // text is built.
  if (level > d.level) return;
  const base::Clock& clock = d.clock ? *d.clock : base::SystemClock();
  std::string line =
      d.format ? d.format(clock.Now(), level, msg, fields_) : FormatLine(clock.Now(), level, msg, fields_);
  if (d.sink) {
    d.sink(line);
  } else {
    // One write per line, so lines of concurrent writers never interleave.
    ssize_t unused = ::write(STDERR_FILENO, line.data(), line.size());
    (void)unused;
  }
}

Entry WithField(std::string key, std::string value) { return Entry().WithField(std::move(key), std::move(value)); }

// Items are joined as they are; an empty list gives "[]".
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

Settings::Sink Settings::SetOutput(Sink sink) {
  auto& d = Default();
  std::lock_guard lk(d.mu);
  // After the swap the parameter holds the previous sink, which the caller can pass back later to
  // restore it.
  std::swap(d.sink, sink);
  return sink;
}

Settings::Format Settings::SetFormat(Format format) {
  auto& d = Default();
  std::lock_guard lk(d.mu);
  std::swap(d.format, format);
  return format;
}

Level Settings::SetLevel(Level level) {
  auto& d = Default();
  std::lock_guard lk(d.mu);
  std::swap(d.level, level);
  return level;
}

void Settings::SetClock(const base::Clock* clock) {
  auto& d = Default();
  std::lock_guard lk(d.mu);
  // Only the pointer is stored, so the clock must stay alive until another one, or null, is set.
  d.clock = clock;
}

}  // namespace logging::stdlog
