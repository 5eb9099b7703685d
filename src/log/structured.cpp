#include "log/structured.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace logging {

std::string_view SeverityText(Severity s) {
  switch (s) {
    case Severity::kPanic: return "panic";
    case Severity::kFatal: return "fatal";
    case Severity::kError: return "error";
    case Severity::kWarning: return "warning";
    case Severity::kInfo: return "info";
    case Severity::kDebug: return "debug";
    case Severity::kTrace: return "trace";
  }
  return "unknown";
}

void FdWriter::Write(std::string_view line) {
  // Bounded: every pass either writes at least one byte or stops.
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

base::Time SystemNow() { return base::Time::FromSystem(std::chrono::system_clock::now()); }

namespace {

std::chrono::steady_clock::time_point MonotonicStart() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
}

// Taken during static initialisation, like the wall-clock start of the line formatter.
[[maybe_unused]] const bool kMonotonicStartTaken = (MonotonicStart(), true);

}  // namespace

base::Duration SinceStart() {
  return std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - MonotonicStart());
}

StructuredLogger::StructuredLogger(Severity level, std::shared_ptr<const Formatter> formatter,
                                   std::shared_ptr<Writer> writer, NowFunc now, ElapsedFunc elapsed)
    : level_(level),
      formatter_(std::move(formatter)),
      writer_(std::move(writer)),
      now_(std::move(now)),
      elapsed_(std::move(elapsed)) {}

void StructuredLogger::Log(Severity s, std::string message, const Fields& fields) const {
  if (!Enabled(s)) return;
  Entry e{s, now_(), std::move(message), fields, elapsed_ ? std::optional(elapsed_()) : std::nullopt};
  std::lock_guard lk(mu_);
  writer_->Write(formatter_->Format(e));
}

}  // namespace logging
