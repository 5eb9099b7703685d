/*
 * Decodes and encodes single UTF-8 code points, and compares text without regard to ASCII case.
 * Validation is the decoder run over the whole text, so the rules for a bad sequence stand in one
 * place.
 */
#include "base/utf8.h"

namespace base {

size_t DecodeRune(std::string_view s, char32_t* out) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = b(0);
  if (c < 0x80) return *out = c, 1;
  // The high bits of the first byte give the length. A stray continuation byte such as 0x80, or
  // 0xF8 and above, gives 0.
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || s.size() < n) return 0;
  // Keeps the payload bits: 0x1F, 0x0F or 0x07 for two, three or four bytes. C3 A9 starts as 3 and
  // becomes (3 << 6) | 0x29 = 0xE9.
  char32_t v = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  // Smallest code point for each length, indexed by n. C0 80 decodes to 0, which is below 0x80,
  // and is refused.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *out = v;
  return n;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    char32_t c;
    size_t n = DecodeRune(s, &c);
    // A NUL character has length 1, so 0 can only mean an invalid sequence here.
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace base
