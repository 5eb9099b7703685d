// Splitting texts and reading decimal numbers, the way every package reads fields of outside
// text (configuration lines, parameters, /proc and /etc files).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// The pieces of s around each occurrence of sep: n separators give n+1 pieces, empty ones
// included, so an empty s is one empty piece. An empty sep gives s whole.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// A decimal int: an optional sign and at least one digit, nothing else (no blanks). Failures
// read "strconv.Atoi: parsing "<s>": invalid syntax" or "...: value out of range", s quoted
// with base::QuoteEscaped.
Result<int> Atoi(std::string_view s);

}  // namespace base
