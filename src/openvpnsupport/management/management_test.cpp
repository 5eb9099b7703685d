/*
 * Tests command formatting and parsing with tables, then the live connection over a socket pair,
 * and LineReader over a pipe. Peer holds one end of the socket pair and gives the other to
 * Management. Events and replies are handed over without a buffer, so most connection tests script
 * the peer on a second thread while the main thread receives or sends. The expected order of
 * events and replies is therefore part of each script.
 */
#include "openvpnsupport/management/management.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "openvpnsupport/management/lines.h"
#include "testing/heapwatch/heapwatch.h"

namespace openvpnsupport::management {
namespace {

TEST(Commands, LinesAndQuoting) {
  struct Case {
    std::shared_ptr<Command> cmd;
    std::string want;
  } cases[] = {
      {std::make_shared<HoldCommand>(true), "hold release"},
      {std::make_shared<HoldCommand>(false), "hold"},
      {std::make_shared<UsernameCommand>("alice"), R"(username "Auth" "alice")"},
      {std::make_shared<UsernameCommand>("a b"), R"(username "Auth" "a b")"},
      {std::make_shared<PasswordCommand>(R"(p"w\d)"), R"(password "Auth" "p\"w\\d")"},
      {std::make_shared<PasswordCommand>(""), R"(password "Auth" "")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cmd->Format(), c.want);
}

TEST(Parse, Events) {
  // The rows cover both levels of parsing: the kind before the first colon, which is matched with
  // its case, and the UPDOWN text after it. "UPDOWN:ENV" without a comma carries no entry and is
  // unknown.
  struct Case {
    std::string text;
    Event want;
  } cases[] = {
      {"HOLD:Waiting for hold release:0", {EventInfo, "Waiting for hold release:0"}},
      {"INFO:OpenVPN Management Interface Version 5", {EventInfo, "OpenVPN Management Interface Version 5"}},
      {"UPDOWN:UP", {EventUp, "network interface ready"}},
      {"UPDOWN:DOWN", {EventDown, "network interface removed"}},
      {"UPDOWN:ENV,dev=ovpn0", {EventInfo, "dev=ovpn0"}},
      {"UPDOWN:ENV,ifconfig_local=10.8.0.2", {EventInfo, "ifconfig_local=10.8.0.2"}},
      {"UPDOWN:ENV", {EventUnknown, "unknown UPDOWN event"}},
      {"UPDOWN:SIDEWAYS", {EventUnknown, "unknown UPDOWN event"}},
      {"UPDOWN:X,dev=ovpn0", {EventUnknown, "unknown UPDOWN event"}},
      {"PASSWORD:Need 'Auth' username/password", {EventUnknown, "unhandled event"}},
      {"hold:x", {EventUnknown, "unhandled event"}},
      {"NOCOLON", {EventUnknown, "possibly invalid event"}},
      {"", {EventUnknown, "possibly invalid event"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseEvent(c.text), c.want) << c.text;
}

TEST(Parse, Responses) {
  // Surrounding blanks are trimmed from the message, and an ERROR with nothing after the colon is
  // a failed reply with an empty message, not a bad one.
  struct Case {
    std::string line;
    Response want;
  } cases[] = {
      {"SUCCESS: hold release succeeded", {true, "hold release succeeded"}},
      {"SUCCESS:  'Auth' password entered, but not yet verified  ",
       {true, "'Auth' password entered, but not yet verified"}},
      {"ERROR: unknown command, enter 'help' for more options",
       {false, "unknown command, enter 'help' for more options"}},
      {"ERROR:", {false, ""}},
      {"no colon here", {false, "bad response"}},
      {"success: x", {false, "unknown response"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseResponse(c.line), c.want) << c.line;
}

// The test plays OpenVPN on the other end of a socket pair.
struct Peer {
  // Management owns fds[1] from here on, and its reader is already running when the constructor
  // returns.
  Peer() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    mine.Reset(fds[0]);
    m = Management::Open(base::UniqueFd(fds[1]));
  }
  void Write(std::string_view s) { ASSERT_TRUE(base::WriteAll(mine.Get(), s).has_value()); }
  std::string ReadLine() {
    std::string line;
    EXPECT_EQ(reader.Next(&line), LineReader::Status::kLine);
    return line;
  }

  // Members are destroyed from the last to the first, so Management is closed and its reader
  // joined while this end is still open.
  base::UniqueFd mine;
  // Starts on no descriptor. A test that reads commands replaces it with a reader on mine first.
  LineReader reader{-1};
  std::unique_ptr<Management> m;
};

TEST(Management, CommandsRepliesAndEventsInterleaved) {
  Peer p;
  p.reader = LineReader(p.mine.Get());
  std::thread openvpn([&] {
    p.Write(">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n");
    p.Write(">HOLD:Waiting for hold release:0\n");
    EXPECT_EQ(p.ReadLine(), "hold release");
    // One write holds an empty line, which is skipped, then an event and a reply. The reader must
    // hand over the event before it gets to the reply.
    p.Write("\n>UPDOWN:UP\r\nSUCCESS: hold release succeeded\r\n");
    EXPECT_EQ(p.ReadLine(), R"(username "Auth" "user \"x\"")");
    p.Write("ERROR: bad user\n");
    p.Write(">UPDOWN:ENV,dev=ovpn0\n");
  });
  const auto& ev = p.m->Events();
  EXPECT_EQ(ev.Recv(), (Event{EventInfo, "OpenVPN Management Interface Version 5 -- type 'help' for more info"}));
  EXPECT_EQ(ev.Recv(), (Event{EventInfo, "Waiting for hold release:0"}));
  // The UP notification comes before the reply, so take it on the side while Send waits.
  std::thread events([&] { EXPECT_EQ(ev.Recv(), (Event{EventUp, "network interface ready"})); });
  auto r = p.m->Send(HoldCommand(true));
  events.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Response{true, "hold release succeeded"}));
  auto u = p.m->Send(UsernameCommand("user \"x\""));
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(*u, (Response{false, "bad user"}));
  EXPECT_EQ(ev.Recv(), (Event{EventInfo, "dev=ovpn0"}));
  openvpn.join();
  // Closing this end gives the reader the end of the stream, after which it closes its channels.
  p.mine.Reset();
  EXPECT_EQ(ev.Recv(), std::nullopt);  // the stream ended: the events channel closes
  auto after = p.m->Send(HoldCommand(true));
  ASSERT_FALSE(after.has_value());
  // Either the write notices the closed peer first or the reader's end does.
  EXPECT_TRUE(base::Is(after.error(), ErrClosed) || base::ErrnoOf(after.error()) == EPIPE) << after.error().Text();
}

TEST(Management, OverLongLineEndsTheReader) {
  Peer p;
  std::thread openvpn([&] {
    // The line is 6 + 65536 = 65542 bytes, over the bound of 65536, so the reader stops and the
    // valid event after it is not delivered.
    p.Write(">INFO:" + std::string(kMaxLine, 'x') + "\n");
    p.Write(">INFO:never seen\n");
  });
  EXPECT_EQ(p.m->Events().Recv(), std::nullopt);
  openvpn.join();
  auto r = p.m->Send(HoldCommand(true));
  ASSERT_FALSE(r.has_value());
  // The peer's end is still open here, so the write succeeds and the error has to come from the
  // closed reply channel.
  EXPECT_TRUE(base::Is(r.error(), ErrClosed));
}

TEST(Management, LongestAllowedLineStillPasses) {
  Peer p;
  // The six bytes of ">INFO:" and this message make exactly kMaxLine, the longest line that is
  // accepted.
  std::string msg(kMaxLine - 6, 'y');
  std::thread openvpn([&] { p.Write(">INFO:" + msg + "\n"); });
  auto e = p.m->Events().Recv();
  openvpn.join();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Message, msg);
}

TEST(Management, ValueWithLineBreakIsNeverWritten) {
  Peer p;
  // Both kinds of line break are tried. No peer thread answers, so a Send that got past the check
  // would hang waiting for a reply.
  for (const char* pw : {"a\nhold release", "b\rc"}) {
    auto r = p.m->Send(PasswordCommand(pw));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrLineBreak));
  }
  // Ends the stream so that the read below returns 0 at once instead of blocking.
  p.m->Close();
  char c;
  EXPECT_EQ(::read(p.mine.Get(), &c, 1), 0);  // nothing was written before the close
}

// The credentials reach OpenVPN and leave no copy in the memory the sending thread frees: not
// the command's own copy, the formatted line nor the line with its end. Several lengths, since
// where a buffer has to grow depends on it.
TEST(Management, CredentialsLeaveNoCopyInFreedMemory) {
  // The password has 21 fixed characters, so the lengths tried are 21, 28, 36 and 61.
  for (size_t extra : {0u, 7u, 15u, 40u}) {
    const std::string password = "Wm3-mgmt-canary-" + std::string(extra, 'p') + "-c41e";
    SCOPED_TRACE(password.size());
    Peer p;
    p.reader = LineReader(p.mine.Get());
    std::thread openvpn([&] {
      EXPECT_EQ(p.ReadLine(), "password \"Auth\" \"" + password + "\"");
      p.Write("SUCCESS: password entered\n");
    });
    {
      testing::heapwatch::Watch watch(password);
      // The command is a temporary that is destroyed at the end of this statement, so its own copy
      // has been freed by the time the watch is asked.
      auto r = p.m->Send(PasswordCommand(password));
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_TRUE(r->Success);
      EXPECT_EQ(watch.Found(), 0u) << "a freed buffer still held the password";
    }
    openvpn.join();
  }
}

TEST(Management, OpenPathReportsConnectError) {
  // The directory does not exist, so connect fails with ENOENT, and that errno must survive in the
  // returned error.
  auto m = Management::OpenPath("/nonexistent-dir/openvpn.sock");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(base::ErrnoOf(m.error()), ENOENT);
}

TEST(LineReader, CarriageReturnsLastLineAndOverLongLinesSkipped) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  base::UniqueFd r(fds[0]), w(fds[1]);
  std::thread writer([&] {
    // With a bound of 10, the run of 100 characters is reported once and its text dropped. The
    // last line has no newline and is still delivered when the writer closes its end.
    ASSERT_TRUE(base::WriteAll(w.Get(), "one\r\n\ntwo\n" + std::string(100, 'z') + "\nthree").has_value());
    w.Reset();
  });
  LineReader reader(r.Get(), 10);
  std::string line;
  std::vector<std::string> got;
  for (;;) {
    auto s = reader.Next(&line);
    if (s == LineReader::Status::kEnd) break;
    got.push_back(s == LineReader::Status::kTooLong ? "<too long>" : line);
  }
  writer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"one", "", "two", "<too long>", "three"}));
}

}  // namespace
}  // namespace openvpnsupport::management
