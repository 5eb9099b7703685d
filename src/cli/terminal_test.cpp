/*
 * Drives the prompts with scripted input and checks both the results and the exact text written,
 * so a changed prompt or an extra question shows up. The CTRL-c tests send real signals to their
 * own process and watch the handler's context, one with a pipe that stays silent and one with a
 * scripted daemon. The spinner tests draw on a pseudo-terminal and move a fake clock by hand, so
 * the expected frames do not depend on real time.
 */
#include "cli/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/errors.h"
#include "cli/frame.h"
#include "cli/spinner.h"
#include "signal/signal.h"
#include "ipc/authentication.pb.h"
#include "rpc/client.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/memterminal/memterminal.h"
#include "testing/stubdaemon/stub_daemon.h"

namespace cli {
namespace {

// Before any thread exists, so every thread has the signals blocked.
const int kInstalled = (signals::Install(), 0);

using ::testing::memterminal::Io;

// Each refused answer must write its own message and then the whole menu again, which is why the
// expected output repeats list.
TEST(PickChoice, AsksAgainUntilInRange) {
  const std::string list = "1: one\n2: two\n\nSelect [number]: ";
  struct Case {
    std::string input;
    int want;
    std::string out;
  };
  const Case cases[] = {
      {"2\n", 2, list},
      {"3\n2\n", 2, list + "\nSelection out of range:\n" + list},
      {"abc\n1\n", 1, list + "\nEnter a valid number:\n" + list},
      {"\n1\n", 1, list + "\nCannot be blank:\n" + list},
      // The second word fails the read and the line end left behind fails the next one.
      {"1 2\n 0\n-1\n+2\n", 2,
       list + "\nCannot be blank:\n" + list + "\nCannot be blank:\n" + list + "\nSelection out of range:\n" + list +
           "\nSelection out of range:\n" + list},
      {"99999999999999999999\n1\n", 1, list + "\nEnter a valid number:\n" + list},
  };
  for (const auto& c : cases) {
    Io io(c.input);
    auto got = io.term.PickChoice(base::Background(), {"one", "two"});
    ASSERT_TRUE(got) << c.input << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.input;
    EXPECT_EQ(io.Out(), c.out) << c.input;
  }
}

// The same exhausted input serves all three calls, as each meets the end of input again. A
// question that asked again instead of returning would never finish.
TEST(Questions, EndOfInputEndsEveryQuestion) {
  Io io("");
  EXPECT_TRUE(base::Is(io.term.PickChoice(base::Background(), {"x"}).error(), ErrEndOfInput));
  EXPECT_TRUE(base::Is(io.term.AskYesNo(base::Background(), "Sure?").error(), ErrEndOfInput));
  EXPECT_TRUE(base::Is(io.term.EnsureInputCorrect(base::Background(), "Org", "", "bad", OrganizationPattern()).error(),
                       ErrEndOfInput));
}

TEST(Questions, YesNoAcceptsAnyCase) {
  struct Case {
    std::string input;
    bool want;
    // How often the question is expected in the output: "yeah" and the empty line each cost one
    // more, so the third answer makes 3.
    int asked;
  };
  const Case cases[] = {
      {"YES\n", true, 1}, {"Y\n", true, 1}, {"no\n", false, 1}, {"N\n", false, 1}, {"yeah\n\nyes\n", true, 3}};
  for (const auto& c : cases) {
    Io io(c.input);
    auto got = io.term.AskYesNo(base::Background(), "Sure?");
    ASSERT_TRUE(got) << c.input;
    EXPECT_EQ(*got, c.want) << c.input;
    std::string want_out;
    for (int i = 0; i < c.asked; ++i) want_out += "Sure?: ";
    EXPECT_EQ(io.Out(), want_out) << c.input;
  }
  Io cleared("x\nn\n");
  EXPECT_EQ(cleared.term.AskYesNo2(base::Background(), "Line one\nSure? "), false);
  // The question holds one line end and the typed Enter adds another, so each round moves up two
  // lines. The typed text is not in the output, since nothing here echoes it.
  EXPECT_EQ(cleared.Out(), "Line one\nSure? \033[2F\033[0JLine one\nSure? \033[2F\033[0J");
  // No line end was typed at the end of input (nor at a CTRL-c): one is written before the
  // clearing, so the line above the question stays.
  Io ended("");
  // The result is false because it holds an error; an answer of no would make it true.
  EXPECT_FALSE(ended.term.AskYesNo2(base::Background(), "Line one\nSure? "));
  EXPECT_EQ(ended.Out(), "Line one\nSure? \n\033[2F\033[0J");
}

TEST(Questions, EnsureInputCorrectValidatesTypedAnswersOnly) {
  Io given("");
  EXPECT_EQ(given.term.EnsureInputCorrect(base::Background(), "Org", "x", "bad", OrganizationPattern()), "x");
  EXPECT_EQ(given.Out(), "");
  Io typed("ab\n\nacme.corp\n");
  EXPECT_EQ(typed.term.EnsureInputCorrect(base::Background(), "Org", "", "Invalid organization", OrganizationPattern()),
            "acme.corp");
  EXPECT_EQ(typed.Out(), "Org: Invalid organization\nOrg: Invalid organization\nOrg: ");
}

TEST(Questions, ReadsLeaveTheRestOfTheLine) {
  Io io("  first second\nthird\n");
  // Reading "first" also takes the blank after it, and reading "second" takes the line end;
  // otherwise the last read would start on that line end and fail.
  EXPECT_EQ(io.term.ScanfWithCtx(base::Background(), ReadShape::kWord), "first");
  EXPECT_EQ(io.term.ScanfWithCtx(base::Background(), ReadShape::kWord), "second");
  EXPECT_EQ(io.term.ScanfWithCtx(base::Background(), ReadShape::kWordEndsLine), "third");
}

TEST(HiddenEntry, FallsBackToVisibleWordWithoutTerminal) {
  Io io("s3cret rest\n");
  auto got = io.term.PromptAndReadHiddenString(base::Background(), "Password");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->View(), "s3cret");
  EXPECT_EQ(io.Out(), "Password: [! Fallback (not hidden) mode !]: ");
}

TEST(CtrlC, GoBackHandlerCancelsPendingRead) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);  // nothing is ever written: the read waits
  Io out("");
  Terminal term(fds[0], out.out);
  auto handler = ArmGoBack(term, base::Background());
  ::kill(::getpid(), SIGINT);
  // No input can end this read, so it returns only once the handler has cancelled the context.
  auto got = term.PromptAndReadString(handler->Ctx(), "Code");
  handler->Stop();
  handler->WaitDone();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), base::ErrCanceled);
  // The prompt appears even if the cancel came first, since the context is looked at only while
  // waiting for input.
  EXPECT_EQ(out.Out(), "Press CTRL-c to go back to the last step.\nCode: ");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(CtrlC, LogoutHandlerLogsOutBeforeItIsDone) {
  using ::testing::stubdaemon::Reply;
  struct Case {
    Reply reply;
    std::string err;
  };
  const Case cases[] = {
      {Reply::Ok(LogoutResponse()), ""},
      {Reply::Status(16, "invalid session"),
       "Internal error while logging out: You’re logged out. Log in and try again.\n"},
  };
  for (const auto& c : cases) {
    // A fresh daemon for each case keeps the call count below at one.
    auto daemon = ::testing::stubdaemon::StubDaemon::Start();
    ASSERT_TRUE(daemon);
    (*daemon)->Script("/Authentication/Logout", c.reply);
    auto client = rpc::NewClient((*daemon)->target());
    ASSERT_TRUE(client);
    Io err("");
    auto handler = ArmLogout(base::Background(), *client, err.out);
    ::kill(::getpid(), SIGTERM);
    // WaitDone comes before the checks: by then the call must have been made and its message
    // written.
    handler->WaitDone();
    EXPECT_TRUE(handler->Ctx().Done());
    EXPECT_EQ((*daemon)->CallsTo("/Authentication/Logout").size(), 1u);
    EXPECT_EQ(err.Out(), c.err);
  }
}

