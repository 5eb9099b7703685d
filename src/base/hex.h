// Hexadecimal text: two digits a byte, either case read, lower case written. Decoding checks
// the whole text before it writes a byte, so a failed decode leaves the destination as it was
// (keys decoded in place never hold half an old and half a new value).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

extern const Error ErrHexOddLength;  // "encoding/hex: odd length hex string"

// The value of one hex digit, or -1.
int HexDigitValue(char c);

// Appends two lower-case digits per byte to out.
void AppendHex(std::string& out, std::span<const uint8_t> bytes);
std::string HexEncode(std::span<const uint8_t> bytes);

// Whether text is hex of whole bytes: the first non-digit fails with "encoding/hex: invalid
// byte: U+0067 'g'" (the character shown only when printable), checked before the length; an
// odd length fails with ErrHexOddLength.
Result<void> CheckHex(std::string_view text);

// Decodes text into out and returns the number of bytes written (text.size() / 2). Fails as
// CheckHex does, or when the text decodes to more than out holds; a failure writes nothing.
Result<size_t> HexDecode(std::string_view text, std::span<uint8_t> out);

}  // namespace base
