// A text type of its own: a protocol name, a service identifier and a Wi-Fi name are all texts,
// but a function that wants one must not silently accept another.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "base/error.h"

namespace core {

template <typename Tag>
class Text {
 public:
  Text() = default;
  explicit Text(std::string v) : v_(std::move(v)) {}
  explicit Text(std::string_view v) : v_(v) {}
  explicit Text(const char* v) : v_(v) {}

  const std::string& str() const { return v_; }
  bool empty() const { return v_.empty(); }

  friend bool operator==(const Text&, const Text&) = default;
  friend auto operator<=>(const Text&, const Text&) = default;
  // Comparing with a literal reads naturally at call sites and cannot mix two kinds up.
  friend bool operator==(const Text& a, std::string_view b) { return a.v_ == b; }

 private:
  std::string v_;
};

}  // namespace core

template <typename Tag>
struct std::hash<core::Text<Tag>> {
  size_t operator()(const core::Text<Tag>& t) const noexcept { return std::hash<std::string>{}(t.str()); }
};

template <typename Tag>
struct fmt::formatter<core::Text<Tag>> : fmt::formatter<fmt::string_view> {
  auto format(const core::Text<Tag>& t, fmt::format_context& ctx) const {
    return base::FormatText(*this, t.str(), ctx);
  }
};