// A terminal to draw on: a pseudo-terminal in raw mode, whose far end gives back what was written.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    const char* name = ::ptsname(master_);
    slave_ = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    EXPECT_GE(slave_, 0);
    termios t{};
    // Raw mode switches off output processing, which could otherwise turn a "\n" into "\r\n" on
    // its way to Out.
    if (::tcgetattr(slave_, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(slave_, TCSANOW, &t);
    }
  }
  ~Pty() {
    ::close(slave_);
    ::close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  int slave() const { return slave_; }
  // What was written so far (the writes have returned, so it waits in the terminal's buffer).
  std::string Out() const {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      // A zero timeout returns at once when nothing is waiting, so the read below is not entered
      // on an empty terminal. What is read is gone: a second call gives only later output.
      if (::poll(&p, 1, 0) != 1) break;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST(Spinner, ShowsFirstMessageAtOnceAndErasesWhenStopped) {
  fakeclock::FakeClock clock;
  Pty pty;
  Terminal term(0, pty.slave());
  {
    Spinner spinner(term, false, clock);
    spinner.Message("Getting status...");
    spinner.Stop();
  }
  // The clock never moves, so the message was drawn by Message itself and not by a tick; the last
  // erase belongs to stopping.
  EXPECT_EQ(pty.Out(), "\r\033[2K[-] Getting status...\r\033[2K");
}

TEST(Spinner, TurnsOnEachTick) {
  fakeclock::FakeClock clock;
  Pty pty;
  Terminal term(0, pty.slave());
  Spinner spinner(term, false, clock);
  // Time moved before the spinner waits on the clock could pass unnoticed, so the test waits for
  // that first.
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(std::chrono::milliseconds(50));
  spinner.Stop();
  EXPECT_EQ(pty.Out(), "\r\033[2K[\\] Working...\r\033[2K");
}

// Silent, or an output that is not a terminal (a pipe, a file): nothing of the spinner.
TEST(Spinner, WritesNothingWhenSilentOrNotOnATerminal) {
  for (bool silent : {true, false}) {
    fakeclock::FakeClock clock;
    Pty pty;
    Io io("");
    // Each round has a single reason for staying quiet: the silent flag on a real terminal, or a
    // visible spinner on a plain output.
    Terminal term(0, silent ? pty.slave() : io.out);
    {
      Spinner spinner(term, silent, clock);
      spinner.Message("Getting status...");
      ASSERT_TRUE(clock.BlockUntil(1));
      clock.Advance(std::chrono::milliseconds(50));
    }
    // Read after the inner scope has ended the spinner, so that an erase written at its end would
    // be seen too.
    EXPECT_EQ(pty.Out(), "") << silent;
    EXPECT_EQ(io.Out(), "") << silent;
  }
}

}  // namespace
}  // namespace cli
