/*
 * Runs a table of inputs through QuoteEscaped in both modes; the two expected texts differ only
 * where the input has bytes above 0x7f.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(QuoteEscaped, EscapesControlsAndChoosesForHighBytes) {
  struct Case {
    // A std::string, so that a case can hold a NUL byte when built with an explicit length.
    std::string in;
    std::string keep;
    std::string escape;
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"plain text", R"("plain text")", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")", R"("l1\nl2\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")", R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", R"("caf\xc3\xa9")"},
      {"\xff", "\"\xff\"", R"("\xff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteEscaped(c.in, HighBytes::kKeep), c.keep) << c.in;
    EXPECT_EQ(QuoteEscaped(c.in, HighBytes::kEscape), c.escape) << c.in;
  }
}

}  // namespace
}  // namespace base
