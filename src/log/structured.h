// A small structured logger: a severity filter, entries that carry key/value fields, a
// pluggable line formatter and an output writer. LevelLogger is built on it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace logging {

// Severity scale, also the scale of the configured log level. An entry is written only when its
// severity number is at most the logger's level.
enum class Severity : uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// "panic" ... "trace"; "unknown" for a number outside the scale.
std::string_view SeverityText(Severity s);

// Field keys in byte order; values in their text form.
using Fields = std::map<std::string, std::string>;

// One record handed to the formatter.
struct Entry {
  Severity severity = Severity::kInfo;
  base::Time time;
  std::string message;
  Fields fields;
  // Time since the process started on the monotonic clock, when the logger stamps it: what the
  // line's seconds show, whatever happens to the wall clock meanwhile.
  std::optional<base::Duration> elapsed;
};

// Turns one entry into the bytes of one line.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string Format(const Entry& entry) const = 0;
};

// Where formatted lines go. Each call receives one whole line.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes to a descriptor it does not own, retrying short writes; failures are dropped, since
// there is nowhere left to report them.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  int fd_;
};

using NowFunc = std::function<base::Time()>;

// The reading of the real clock.
base::Time SystemNow();

using ElapsedFunc = std::function<base::Duration()>;

// Time since the process started, on the monotonic clock: no step of the wall clock moves it.
base::Duration SinceStart();

// The shared logger object behind every LevelLogger of one tree. Its level, formatter, writer and
// clock are fixed at construction, so reading them needs no lock; the lock only serialises
// formatting and writing so that lines of different threads never interleave.
class StructuredLogger {
 public:
  StructuredLogger(Severity level, std::shared_ptr<const Formatter> formatter, std::shared_ptr<Writer> writer,
                   NowFunc now = SystemNow, ElapsedFunc elapsed = SinceStart);

  Severity level() const { return level_; }
  bool Enabled(Severity s) const { return static_cast<uint32_t>(s) <= static_cast<uint32_t>(level_); }
  // Formats and writes one entry stamped with the clock's time, when the level lets it through.
  void Log(Severity s, std::string message, const Fields& fields) const;

 private:
  Severity level_;
  std::shared_ptr<const Formatter> formatter_;
  std::shared_ptr<Writer> writer_;
  NowFunc now_;
  ElapsedFunc elapsed_;
  mutable std::mutex mu_;
};

}  // namespace logging
