/*
 * Checks the line text directly through FormatLine and the level filter through the process-wide
 * default logger. Times are printed in the local zone, so the Utc fixture fixes the zone for the
 * tests that compare them. The test that uses the default logger swaps in its own sink and clock
 * and puts the defaults back before it ends.
 */
#include "log/stdlog/stdlog.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "testing/fakeclock/fake_clock.h"

namespace logging::stdlog {
namespace {

class Utc : public ::testing::Test {
 protected:
  // Saves the old zone first: the text is copied because setenv may invalidate the pointer that
  // getenv returned.
  void SetUp() override {
    const char* tz = getenv("TZ");
    if (tz) old_tz_ = tz;
    // Tells an unset variable from an empty one, so that TearDown can restore either state.
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // localtime_r need not look at TZ by itself, so the change is made known explicitly.
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_tz_;
  bool had_tz_ = false;
};

TEST_F(Utc, FormatsLinesAsKeyValueText) {
  const auto t = base::Time::FromUnix(1714557600);  // 2024-05-01 10:00:00 UTC
  struct Case {
    Level level;
    std::string msg;
    std::map<std::string, std::string> fields;
    std::string want;
  };
  // Covers a plain word without quotes, a text whose quotes and line feed are escaped, brackets
  // that force quoting, and empty values that stay bare. Fields are given out of order to show the
  // sorting by key.
  const Case cases[] = {
      {Level::kInfo,
       "Detected systemd-resolve control method",
       {{"procedure", "init"}, {"component", "dns_autodetect"}},
       "time=\"2024-05-01T10:00:00Z\" level=info msg=\"Detected systemd-resolve control method\" "
       "component=dns_autodetect procedure=init\n"},
      {Level::kError, "plain", {}, "time=\"2024-05-01T10:00:00Z\" level=error msg=plain\n"},
      {Level::kWarn,
       "say \"hi\"\n",
       {{"arg", "[save]"}},
       "time=\"2024-05-01T10:00:00Z\" level=warning msg=\"say \\\"hi\\\"\\n\" arg=\"[save]\"\n"},
      {Level::kTrace,
       "",
       {{"name", "/usr/libexec/x"}, {"empty", ""}},
       "time=\"2024-05-01T10:00:00Z\" level=trace msg= empty= name=/usr/libexec/x\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(t, c.level, c.msg, c.fields), c.want);
  }
}

TEST_F(Utc, DefaultLoggerDropsLinesBelowInfo) {
  fakeclock::FakeClock clock(base::Time::FromUnix(0));
  std::vector<std::string> lines;
  // The sink refers to the local vector, so it has to be removed before the test returns.
  auto previous = Settings::SetOutput([&](std::string_view l) { lines.emplace_back(l); });
  Settings::SetClock(&clock);
  WithField("component", "dns").Trace("hidden");
  WithField("component", "dns").Info("shown");
  WithField("component", "dns").Error(base::NewError("boom"));
  // The clock is a local object too; the default logger outlives it and must not keep its address.
  Settings::SetClock(nullptr);
  Settings::SetOutput(previous);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "time=\"1970-01-01T00:00:00Z\" level=info msg=shown component=dns\n",
                       "time=\"1970-01-01T00:00:00Z\" level=error msg=boom component=dns\n",
                   }));
}

TEST(ListText, JoinsWithBlanksInBrackets) {
  EXPECT_EQ(ListText({}), "[]");
  EXPECT_EQ(ListText({"--mechanism", "/etc/resolv.conf", "set"}), "[--mechanism /etc/resolv.conf set]");
}

}  // namespace
}  // namespace logging::stdlog
