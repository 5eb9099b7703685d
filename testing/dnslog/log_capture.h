// Captures the DNS packages' log lines for the length of a test, at every level.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/stdlog/stdlog.h"

namespace testing::dnslog {

class LogCapture {
 public:
  LogCapture() {
    previous_sink_ = logging::stdlog::Settings::SetOutput([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
    previous_level_ = logging::stdlog::Settings::SetLevel(logging::stdlog::Level::kTrace);
  }
  ~LogCapture() {
    logging::stdlog::Settings::SetOutput(previous_sink_);
    logging::stdlog::Settings::SetLevel(previous_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The lines that contain every one of the given parts.
  std::vector<std::string> Matching(std::initializer_list<std::string_view> parts) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  logging::stdlog::Settings::Sink previous_sink_;
  logging::stdlog::Level previous_level_;
};

}  // namespace testing::dnslog
