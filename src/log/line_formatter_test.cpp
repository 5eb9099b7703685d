/*
 * Compares the formatter's output with lines written out in full. Most tests build an entry with
 * At, set the formatter's Start to the same kStart and expect Pad to fill the message column.
 * Separate tests cover the two helpers for escaping and for counting code points. The last test
 * goes through StructuredLogger instead, because the monotonic reading is supplied there and not
 * by At.
 */
#include "log/line_formatter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace logging {
namespace {

const base::Time kStart = base::Time::FromUnix(1'000'000);

// Leaves the monotonic reading unset, so the formatter computes the seconds as the entry's time
// minus Start, which gives back the seconds passed in.
Entry At(int64_t seconds, Severity s, std::string msg, Fields fields = {}) {
  return Entry{s, kStart.Add(std::chrono::seconds(seconds)), std::move(msg), std::move(fields)};
}

// The caller states the width by hand, so the expected text does not depend on CodePoints, the
// function under test. It must not exceed 40, since the unsigned subtraction would wrap.
std::string Pad(std::string_view s, size_t code_points) { return std::string(s) + std::string(40 - code_points, ' '); }

TEST(LineFormatter, WritesExactLines) {
  struct Case {
    std::string name;
    Entry entry;
    std::string want;
  };
  // Longer than the column of 40, so it gets no padding and just one blank before the field.
  const std::string fifty(50, 'm');
  // Fields come out with component and procedure first whatever order they were given in. The rest
  // follow in byte order, which puts capitals first: Zulu stands before alpha.
  std::vector<Case> cases = {
      {"layout with fields in given order",
       At(12, Severity::kInfo, "starting daemon", {{"component", "daemon"}, {"app_version", "3.0.0"}}),
       "INFO[0012] " + Pad("starting daemon", 15) + " component=daemon app_version=3.0.0\n"},
      {"no fields ends with the padding", At(7, Severity::kInfo, "hello"), "INFO[0007] " + Pad("hello", 5) + "\n"},
      {"one trailing line feed is removed", At(0, Severity::kInfo, "done\n"), "INFO[0000] " + Pad("done", 4) + "\n"},
      {"of two trailing line feeds one stays, escaped", At(0, Severity::kInfo, "done\n\n"),
       "INFO[0000] " + Pad("done\\n", 6) + "\n"},
      {"a long message is written whole", At(0, Severity::kInfo, fifty, {{"k", "v"}}),
       "INFO[0000] " + fifty + " k=v\n"},
      {"five digits of seconds are not cut", At(12345, Severity::kInfo, "x"), "INFO[12345] " + Pad("x", 1) + "\n"},
      {"seconds are truncated", Entry{Severity::kInfo, kStart.Add(std::chrono::milliseconds(1999)), "x", {}},
       "INFO[0001] " + Pad("x", 1) + "\n"},
      {"component, procedure, then sorted keys",
       At(0, Severity::kInfo, "m",
          {{"zeta", "1"}, {"procedure", "p"}, {"alpha", "2"}, {"component", "c"}, {"Zulu", "3"}}),
       "INFO[0000] " + Pad("m", 1) + " component=c procedure=p Zulu=3 alpha=2 zeta=1\n"},
      {"padding counts code points", At(0, Severity::kInfo, "Grüße Wi-Fi ☕"),
       "INFO[0000] " + Pad("Grüße Wi-Fi ☕", 13) + "\n"},
      {"values are neither quoted nor escaped beyond controls", At(0, Severity::kInfo, "m", {{"k", "a b=\"c\""}}),
       "INFO[0000] " + Pad("m", 1) + " k=a b=\"c\"\n"},
  };
  LineFormatter f;
  // Without this the seconds would be counted from the real process start and not from kStart.
  f.Start = kStart;
  for (const auto& c : cases) EXPECT_EQ(f.Format(c.entry), c.want) << c.name;
}

TEST(LineFormatter, SeverityTexts) {
  struct Case {
    Severity s;
    std::string want;
  };
  // The last value lies outside the enum and must still give four letters.
  std::vector<Case> cases = {
      {Severity::kPanic, "PANI"},   {Severity::kFatal, "FATA"},         {Severity::kError, "ERRO"},
      {Severity::kWarning, "WARN"}, {Severity::kInfo, "INFO"},          {Severity::kDebug, "DEBU"},
      {Severity::kTrace, "TRAC"},   {static_cast<Severity>(9), "UNKN"},
  };
  LineFormatter f;
  f.Start = kStart;
  for (const auto& c : cases) EXPECT_EQ(f.Format(At(3, c.s, "m")), c.want + "[0003] " + Pad("m", 1) + "\n");
}

// Pins one colour per severity, and that it covers only the severity letters and the keys with
// their equals sign. Brackets, message, padding and values stay plain.
TEST(LineFormatter, ColoursSeverityAndKeysOnTerminal) {
  struct Case {
    Severity s;
    int colour;
    std::string letters;
  };
  std::vector<Case> cases = {
      {Severity::kError, 31, "ERRO"}, {Severity::kWarning, 33, "WARN"}, {Severity::kDebug, 34, "DEBU"},
      {Severity::kTrace, 36, "TRAC"}, {Severity::kInfo, 37, "INFO"},    {Severity::kPanic, 37, "PANI"},
      {Severity::kFatal, 37, "FATA"},
  };
  LineFormatter f;
  f.Start = kStart;
  f.Terminal = true;
  for (const auto& c : cases) {
    // Builds the expected escape independently of applyColor.
    auto wrap = [&](const std::string& t) { return "\33[" + std::to_string(c.colour) + "m" + t + "\33[0m"; };
    EXPECT_EQ(f.Format(At(1, c.s, "msg", {{"component", "app"}, {"b", "2"}})),
              wrap(c.letters) + "[0001] " + Pad("msg", 3) + " " + wrap("component=") + "app " + wrap("b=") + "2\n")
        << c.letters;
  }
}

TEST(LineFormatter, EscapesControlCharactersSoLinesCannotBeForged) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // Two inputs are split into adjacent literals because a hex escape would otherwise swallow the b
  // that follows it. The input with a nul gives its length, 4, since the plain constructor would
  // stop after the first letter.
  std::vector<Case> cases = {
      {"line feed inside", "a\nINFO[0000] forged", "a\\nINFO[0000] forged"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"escape sequence", "\x1b[31mred", "\\x1b[31mred"},
      {"nul and del", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 control encoded in UTF-8",
       "a\xc2\x9b"
       "b",
       "a\\u009bb"},
      {"byte that is not UTF-8",
       "a\xff"
       "b",
       "a\\xffb"},
      {"truncated sequence", "a\xe2\x98", "a\\xe2\\x98"},
      {"printable unicode kept", "café ☕ 𝄞", "café ☕ 𝄞"},
      {"backslash kept", "C:\\path", "C:\\path"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControl(c.in), c.want) << c.name;

  LineFormatter f;
  f.Start = kStart;
  // The message loses its last line feed and shows the inner one as an escape, which makes 18
  // characters. Keys and values are escaped whole, so the value keeps its trailing line break in
  // visible form.
  std::string line = f.Format(At(0, Severity::kInfo, "ssid\nWARN[0001] x\n", {{"ssid\nk", "v\r\n"}}));
  EXPECT_EQ(line, "INFO[0000] " + Pad("ssid\\nWARN[0001] x", 18) + " ssid\\nk=v\\r\\n\n");
}

TEST(LineFormatter, CountsCodePoints) {
  EXPECT_EQ(CodePoints(""), 0u);
  EXPECT_EQ(CodePoints("abc"), 3u);
  // Nine bytes in all, of 2, 3 and 4 per character, but three code points.
  EXPECT_EQ(CodePoints("ü☕𝄞"), 3u);
  // The two stray bytes count one each, just as EscapeControl handles them one at a time.
  EXPECT_EQ(CodePoints("a\xff\xfe"), 3u);
}

// The seconds of a line count on the monotonic clock from the process start: a wall clock set an
// hour back (or forward) while the daemon runs moves neither the seconds nor their sign.
TEST(LineFormatter, SecondsIgnoreStepsOfTheWallClock) {
  // The base class needs its namespace here, because the local type has the same name.
  struct Writer final : logging::Writer {
    std::vector<std::string> lines;
    void Write(std::string_view line) override { lines.emplace_back(line); }
  };
  auto writer = std::make_shared<Writer>();
  for (auto step : {-std::chrono::hours(1), std::chrono::hours(1)}) {
    // Only the wall clock is replaced; the monotonic reading stays the logger's own. The formatter
    // keeps its default Start, so a line that followed the wall clock would show about -3600 or
    // 3600.
    StructuredLogger logger(Severity::kInfo, std::make_shared<LineFormatter>(), writer,
                            [step] { return StartTime().Add(step); });
    logger.Log(Severity::kInfo, "m", {});
  }
  ASSERT_EQ(writer->lines.size(), 2u);
  for (const auto& line : writer->lines) {
    ASSERT_TRUE(line.starts_with("INFO[")) << line;
    const auto close = line.find(']');
    ASSERT_NE(close, std::string::npos) << line;
    // The digits start at index 5, after "INFO[", and run up to the closing bracket.
    const long long seconds = std::stoll(line.substr(5, close - 5));
    EXPECT_GE(seconds, 0) << line;
    // The bound is wide because the real run time is unknown; it only has to exclude the hour by
    // which the wall clock was moved.
    EXPECT_LT(seconds, 3600) << line;
  }

  // With the monotonic reading injected, the seconds are exactly its own.
  writer->lines.clear();
  // Wall clock and monotonic reading disagree on purpose: the first would give -3600, the second
  // 7999 ms, which truncates to 7.
  StructuredLogger logger(
      Severity::kInfo, std::make_shared<LineFormatter>(), writer,
      [] { return StartTime().Add(-std::chrono::hours(1)); },
      [] { return base::Duration(std::chrono::milliseconds(7999)); });
  logger.Log(Severity::kInfo, "m", {});
  ASSERT_EQ(writer->lines.size(), 1u);
  EXPECT_TRUE(writer->lines[0].starts_with("INFO[0007] m")) << writer->lines[0];
}

}  // namespace
}  // namespace logging
