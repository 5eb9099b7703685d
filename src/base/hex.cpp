/*
 * Converts between bytes and hex text. HexDecode runs CheckHex over the whole text, then the size
 * check, and only then writes, so its loop needs no error path.
 */
#include "base/hex.h"

namespace base {

// Is() compares nodes, so callers must test against this object; another error with the same text
// does not match.
const Error ErrHexOddLength = NewError("encoding/hex: odd length hex string");

namespace {

constexpr char kDigits[] = "0123456789abcdef";

Error InvalidByte(char c) {
  // Unsigned first, so that a byte such as 0xC3 does not turn negative where char is signed.
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", u, c);
  return Errorf("encoding/hex: invalid byte: U+{:04X}", u);
}

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendHex(std::string& out, std::span<const uint8_t> bytes) {
  out.reserve(out.size() + 2 * bytes.size());
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string out;
  AppendHex(out, bytes);
  return out;
}

Result<void> CheckHex(std::string_view text) {
  for (char c : text) {
    if (HexDigitValue(c) < 0) return Fail(InvalidByte(c));
  }
  if (text.size() % 2 == 1) return Fail(ErrHexOddLength);
  return {};
}

Result<size_t> HexDecode(std::string_view text, std::span<uint8_t> out) {
  if (auto r = CheckHex(text); !r) return Fail(r.error());
  size_t n = text.size() / 2;
  if (n > out.size()) return Fail(Errorf("hex text of {} bytes does not fit in {}", n, out.size()));
  for (size_t i = 0; i < n; ++i) {
    // For "f0" the digits 15 and 0 give 15 << 4 | 0 = 240.
    out[i] = static_cast<uint8_t>(HexDigitValue(text[2 * i]) << 4 | HexDigitValue(text[2 * i + 1]));
  }
  return n;
}

}  // namespace base
