/*
 * Pins what counts as equal for the three kinds of posture rule and for a whole profile. The cases
 * concentrate on where this departs from plain equality: order, repeats, absent text, version
 * labels and expiry.
 */
#include "core/dsp.h"

#include <gtest/gtest.h>

namespace core {
namespace {

// With a repeat in b, the keys of a are file and absent, and both entries of b are found. Swapped,
// the only key is file, so the lookup of absent fails.
TEST(DSPCriteria, StringRulesCompareAsSets) {
  const DSPStringCriterion file{"file", "/etc/x", true};
  const DSPStringCriterion absent{"proc", std::nullopt, false};
  const DSPStringCriterion empty{"proc", "", false};
  const DSPStringCriterion other{"proc", "", true};
  const struct {
    std::string name;
    DSPStringCriteria a, b;
    bool equal;
  } cases[] = {
      {"both empty", {}, {}, true},
      {"same order", {file, absent}, {file, absent}, true},
      {"other order", {file, absent}, {absent, file}, true},
      {"absent matches empty", {absent}, {empty}, true},
      {"value differs", {empty}, {other}, false},
      {"lengths differ", {file}, {file, file}, false},
      // Repeats are not counted: every rule of b is among a's, but not the other way round.
      {"repeat in b", {file, absent}, {file, file}, true},
      {"repeat in a", {file, file}, {file, absent}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Equal(c.a, c.b), c.equal);
  }
}

// The label "-test3" is ignored, but 5.15 and 5.15.0 differ: a patch number left out does not
// count as zero.
TEST(DSPCriteria, VersionRulesIgnoreLabelAndBuild) {
  DSPVersionCriterion os{"os", *ParseVersion("5.15.0-test3")};
  DSPVersionCriterion os_plain{"os", *ParseVersion("5.15.0")};
  DSPVersionCriterion os_short{"os", *ParseVersion("5.15")};
  DSPVersionCriterion kernel{"kernel", *ParseVersion("5.15.0")};
  EXPECT_TRUE(Equal(DSPVersionCriteria{os}, DSPVersionCriteria{os_plain}));
  EXPECT_FALSE(Equal(DSPVersionCriteria{os}, DSPVersionCriteria{os_short}));
  EXPECT_FALSE(Equal(DSPVersionCriteria{os}, DSPVersionCriteria{kernel}));
}

// The first pair also swaps the order, which must not matter.
TEST(DSPCriteria, BoolRulesCompareIdentifierAndValue) {
  EXPECT_TRUE(Equal(DSPBoolCriteria{{"fw", true}, {"av", false}}, DSPBoolCriteria{{"av", false}, {"fw", true}}));
  EXPECT_FALSE(Equal(DSPBoolCriteria{{"fw", true}}, DSPBoolCriteria{{"fw", false}}));
}

TEST(DSPProfile, EqualIgnoresExpiry) {
  DSPProfile a{.UserID = "u",
               .StringCriteria = {{"f", std::nullopt, true}},
               .VersionCriteria = {{"os", *ParseVersion("1.2.3")}},
               .BoolCriteria = {{"fw", true}},
               .ExpiresAt = base::Time::FromUnix(1)};
  DSPProfile b = a;
  b.ExpiresAt = base::Time::FromUnix(2);
  EXPECT_TRUE(a.Equal(b));
  b.UserID = "v";
  EXPECT_FALSE(a.Equal(b));
  // Restores the user, so that the changed rule is the only thing that can make the profiles
  // differ.
  b = a;
  b.BoolCriteria[0].Value = false;
  EXPECT_FALSE(a.Equal(b));
}

}  // namespace
}  // namespace core
