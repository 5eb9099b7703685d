/*
 * Checks the Base64 encoder and the integer loads and stores against fixed bytes, so a mix-up of
 * byte order shows as a wrong number.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/bytes.h"

namespace base {
namespace {

TEST(Base64, EncodesWithPadding) {
  struct Case {
    std::string in, out;
  };
  // The inputs leave zero, one and two bytes over. The last one has a byte above 0x7F, which would
  // spoil its group if read as a signed char.
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg=="},
                                         {"fo", "Zm8="},
                                         {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg=="},
                                         {"fooba", "Zm9vYmE="},
                                         {"user:p\xff", "dXNlcjpw/w=="}}) {
    EXPECT_EQ(Base64Encode({reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()}), c.out) << c.in;
  }
}

TEST(Bytes, LoadsAndStoresInEachOrder) {
  const uint8_t b[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(LoadLE32(b), 0x04030201u);
  EXPECT_EQ(LoadLE64(b), 0x0807060504030201u);
  EXPECT_EQ(LoadBE16(b), 0x0102u);
  EXPECT_EQ(LoadBE32(b), 0x01020304u);
  EXPECT_EQ(LoadBE64(b), 0x0102030405060708u);

  uint8_t out[8] = {};
  StoreLE64(out, 0x0807060504030201u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), std::vector<uint8_t>(b, b + 8));
  // Overwrites just the first four bytes.
  StoreLE32(out, 0xAABBCCDDu);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0xDD, 0xCC, 0xBB, 0xAA}));
  std::vector<uint8_t> be;
  AppendBE16(be, 0xBEEF);
  EXPECT_EQ(be, (std::vector<uint8_t>{0xBE, 0xEF}));
  // Host order depends on the machine, so only the round trip is checked, not the bytes.
  StoreHost<uint32_t>(out, 0x11223344u);
  EXPECT_EQ(LoadHost<uint32_t>(out), 0x11223344u);
}

}  // namespace
}  // namespace base
