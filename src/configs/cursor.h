// A read position in a configuration source that keeps line and column, shared by the two parsers.
#pragma once

#include <string>
#include <string_view>

#include "configs/hcl.h"

namespace configs::hcl {

class Cursor {
 public:
  Cursor(std::string_view src, const std::string& filename) : src_(src), filename_(filename) {}

  bool AtEnd() const { return pos_.byte >= src_.size(); }
  // The byte k ahead, or 0 past the end.
  char Peek(size_t k = 0) const { return pos_.byte + k < src_.size() ? src_[pos_.byte + k] : '\0'; }
  bool LookingAt(std::string_view s) const { return src_.substr(pos_.byte).starts_with(s); }

  // Moves one byte on. Columns count code points, so UTF-8 continuation bytes do not move it.
  void Advance() {
    if (AtEnd()) return;
    unsigned char c = static_cast<unsigned char>(src_[pos_.byte++]);
    if (c == '\n') {
      ++pos_.line;
      pos_.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      // Counted at the lead byte: the column after it is already that of the next code point.
      ++pos_.column;
    }
  }
  void Advance(size_t n) {
    for (size_t i = 0; i < n; ++i) Advance();
  }

  const Pos& pos() const { return pos_; }
  std::string_view Text(const Pos& from) const { return src_.substr(from.byte, pos_.byte - from.byte); }
  Range From(const Pos& start) const { return Range{filename_, start, pos_}; }
  // The range of the current code point (empty at the end).
  Range Here() const {
    Range r{filename_, pos_, pos_};
    if (!AtEnd()) {
      r.end.column++;
      r.end.byte++;
      while (r.end.byte < src_.size() && (static_cast<unsigned char>(src_[r.end.byte]) & 0xC0) == 0x80) r.end.byte++;
    }
    return r;
  }
  const std::string& filename() const { return filename_; }

 private:
  std::string_view src_;
  std::string filename_;
  Pos pos_;
};

// Collects a parser's syntax error. Only the first is kept: what follows one is rarely meaningful.
class SyntaxErrors {
 public:
  explicit SyntaxErrors(Diagnostics& diags) : diags_(diags) {}
  void Fail(const Range& r, std::string summary, std::string detail) {
    if (failed_) return;
    failed_ = true;
    diags_.push_back(Diagnostic{r, std::move(summary), std::move(detail)});
  }
  bool failed() const { return failed_; }

 private:
  Diagnostics& diags_;
  bool failed_ = false;
};

// The position of the first byte that is not valid UTF-8, if any.
std::optional<Range> FirstInvalidUtf8(std::string_view src, const std::string& filename);

}  // namespace configs::hcl
