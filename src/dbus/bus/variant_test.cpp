/*
 * Checks the signature that factories give and that getters answer only for the exact type, with
 * nullopt for an empty variant.
 */
#include "dbus/bus/variant.h"

#include <gtest/gtest.h>

namespace dbus::bus {
namespace {

TEST(Variant, KeepsTypeAndValue) {
  EXPECT_EQ(Variant::Bool(true).Signature(), "b");
  EXPECT_EQ(Variant::Bool(true).GetBool(), true);
  EXPECT_EQ(Variant::Bool(true).GetString(), std::nullopt);
  EXPECT_EQ(Variant::String("auto").GetString(), "auto");
  EXPECT_EQ(Variant::Uint32(7).Signature(), "u");
  EXPECT_EQ(Variant::Uint64(7).Signature(), "t");
  // The 7 would fit in 32 bits, but getters go by type and not by range.
  EXPECT_EQ(Variant::Uint64(7).GetUint32(), std::nullopt);
  EXPECT_EQ(Variant::Uint32Array({0x0100000A}).Signature(), "au");
  EXPECT_EQ(Variant::Uint32Array({0x0100000A}).GetUint32Array(), std::vector<uint32_t>{0x0100000A});
  // The signature follows from the C++ type, so a list without elements still has its full type.
  EXPECT_EQ(Variant::ByteArrays({}).Signature(), "aay");
  EXPECT_EQ(Variant::ByteArrays({{1, 2}}).GetByteArrays(), (std::vector<std::vector<uint8_t>>{{1, 2}}));
  EXPECT_TRUE(Variant().IsEmpty());
  EXPECT_EQ(Variant().Signature(), "");
  EXPECT_EQ(Variant().GetBool(), std::nullopt);
}

}  // namespace
}  // namespace dbus::bus
