/*
 * Tests the parsing of stat files and the subject built from them, with a temporary directory in
 * place of /proc. ProcStartTime is driven by a table of file contents, and ThisUnixProcess is then
 * run with a good, an absent and a malformed file.
 */
#include "dbus/polkit/polkit.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/tempdir/temp_dir.h"

namespace dbus::polkit {
namespace {

// A fake /proc holding stat files.
class ProcDir : public ::testing::tempdir::TempDir {
 public:
  void WriteStat(int pid, const std::string& content) { Write(fmt::format("{}/stat", pid), content); }
  const std::string& root() const { return path(); }
};

// 52 fields as the kernel writes them, start time 4242 in field 22.
std::string Stat(std::string comm, std::string start) {
  std::string s = "1234 (" + comm + ") S";
  // Each filler field holds its own number, so a result of 21 tells that field 21 was taken in
  // place of the start time.
  for (int i = 4; i <= 52; ++i) s += " " + (i == 22 ? start : std::to_string(i));
  return s + "\n";
}

TEST(ProcStartTime, ReadsTheTwentySecondField) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no stat file
    bool ok;
    uint64_t want;
  };
  // In the blank-in-name row the words run 1234, (my, daemon), S, 4, 5 and so on, so the word at
  // index 21 is the filler 21. The double-blank row gets the same shift from the empty word after
  // 1234.
  const Case cases[] = {
      {"plain", Stat("daemon", "4242"), true, 4242},
      {"no file", std::nullopt, true, 0},
      {"too few fields", "1234 (daemon) S 1 2 3", false, 0},
      {"not a number", Stat("daemon", "x42"), false, 0},
      // Fields are split at single blanks, so a blank in the name shifts them.
      {"blank in name", Stat("my daemon", "4242"), true, 21},
      {"double blank", "1234  (d) S" + Stat("d", "7").substr(10), true, 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcDir proc;
    if (c.content) proc.WriteStat(1234, *c.content);
    auto got = ProcStartTime(proc.root(), 1234);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Text());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ThisUnixProcess, DescribesTheCallingProcess) {
  ProcDir proc;
  // The file has to carry the real pid, as ThisUnixProcess takes it from getpid() and only the
  // directory can be chosen.
  proc.WriteStat(getpid(), Stat("t", "99"));
  auto s = ThisUnixProcess(proc.root());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Kind, "unix-process");
  EXPECT_EQ(s->Details.at("pid").GetUint32(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(s->Details.at("start-time").GetUint64(), 99u);

  ProcDir empty;
  auto unreadable = ThisUnixProcess(empty.root());
  ASSERT_TRUE(unreadable.has_value());
  EXPECT_EQ(unreadable->Details.at("start-time").GetUint64(), 0u);

  ProcDir bad;
  // Three words are fewer than the 22 needed, and this error is passed on, unlike the absent file
  // above.
  bad.WriteStat(getpid(), "1 (x) S");
  EXPECT_FALSE(ThisUnixProcess(bad.root()).has_value());
}

}  // namespace
}  // namespace dbus::polkit
