/*
 * Checks hex encoding and decoding against fixed tables and then against each other over all 256
 * byte values. The decode cases go through one loop that compares the result or the error text and
 * also inspects the bytes that should have stayed untouched.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace base {
namespace {

TEST(HexDigitValue, ReadsBothCasesAndNothingElse) {
  // The counter is an int because a char could not reach 256 and the loop would not end.
  for (int c = 0; c < 256; ++c) {
    char ch = static_cast<char>(c);
    int want = -1;
    if (ch >= '0' && ch <= '9') want = ch - '0';
    if (ch >= 'a' && ch <= 'f') want = ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') want = ch - 'A' + 10;
    EXPECT_EQ(HexDigitValue(ch), want) << c;
  }
}

TEST(HexEncode, WritesLowerCaseTwoDigitsAByte) {
  struct Case {
    std::vector<uint8_t> in;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{0x00}, "00"},
      {{0x0f, 0xf0, 0xab, 0xff}, "0ff0abff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(c.in), c.want);
    // A non-empty start shows that AppendHex adds to the string instead of replacing it.
    std::string appended = "key=";
    AppendHex(appended, c.in);
    EXPECT_EQ(appended, "key=" + c.want);
  }
}

TEST(HexDecode, ChecksTheWholeTextBeforeWriting) {
  struct Case {
    std::string text;
    size_t room;
    std::vector<uint8_t> want;  // the bytes written
    std::string error;          // empty on success
  };
  // Some rows break two rules at once to pin the order of the checks. The row with an embedded
  // zero byte passes its length, or the string would stop before that byte.
  const Case cases[] = {
      {"", 4, {}, ""},
      {"00ff", 4, {0x00, 0xff}, ""},
      {"DeadBEEF", 4, {0xde, 0xad, 0xbe, 0xef}, ""},
      {"deadbeef", 4, {0xde, 0xad, 0xbe, 0xef}, ""},
      {"deadbeef00", 4, {}, "hex text of 5 bytes does not fit in 4"},
      {"abc", 4, {}, "encoding/hex: odd length hex string"},
      {"g0", 4, {}, "encoding/hex: invalid byte: U+0067 'g'"},
      {"0g", 4, {}, "encoding/hex: invalid byte: U+0067 'g'"},
      {"00z", 4, {}, "encoding/hex: invalid byte: U+007A 'z'"},         // before the odd length
      {"0000000z00", 4, {}, "encoding/hex: invalid byte: U+007A 'z'"},  // before the size
      {"0 ", 4, {}, "encoding/hex: invalid byte: U+0020 ' '"},
      {std::string("\x01\x00", 2), 4, {}, "encoding/hex: invalid byte: U+0001"},
      {"\xc3\xa9", 4, {}, "encoding/hex: invalid byte: U+00C3"},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 8> buf;
    // No wanted output holds 0x55, so any change of the filler is a write. The decoder is offered
    // only the first 4 of the 8 bytes, which lets a write past its span show up in the rest.
    buf.fill(0x55);
    auto r = HexDecode(c.text, std::span(buf).first(c.room));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Text();
      ASSERT_EQ(*r, c.want.size()) << c.text;
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(*r)), c.want) << c.text;
      for (size_t i = *r; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0x55) << c.text << " wrote past its bytes";
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().Text(), c.error) << c.text;
      for (uint8_t b : buf) EXPECT_EQ(b, 0x55) << c.text << " wrote on failure";
    }
  }
  std::array<uint8_t, 1> one{};
  auto odd = HexDecode("0", one);
  ASSERT_FALSE(odd.has_value());
  EXPECT_TRUE(Is(odd.error(), ErrHexOddLength));
}

TEST(HexDecode, ReadsBackWhatEncodeWrote) {
  std::vector<uint8_t> all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> back(256);
  auto r = HexDecode(HexEncode(all), back);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 256u);
  EXPECT_EQ(back, all);
}

}  // namespace
}  // namespace base
