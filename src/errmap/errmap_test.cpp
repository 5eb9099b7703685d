/*
 * Compares the built map with a hand-written copy, then tries Translate on codes in and around its
 * ranges and TranslateRemote on a wrapped and a plain error. The copy lists its codes singly, so a
 * wrong range bound in the builder shows up as a difference.
 */
#include "errmap/errmap.h"

#include <gtest/gtest.h>

#include <map>

namespace errmap {
namespace {

// The whole map, written out independently of how it is built.
std::map<ErrorCode, ErrorCode> Expected() {
  std::map<ErrorCode, ErrorCode> m;
  const ErrorCode self[] = {
      1000,   1001,   1002,   1003,   1004,   1005,   1006,   1007,   1008,   1010,   1011,   1012,
      1013,   1014,   1015,   1016,   1017,   1019,   1020,   1021,   1022,   1023,   1024,   1025,
      1026,   1027,   1028,   1029,   1030,   1031,   1032,   1033,   1035,   1036,   1037,   1039,
      1040,   1041,   1042,   1044,   1145,   1149,   301004, 301005, 301006, 301007, 301009, 301011,
      301012, 301013, 301014, 301015, 301017, 301018, 301019, 301022, 301023, 301026, 301028,
  };
  for (ErrorCode c : self) m[c] = c;
  m[301000] = 1000;
  m[301001] = 1029;
  m[301002] = 1001;
  m[301003] = 1018;
  m[301008] = 1009;
  m[301016] = 1044;
  return m;
}

TEST(ErrorCodes, HoldsEveryEntry) {
  auto want = Expected();
  // 59 codes map to themselves and 6 are folded, 65 in all. A code listed twice above would not
  // raise the size.
  ASSERT_EQ(want.size(), 65u);
  // Equal sizes, with each wanted key found below, rule out extra entries.
  ASSERT_EQ(ErrorCodes.size(), 65u);
  for (const auto& [from, to] : want) {
    auto it = ErrorCodes.find(from);
    ASSERT_NE(it, ErrorCodes.end()) << from;
    EXPECT_EQ(it->second, to) << from;
    EXPECT_EQ(Translate(from), to) << from;
  }
}

// 1009 and 1018 are results of the map but not keys; 1034, 1038, 1043 and 301010 lie in gaps
// between ranges. 1100 is no key either and comes back through the fallback.
TEST(Translate, UnknownCodesBecome1100) {
  const struct {
    ErrorCode in, out;
  } cases[] = {
      {301001, 1029}, {1009, 1100}, {1018, 1100},   {1034, 1100},   {1038, 1100}, {1043, 1100}, {1030, 1030},
      {999, 1100},    {0, 1100},    {301010, 1100}, {301016, 1044}, {1100, 1100}, {-1, 1100},
  };
  for (const auto& c : cases) EXPECT_EQ(Translate(c.in), c.out) << c.in;
}

TEST(TranslateRemote, KeepsMessageAndLooksThroughWrapping) {
  base::Error err = base::Wrap(errmap::NewRemoteError(301001, "nope"), "get user");
  base::Error got = TranslateRemote(err);
  const auto* remote = base::As<errmap::RemoteError>(got);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->Code, 1029);
  EXPECT_EQ(remote->Message, "nope");
  // The "get user" prefix is gone, since the result is a new error.
  EXPECT_EQ(got.Text(), "error code 1029: nope");

  EXPECT_TRUE(TranslateRemote(base::NewError("plain")).IsNil());
}

}  // namespace
}  // namespace errmap
