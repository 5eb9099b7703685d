/*
 * Table tests for Split and Atoi: each row holds an input with the expected pieces, value or exact
 * error text, and one loop runs the rows. The error texts are compared whole, so a change in their
 * wording or quoting fails here.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <climits>
#include <fmt/format.h>

namespace base {
namespace {

TEST(Split, KeepsEmptyPiecesAndTakesMultiByteSeparators) {
  struct Case {
    std::string s;
    std::string sep;
    std::vector<std::string> want;
  };
  // Separators at the ends and next to each other must leave empty pieces: ",a,,b," has four
  // commas and gives five pieces. The row with a NUL passes explicit lengths, since a plain
  // literal would end at the NUL.
  const Case cases[] = {
      {"", ",", {""}},
      {"a", ",", {"a"}},
      {"a,b,c", ",", {"a", "b", "c"}},
      {",a,,b,", ",", {"", "a", "", "b", ""}},
      {",", ",", {"", ""}},
      {"1.1.1.1, 8.8.8.8", ", ", {"1.1.1.1", "8.8.8.8"}},
      {"a | b |  | c", " | ", {"a", "b", "", "c"}},
      {"aaa", "aa", {"", "a"}},  // occurrences do not overlap
      {"no separator here", "|", {"no separator here"}},
      {"a,b", "", {"a,b"}},
      {std::string("a\0b", 3), std::string("\0", 1), {"a", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.s, c.sep), c.want) << "split " << c.s << " at " << c.sep;
  }
}

TEST(Atoi, ReadsSignedDecimalsOnlyWithinRange) {
  struct Case {
    std::string s;
    int want;
    std::string error;  // empty when s parses
  };
  // The limits of int are taken from the platform's own macros, and one step beyond each must fail
  // as out of range, not as bad syntax. The 400 nines show that length alone does not turn a
  // number into a syntax error.
  const Case cases[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"+7", 7, ""},
      {"-7", -7, ""},
      {"007", 7, ""},
      {"-0", 0, ""},
      {fmt::format("{}", INT_MAX), INT_MAX, ""},
      {fmt::format("{}", INT_MIN), INT_MIN, ""},
      {"", 0, R"(strconv.Atoi: parsing "": invalid syntax)"},
      {"+", 0, R"(strconv.Atoi: parsing "+": invalid syntax)"},
      {"-", 0, R"(strconv.Atoi: parsing "-": invalid syntax)"},
      {"+-1", 0, R"(strconv.Atoi: parsing "+-1": invalid syntax)"},
      {" 1", 0, R"(strconv.Atoi: parsing " 1": invalid syntax)"},
      {"1 ", 0, R"(strconv.Atoi: parsing "1 ": invalid syntax)"},
      {"24a", 0, R"(strconv.Atoi: parsing "24a": invalid syntax)"},
      {"0x10", 0, R"(strconv.Atoi: parsing "0x10": invalid syntax)"},
      {"1\n", 0, R"(strconv.Atoi: parsing "1\n": invalid syntax)"},
      {fmt::format("{}", static_cast<long long>(INT_MAX) + 1), 0,
       R"(strconv.Atoi: parsing "2147483648": value out of range)"},
      {fmt::format("{}", static_cast<long long>(INT_MIN) - 1), 0,
       R"(strconv.Atoi: parsing "-2147483649": value out of range)"},
      {"+99999999999", 0, R"(strconv.Atoi: parsing "+99999999999": value out of range)"},
      {std::string(400, '9'), 0, "strconv.Atoi: parsing \"" + std::string(400, '9') + "\": value out of range"},
  };
  for (const auto& c : cases) {
    auto r = Atoi(c.s);
    if (c.error.empty()) {
      // ASSERT ends the test here on failure, so the next line never reads a value that is not
      // there.
      ASSERT_TRUE(r.has_value()) << c.s << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.s;
    } else {
      ASSERT_FALSE(r.has_value()) << c.s;
      EXPECT_EQ(r.error().Text(), c.error) << c.s;
    }
  }
}

}  // namespace
}  // namespace base
