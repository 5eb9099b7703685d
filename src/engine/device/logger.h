// The engine's two log functions. The device's owner supplies both; a missing one drops its
// lines without formatting them.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace engine::device {

struct Logger {
  using Sink = std::function<void(std::string_view line)>;
  Sink verbose;
  Sink error;

  template <typename... Args>
  void Verbosef(fmt::format_string<Args...> f, Args&&... args) const {
    if (verbose) verbose(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    if (error) error(fmt::format(f, std::forward<Args>(args)...));
  }
};

}  // namespace engine::device
