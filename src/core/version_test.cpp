/*
 * Checks reading, writing and comparing versions, mostly by parsing text from a table and looking
 * at the result, so the comparison tests lean on ParseVersion as well. The tables sit on the edges
 * of the format: number length, missing parts, quotes and label characters. The last test applies
 * the same parser to the version built into the program.
 */
#include "core/version.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/build_version.h"
#include "core/errors.h"

namespace core {
namespace {

// Rows with ok false leave the remaining fields at their defaults, which are then not compared.
struct ParseCase {
  std::string text;
  bool ok;
  uint64_t major = 0;
  std::optional<uint64_t> minor;
  std::optional<uint64_t> patch;
  std::string label;
  uint64_t build = 0;
};

// A lone quote at either end is accepted, but quotes around nothing are not. The two long labels
// meet at the signed 64-bit maximum: one number is exactly that, the other is larger and capped to
// it. The non-ASCII rows show that digits and label letters are judged byte by byte as ASCII.
TEST(ParseVersion, ReadsNumbersLabelAndBuildNumber) {
  const ParseCase cases[] = {
      {"\"1.2.3\"", true, 1, 2, 3},
      {"\"1.2.3", true, 1, 2, 3},
      {"1.2.3\"", true, 1, 2, 3},
      {"1.2", true, 1, 2, std::nullopt},
      {"7", true, 7, std::nullopt, std::nullopt},
      {"999.0.999", true, 999, 0, 999},
      {"3.1.0-test45", true, 3, 1, 0, "test45", 45},
      {"3.1.0-stg7", true, 3, 1, 0, "stg7", 7},
      {"3.1.0-teststg9", true, 3, 1, 0, "teststg9", 9},
      {"3.1.0-stgtest9", true, 3, 1, 0, "stgtest9", 0},
      {"3.1.0-beta", true, 3, 1, 0, "beta", 0},
      {"3.1.0-test", true, 3, 1, 0, "test", 0},
      {"3.1.0-12", true, 3, 1, 0, "12", 12},
      {"1-rc_2", true, 1, std::nullopt, std::nullopt, "rc_2", 0},
      {"3.1.0-test99999999999999999999", true, 3, 1, 0, "test99999999999999999999", 9223372036854775807ULL},
      {"3.1.0-test9223372036854775807", true, 3, 1, 0, "test9223372036854775807", 9223372036854775807ULL},
      {"1.2.3.4", false},
      {"1234.1", false},
      {"v1.2", false},
      {"1.2-", false},
      {"1.2-rc-1", false},
      {"1.2-rc.1", false},
      {"", false},
      {"\"", false},
      {"\"\"", false},
      {"1.", false},
      {".1", false},
      {"1..2", false},
      {" 1.2", false},
      {"1.2 ", false},
      {"1.2\n", false},
      {"\xd9\xa1.2", false},  // a non-ASCII digit
      {"1.2-\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseVersion(c.text);
    ASSERT_EQ(v.has_value(), c.ok);
    // A refused text has no value, so the dereferences below must not be reached.
    if (!c.ok) continue;
    EXPECT_EQ(v->Major, c.major);
    EXPECT_EQ(v->Minor, c.minor);
    EXPECT_EQ(v->Patch, c.patch);
    EXPECT_EQ(v->Label, c.label);
    EXPECT_EQ(v->BuildNum, c.build);
  }
}

TEST(Version, WritesItselfBackWithoutTheBuildNumber) {
  const struct {
    std::string text, mmp, string;
  } cases[] = {
      {"3.1.0-test45", "3.1.0", "3.1.0-test45"},
      {"\"1.2\"", "1.2", "1.2"},
      {"7", "7", "7"},
      {"7-beta", "7", "7-beta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseVersion(c.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->MajorMinorPatch(), c.mmp);
    EXPECT_EQ(v->String(), c.string);
  }
  // A patch without a minor is not written.
  Version odd{.Major = 1, .Patch = 5};
  EXPECT_EQ(odd.MajorMinorPatch(), "1");
}

// "1.2" and "1.2.0" differ because a missing patch is not a zero one, while surrounding quotes are
// gone after parsing and make no difference.
TEST(Version, EqualComparesPresenceNumbersAndLabel) {
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"1.2.3-test5", "1.2.3-test5", true}, {"1.2", "1.2.0", false}, {"1.2.3", "1.2.3-beta", false},
      {"1.2.3", "\"1.2.3\"", true},         {"1", "1.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(ParseVersion(c.a)->Equal(*ParseVersion(c.b)), c.equal);
  }
  // The build number is not compared.
  Version a = *ParseVersion("1.2.3-x");
  Version b = a;
  b.BuildNum = 77;
  EXPECT_TRUE(a.Equal(b));
}

// 1.2.3 is less than 1.10.0, since 2 and 10 compare as numbers; as text the order would be
// reversed. Rows that differ only in label, or not at all, give false, not an error.
TEST(Version, LessNeedsMinorAndPatchOnBothSides) {
  const struct {
    std::string a, b;
    bool undefined;
    bool less;
  } cases[] = {
      {"1.2", "1.3.0", true, false},    {"1.3.0", "1.2", true, false},    {"1", "2", true, false},
      {"1.2.3", "1.10.0", false, true}, {"2.0.0", "1.9.9", false, false}, {"1.2.3-test5", "1.2.3-test9", false, false},
      {"1.2.3", "1.2.3", false, false}, {"1.2.3", "1.2.4", false, true},  {"0.999.999", "1.0.0", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " < " + c.b);
    auto r = ParseVersion(c.a)->Less(*ParseVersion(c.b));
    if (c.undefined) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), ErrUndefinedComparison);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.less);
    }
  }
}

// Presence counts, not value: "0" has no minor and is zero, while "0.0.0" has both parts and is
// not.
TEST(Version, IsZeroIgnoresLabelAndBuildNumber) {
  EXPECT_TRUE(Version{}.IsZero());
  EXPECT_TRUE((Version{.Label = "x", .BuildNum = 3}).IsZero());
  EXPECT_FALSE((Version{.Minor = 0}).IsZero());
  EXPECT_FALSE(ParseVersion("0.0.0")->IsZero());
  EXPECT_TRUE(ParseVersion("0")->IsZero());
}

// The build's own version needs a minor and a patch, because Less gives an error without them.
// Writing it back unchanged shows that parsing dropped nothing.
TEST(BuildVersion, IsTheProjectVersionAndParsesFully) {
  EXPECT_EQ(BuildVersion(), SF_PROJECT_VERSION);
  auto v = ParseVersion(BuildVersion());
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->Minor.has_value());
  EXPECT_TRUE(v->Patch.has_value());
  EXPECT_EQ(v->String(), BuildVersion());
}

}  // namespace
}  // namespace core
