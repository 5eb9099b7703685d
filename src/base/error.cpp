/*
 * Builds the nodes behind Error and searches their cause chains. NewError, Wrap, Join and
 * ErrnoError each allocate a node through Make, and the wrapping ones keep the original Error
 * beside their own text. Is, and ErrnoOf through As, go depth first from the outermost node into
 * Causes(), so a wrapped or joined error is still found by identity or type.
 */
#include "base/error.h"

#include <fmt/format.h>

#include <cstring>

namespace base {

std::vector<Error> ErrorBase::Causes() const { return {}; }

namespace {

class TextError : public ErrorBase {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// text_ must arrive complete, since Text() does not add the cause's text.
class WrapError : public ErrorBase {
 public:
  WrapError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string text_;
  Error cause_;
};

class JoinError : public ErrorBase {
 public:
  explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Text() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Text();
    }
    return out;
  }
  std::vector<Error> Causes() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

Error NewError(std::string text) { return Make<TextError>(std::move(text)); }

// A nil cause still makes a non-nil error, with a text such as "open: <nil>".
Error Wrap(const Error& cause, std::string_view context) {
  return Make<WrapError>(std::string(context) + ": " + cause.Text(), cause);
}

Error WrapWithText(const Error& cause, std::string text) { return Make<WrapError>(std::move(text), cause); }

// Nil entries are dropped first, so a list of nils gives the nil Error; a single remaining error
// still gets a new node around it.
Error Join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return e.IsNil(); });
  if (errs.empty()) return Error();
  return Make<JoinError>(std::move(errs));
}

std::string ErrnoErrorNode::Text() const {
  // Copied into a string at once, since strerror may reuse its buffer.
  std::string msg = std::strerror(errno_);
  return context_.empty() ? msg : context_ + ": " + msg;
}

Error ErrnoError(int err, std::string_view context) { return Make<ErrnoErrorNode>(err, std::string(context)); }

bool Is(const Error& err, const Error& target) {
  if (!err) return !target;
  if (err == target) return true;
  for (const auto& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

int ErrnoOf(const Error& err) {
  auto* n = As<ErrnoErrorNode>(err);
  return n ? n->Errno() : 0;
}

fmt::format_context::iterator FormatText(const fmt::formatter<fmt::string_view>& f, std::string_view text,
                                         fmt::format_context& ctx) {
  return f.format(fmt::string_view(text.data(), text.size()), ctx);
}

}  // namespace base
