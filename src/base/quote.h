// A text in double quotes with backslash escapes, as error texts and log lines show outside
// input: the quote, the backslash, newline, carriage return and tab get their usual escapes and
// other control bytes show as \x followed by two hex digits.
#pragma once

#include <string>
#include <string_view>

namespace base {

enum class HighBytes {
  kKeep,    // bytes from 0x80 up are copied as they are (UTF-8 text stays readable)
  kEscape,  // every byte from 0x7f up shows as \xNN (the quoted text is plain ASCII)
};

std::string QuoteEscaped(std::string_view s, HighBytes high);

}  // namespace base
