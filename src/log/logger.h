// The Logger interface every service receives. The package is "log"; its namespace is
// "logging" because a namespace "log" would clash with the C library's log().
#pragma once

#include <fmt/core.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace logging {

// The verbosity a caller asks for in Info: 0 info, 1 warn, 2 debug, anything else trace.
using Level = int;
inline constexpr Level kInfo = 0;
inline constexpr Level kWarn = 1;
inline constexpr Level kDebug = 2;
inline constexpr Level kTrace = 3;

// A field value in its default text form, remembering whether it was text.
class FieldValue {
 public:
  FieldValue(std::string s) : text_(std::move(s)), is_text_(true) {}  // NOLINT: implicit by design
  FieldValue(std::string_view s) : text_(s), is_text_(true) {}        // NOLINT
  FieldValue(const char* s) : text_(s), is_text_(true) {}             // NOLINT
  FieldValue(bool b) : text_(b ? "true" : "false") {}                 // NOLINT
  FieldValue(const base::Error& e) : text_(e.Text()) {}               // NOLINT
  template <typename T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) FieldValue(T v)
      : text_(fmt::format("{}", v)) {}  // NOLINT
  // Any other value, already in its text form, that must not count as text.
  static FieldValue Other(std::string text) {
    FieldValue v(std::move(text));
    v.is_text_ = false;
    return v;
  }

  const std::string& text() const { return text_; }
  bool is_text() const { return is_text_; }

 private:
  std::string text_;
  bool is_text_ = false;
};

class Logger;
using LoggerPtr = std::shared_ptr<const Logger>;

class Logger {
 public:
  virtual ~Logger() = default;
  // Writes the error at error severity ("<nil>" for an absent error).
  virtual void Error(const base::Error& err) const = 0;
  // Writes the text at the severity the level selects.
  virtual void Info(Level level, std::string_view msg) const = 0;
  // A logger that adds one field to every line it writes.
  virtual LoggerPtr WithField(std::string_view key, FieldValue value) const = 0;
  // False when Info at this level would write nothing, so costly fields need not be built.
  virtual bool Enabled(Level) const { return true; }

  template <typename... Args>
  void Infof(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    Info(level, fmt::format(f, std::forward<Args>(args)...));
  }
};

// Discards everything.
class NopLogger final : public Logger {
 public:
  void Error(const base::Error&) const override {}
  void Info(Level, std::string_view) const override {}
  LoggerPtr WithField(std::string_view, FieldValue) const override { return std::make_shared<NopLogger>(); }
  bool Enabled(Level) const override { return false; }
};

inline LoggerPtr Nop() { return std::make_shared<NopLogger>(); }

}  // namespace logging
