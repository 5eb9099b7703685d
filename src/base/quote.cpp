/*
 * Escaping works one byte at a time and decodes no UTF-8, so a multi-byte character is copied or
 * escaped byte by byte.
 */
#include "base/quote.h"

#include <fmt/core.h>

namespace base {

std::string QuoteEscaped(std::string_view s, HighBytes high) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  // unsigned, because where char is signed a byte like 0xc3 would be negative and pass the c <
  // 0x20 test.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const bool escape = c < 0x20 || c == 0x7f || (c > 0x7f && high == HighBytes::kEscape);
        if (escape) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
      }
    }
  }
  out += '"';
  return out;
}

}  // namespace base
