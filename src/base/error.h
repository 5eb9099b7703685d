// Errors as values.
//
// An Error is a shared, immutable node: its text, an optional wrapped cause, and its identity
// (the node itself). Fixed error values are declared once and compared with Is(); wrapping
// keeps the cause findable; typed errors derive from ErrorBase and are found with As<T>().
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace base {

class Error;

// Base of every error node. Typed errors (for example a backend's remote error) derive from it
// and override Text().
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Text() const = 0;
  // The wrapped errors, outermost first. Most nodes wrap at most one.
  virtual std::vector<Error> Causes() const;
};

class Error {
 public:
  // The absent error ("nil"). Functions that may fail return std::expected instead; an absent
  // Error is only used where a slot may hold no error (a logger's argument, a saved last error).
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorBase> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }

  // The full text, "<nil>" for the absent error.
  std::string Text() const { return node_ ? node_->Text() : std::string("<nil>"); }
  const ErrorBase* Node() const { return node_.get(); }
  std::vector<Error> Causes() const { return node_ ? node_->Causes() : std::vector<Error>{}; }

  // Identity: two Errors are the same error when they share a node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorBase> node_;
};

// The value of a call that may fail. The type itself is must-use: a caller that drops a result
// says why with IgnoreError.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;

  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

// Drops a result on purpose. `why` tells the reader why its failure does not matter here (the
// call is best effort, the error was already reported, teardown goes on regardless).
template <typename T>
void IgnoreError(const Result<T>& result, std::string_view why) {
  static_cast<void>(result);
  static_cast<void>(why);
}

// A new error with a fixed text. Each call makes a new identity.
Error NewError(std::string text);

// An error whose text is formatted; it wraps nothing, even when an error is formatted into it.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return NewError(fmt::format(f, std::forward<Args>(args)...));
}

// "context: cause", keeping the cause findable by Is and As.
Error Wrap(const Error& cause, std::string_view context);

// A wrapping error with a free-form text that already holds the cause's text wherever it fits.
Error WrapWithText(const Error& cause, std::string text);

// Several errors at once; the text is each text on its own line.
Error Join(std::vector<Error> errs);

// An error from a failed system call: "context: strerror(errno)". Errno() finds the number.
Error ErrnoError(int err, std::string_view context);
class ErrnoErrorNode : public ErrorBase {
 public:
  ErrnoErrorNode(int err, std::string context) : errno_(err), context_(std::move(context)) {}
  std::string Text() const override;
  int Errno() const { return errno_; }

 private:
  int errno_;
  std::string context_;
};

// True when target is err or stands anywhere in its chain.
bool Is(const Error& err, const Error& target);

// The first node of type T in the chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* t = dynamic_cast<const T*>(err.Node())) return t;
  for (const auto& c : err.Causes()) {
    if (auto* t = As<T>(c)) return t;
  }
  return nullptr;
}

// The errno carried by the chain, or 0.
int ErrnoOf(const Error& err);

// Builds an error node of a typed error class.
template <typename T, typename... Args>
Error Make(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// Writes text through a string formatter, so that width, fill and alignment apply. A type's
// formatter in a header calls this and the header needs only fmt's core: the code behind string
// formatting is compiled once, in error.cpp.
fmt::format_context::iterator FormatText(const fmt::formatter<fmt::string_view>& f, std::string_view text,
                                         fmt::format_context& ctx);

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<fmt::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const { return base::FormatText(*this, e.Text(), ctx); }
};
