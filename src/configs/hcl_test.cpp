/*
 * Table-driven checks of the hcl helpers for number text, quoting of names and the one-line text
 * of diagnostics, comparing exact strings.
 */
#include "configs/hcl.h"

#include <gtest/gtest.h>

namespace configs::hcl {
namespace {

TEST(Numbers, CanonicalTextAndWholeNumbers) {
  struct Case {
    std::string literal;
    std::string canonical;
    std::string whole;  // the number, or the reason it is not one
  };
  // The top value is 2^64 - 1. A fraction, a negative number or a larger one gets this text, while
  // 2500e-2 passes because it is judged by its value, 25, not by its spelling.
  const std::string range = "value must be a whole number, between 0 and 18446744073709551615";
  std::vector<Case> cases = {
      {"0", "0", "0"},
      {"007", "7", "7"},
      {"1.50", "1.5", range},
      {"1e2", "100", "100"},
      {"1.5e1", "15", "15"},
      {"2500e-2", "25", "25"},
      {"0.001", "0.001", range},
      {"-3", "-3", range},
      {"-0", "0", "0"},
      {"18446744073709551615", "18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709551616", range},
      {"1e30", "1" + std::string(30, '0'), range},
      {"abc", "abc", "a number is required"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalNumber(c.literal), c.canonical) << c.literal;
    auto n = WholeNumber(c.literal);
    EXPECT_EQ(n ? std::to_string(*n) : n.error().Text(), c.whole) << c.literal;
  }
}

TEST(Quote, EscapesLikeDiagnosticsPrintNames) {
  struct Case {
    std::string in, want;
  };
  // Valid printable UTF-8 stays as it is; a byte that cannot be decoded is escaped as a byte, and
  // a non-ASCII control character such as U+0085 as its code point.
  std::vector<Case> cases = {
      {"", R"("")"},    {".conf", R"(".conf")"}, {"a\"b\\c", R"("a\"b\\c")"}, {"\n\t\x01\x7f", R"("\n\t\x01\x7f")"},
      {"é☕", "\"é☕\""}, {"\xff", R"("\xff")"},   {"\xc2\x85", R"("\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Diagnostics, TextOfOneAndMany) {
  Range r{"f.hcl", {2, 3, 0}, {2, 7, 0}};
  Range multi{"f.hcl", {2, 3, 0}, {4, 1, 0}};
  Diagnostic a{r, "S", "D."};
  Diagnostic b{multi, "S2", "D2."};
  Diagnostic nil{std::nullopt, "N", "M."};
  // A range within one line names that line once; one that ends on another line gives both ends in
  // full.
  EXPECT_EQ(ToError({a}).Text(), "f.hcl:2,3-7: S; D.");
  EXPECT_EQ(ToError({b}).Text(), "f.hcl:2,3-4,1: S2; D2.");
  EXPECT_EQ(ToError({nil}).Text(), "<nil>: N; M.");
  EXPECT_EQ(ToError({a, b, nil}).Text(), "f.hcl:2,3-7: S; D., and 2 other diagnostic(s)");
}

}  // namespace
}  // namespace configs::hcl
