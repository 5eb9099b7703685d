// UTF-8 helpers shared by the packages that check, count or escape text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Length of the valid UTF-8 sequence at the start of s and its code point in *out; 0 when s is
// empty or starts with an invalid sequence (overlong forms and surrogates are invalid).
size_t DecodeRune(std::string_view s, char32_t* out);

bool ValidUTF8(std::string_view s);

void AppendUTF8(std::string& out, char32_t c);

// a and b are equal but for the case of ASCII letters (header names, JSON keys).
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace base
