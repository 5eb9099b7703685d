/*
 * Drives the logger that NewLogger builds and compares the exact text it writes. Fixture puts a
 * string writer and fixed clocks into Output, the tests log through the resulting LoggerPtr or
 * loggers derived from it by WithField, and Line spells out the expected text. Because the clocks
 * stand still five seconds after the start, the lines made through Fixture carry [0005]. The last
 * tests leave this path: one probes file descriptors for colour support, one spreads the writes
 * over threads, and one reads entries back from the capture logger.
 */
#include "log/level_logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/logcapture/capture.h"

namespace logging {
namespace {

const base::Time kStart = base::Time::FromUnix(2'000'000);

// Deliberately unsynchronised: the logger's own lock must keep concurrent lines whole.
class StringWriter final : public Writer {
 public:
  // Appends as is: a line arrives with its line feed, so consecutive lines can be compared as one
  // string.
  void Write(std::string_view line) override { text += line; }
  std::string text;
};

// Keeps its own reference to the writer, so a test can read the text after the logger has written
// it. A level of nullopt is passed on to NewLogger, which then takes the level from the
// configuration.
struct Fixture {
  std::shared_ptr<StringWriter> writer = std::make_shared<StringWriter>();
  LoggerPtr logger;

  explicit Fixture(std::optional<uint32_t> level, bool terminal = false) {
    Output out;
    out.writer = writer;
    out.terminal = terminal;
    out.start = kStart;
    // Both clocks say five seconds after kStart. The formatter prefers the elapsed reading and
    // falls back on now minus start, so the prefix is the same by either way.
    out.now = [] { return kStart.Add(std::chrono::seconds(5)); };
    out.elapsed = [] { return base::Duration(std::chrono::seconds(5)); };
    logger = NewLogger(level, out);
  }
};

// Builds the expected uncoloured line. Padding is counted in bytes here, so msg must be ASCII: "m"
// gets 39 blanks, and a text of 40 or more gets none. The fields text brings its own leading
// blank.
std::string Line(std::string_view severity, std::string_view msg, std::string_view fields = "") {
  std::string s = std::string(severity) + "[0005] " + std::string(msg);
  if (msg.size() < 40) s.append(40 - msg.size(), ' ');
  return s + std::string(fields) + "\n";
}

TEST(LevelLogger, ComponentChainAndFields) {
  struct Case {
    std::string name;
    std::function<LoggerPtr(const LoggerPtr&)> make;
    std::string want_fields;
  };
  // Only component accumulates, joined by dots; other keys replace, so n=1 followed by n=2.5
  // leaves n=2.5. In the last case err precedes ok although it was added later, because fields are
  // printed in key order.
  std::vector<Case> cases = {
      {"root has no fields", [](const LoggerPtr& l) { return l; }, ""},
      {"component chain joined with dots",
       [](const LoggerPtr& l) { return l->WithField("component", "a")->WithField("component", "b"); },
       " component=a.b"},
      {"component that is not text is ignored",
       [](const LoggerPtr& l) { return l->WithField("component", "a")->WithField("component", 5); }, " component=a"},
      {"procedure that is not text is ignored",
       [](const LoggerPtr& l) {
         // Neither value counts as text: Other clears the flag that the string constructor set,
         // and the bool constructor leaves it false.
         return l->WithField("procedure", FieldValue::Other("x"))->WithField("procedure", true);
       },
       ""},
      {"procedure text is kept", [](const LoggerPtr& l) { return l->WithField("procedure", "cycle"); },
       " procedure=cycle"},
      {"same key replaces", [](const LoggerPtr& l) { return l->WithField("n", 1)->WithField("n", 2.5); }, " n=2.5"},
      {"other values in text form",
       [](const LoggerPtr& l) { return l->WithField("ok", false)->WithField("err", base::NewError("boom")); },
       " err=boom ok=false"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so the writer's text starts empty.
    Fixture fx(6);
    c.make(fx.logger)->Info(kInfo, "m");
    EXPECT_EQ(fx.writer->text, Line("INFO", "m", c.want_fields)) << c.name;
  }
}

// Two children are derived from one parent. If they shared its chain, adding "loop" first would
// make the second child print app.loop.renew.
TEST(LevelLogger, SiblingsDoNotShareTheChain) {
  Fixture fx(6);
  auto app = fx.logger->WithField("component", "app");
  auto loop = app->WithField("component", "loop");
  auto renew = app->WithField("component", "renew");
  // The deepest logger writes first and the parent last, so a name leaking upwards or sideways
  // would show in the later lines.
  loop->WithField("component", "x")->Info(kInfo, "1");
  renew->Info(kInfo, "2");
  app->Info(kInfo, "3");
  EXPECT_EQ(fx.writer->text, Line("INFO", "1", " component=app.loop.x") + Line("INFO", "2", " component=app.renew") +
                                 Line("INFO", "3", " component=app"));
  auto* ll = dynamic_cast<const LevelLogger*>(renew.get());
  // Stops the test before the null pointer would be dereferenced below.
  ASSERT_NE(ll, nullptr);
  EXPECT_EQ(ll->components(), (std::vector<std::string>{"app", "renew"}));
}

TEST(LevelLogger, ErrorWritesTextOrNil) {
  Fixture fx(6);
  // Wrapping puts the context in front, giving "dial: refused"; the default-constructed error on
  // the next line stands for no error.
  fx.logger->Error(base::Wrap(base::NewError("refused"), "dial"));
  fx.logger->Error(base::Error());
  EXPECT_EQ(fx.writer->text, Line("ERRO", "dial: refused") + Line("ERRO", "<nil>"));
}

// Which of error, Info(0) (info), Info(1) (warning), Info(2) (debug), Info(3/7/-1) (trace) a level lets through.
TEST(NewLogger, LevelMapping) {
  struct Case {
    std::optional<uint32_t> level;
    std::string want;  // letters of the lines written, in call order
  };
  // Level 0 acts like 4, and 1 silences even errors. From 2 to 6 each step lets one more severity
  // through, and values above 6 add nothing, as 7 and 100 show.
  std::vector<Case> cases = {
      {0, "ERRO INFO WARN "},
      {1, ""},
      {2, "ERRO "},
      {3, "ERRO WARN "},
      {4, "ERRO INFO WARN "},
      {5, "ERRO INFO WARN DEBU "},
      {6, "ERRO INFO WARN DEBU TRAC TRAC TRAC "},
      {7, "ERRO INFO WARN DEBU TRAC TRAC TRAC "},
      {100, "ERRO INFO WARN DEBU TRAC TRAC TRAC "},
  };
  for (const auto& c : cases) {
    Fixture fx(c.level);
    fx.logger->Error(base::NewError("e"));
    for (Level l : {0, 1, 2, 3, 7, -1}) fx.logger->Info(l, "m");
    std::string got;
    // Steps from one line start to the next and keeps the four severity letters. It relies on
    // every line ending in a line feed: npos + 1 would be 0 and start the walk again.
    for (size_t pos = 0; pos < fx.writer->text.size(); pos = fx.writer->text.find('\n', pos) + 1) {
      got += fx.writer->text.substr(pos, 4) + " ";
    }
    EXPECT_EQ(got, c.want) << "level " << *c.level;
  }
}

TEST(NewLogger, WithoutLevelUsesLoadedConfiguration) {
  // Nothing is loaded in this test binary, so the configured level is 0: info.
  Fixture fx(std::nullopt);
  // Debug is dropped and info passes, which pins the fallback level between the two.
  fx.logger->Info(kDebug, "hidden");
  fx.logger->Info(kInfo, "shown");
  EXPECT_EQ(fx.writer->text, Line("INFO", "shown"));
}

TEST(NewLogger, TerminalColoursLines) {
  Fixture fx(4, true);
  fx.logger->WithField("component", "daemon")->Info(kInfo, "up");
  // The padding ignores the escapes: "up" has 2 characters and gets 38 blanks to reach 40. The
  // colour of a key includes its equals sign, while the value stays plain.
  EXPECT_EQ(fx.writer->text, "\33[37mINFO\33[0m[0005] up" + std::string(38, ' ') + " \33[37mcomponent=\33[0mdaemon\n");
}

TEST(NewLogger, StandardOutputDecidesColours) {
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  // The check is for a character device, not for a terminal, so the null device passes while a
  // pipe does not.
  EXPECT_TRUE(IsCharDevice(null_fd));
  ::close(null_fd);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  EXPECT_FALSE(IsCharDevice(pipe_fds[1]));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  // A descriptor that cannot be examined counts as no device.
  EXPECT_FALSE(IsCharDevice(-1));
}

TEST(LevelLogger, ConcurrentLinesStayWhole) {
  Fixture fx(6);
  constexpr int kThreads = 4, kLines = 200;
  {
    // The jthread destructors join at the end of this block, so the text is read below only after
    // the last write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        auto l = fx.logger->WithField("component", "t" + std::to_string(t));
        for (int i = 0; i < kLines; ++i) l->Info(kInfo, "line");
      });
    }
  }
  size_t count = 0;
  for (size_t pos = 0; pos < fx.writer->text.size(); ++count) {
    size_t end = fx.writer->text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = fx.writer->text.substr(pos, end + 1 - pos);
    EXPECT_TRUE(line.starts_with("INFO[0005] line")) << line;
    // The names t0 to t3 are equally long, so one length fits every line: 11 for the prefix, 40
    // for the padded message, 13 for the field and 1 for the line feed, 65 in all. Two lines run
    // together would break it.
    EXPECT_EQ(line.size(), Line("INFO", "line", " component=t0").size());
    pos = end + 1;
  }
  // 4 threads times 200 lines, so 800; a lost line would show here even if the others are whole.
  EXPECT_EQ(count, size_t{kThreads * kLines});
}

TEST(LogCapture, RecordsEntriesAndRendersLines) {
  testing::logcapture::Capture cap;
  auto l = cap.Logger()->WithField("component", "svc");
  l->Info(kWarn, "disk almost full\n");
  // A logger derived from l still records into the same capture, with both fields.
  l->WithField("procedure", "sync")->Error(base::NewError("failed"));
  auto records = cap.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].severity, Severity::kWarning);
  // The record keeps the message as passed, line feed included; removing it is left to the
  // rendering of lines.
  EXPECT_EQ(records[0].message, "disk almost full\n");
  EXPECT_EQ(records[1].fields, (Fields{{"component", "svc"}, {"procedure", "sync"}}));
  EXPECT_TRUE(cap.Contains("almost"));
  // "failed" has 6 characters, so 34 blanks fill the column of 40.
  EXPECT_EQ(cap.Lines()[1], "ERRO[0000] failed" + std::string(34, ' ') + " component=svc procedure=sync\n");
  cap.Clear();
  EXPECT_TRUE(cap.Records().empty());
}

}  // namespace
}  // namespace logging
