/*
 * Runs the export screens against an in-memory terminal and checks both the text they print and
 * the files they leave. Each Io is given the whole keyboard input up front, and successive prompts
 * consume it line by line, so the order of the answers must follow the order of the screens. File
 * tests work in a temporary directory of their own. The setting builders at the top put together
 * the nested settings that parseProxies reads.
 */
#include "cli/swg.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "cli/errors.h"
#include "fs/fs.h"
#include "testing/memterminal/memterminal.h"
#include "testing/tempdir/temp_dir.h"

namespace cli {
namespace {

using ::testing::memterminal::Io;

using TempDir = ::testing::tempdir::TempDir;

// Setting the value through mutable_basic is what makes has_basic true. The id stays empty, so
// only ProxyServers results are found by the lookup.
Setting Basic(const std::string& name, const std::string& value) {
  Setting s;
  s.set_name(name);
  s.mutable_basic()->set_current(value);
  return s;
}

// The mutable_combo call alone marks the setting as a Combo, so an empty item list still gives
// has_combo.
Setting ComboOf(const std::string& name, std::vector<Setting> items) {
  Setting s;
  s.set_name(name);
  auto* combo = s.mutable_combo();
  for (auto& i : items) *combo->add_items() = std::move(i);
  return s;
}

// The name differs from the id on purpose of the lookup, which goes by id alone.
Setting ProxyServers(std::vector<Setting> items) {
  Setting s = ComboOf("Proxy servers", std::move(items));
  s.set_id("proxyservers");
  return s;
}

// Covers the selection rules in one input: the second "Username" replaces "old", the Basic
// "Lonely" is no gateway, "T1" is a Combo and so has no host, and the second proxy setting is
// ignored because the first match wins.
TEST(ParseProxies, ReadsServersByGatewayInOrder) {
  Setting toggle = Basic("x", "y");
  toggle.set_id("proxyservers");  // not a Combo: skipped
  Setting not_combo_gateway = Basic("Lonely", "host");
  std::vector<Setting> settings{
      toggle,
      ProxyServers({Basic("Username", "old"), Basic("Username", "alice"), Basic("Password", "s3cret"),
                    ComboOf("Password", {}),  // wrong kind: skipped, the Basic one stays
                    ComboOf("Gateways", {ComboOf("Berlin", {Basic("B1", "b1.example"), Basic("B2", "b2.example")}),
                                         not_combo_gateway, ComboOf("Tokyo", {ComboOf("T1", {})})})}),
      ProxyServers({Basic("Username", "ignored")}),
  };
  auto got = parseProxies(settings);
  ASSERT_EQ(got.size(), 3u);
  struct Want {
    std::string gateway, server, host;
  };
  const Want want[] = {{"Berlin", "B1", "b1.example"}, {"Berlin", "B2", "b2.example"}, {"Tokyo", "T1", ""}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].GatewayName, want[i].gateway);
    EXPECT_EQ(got[i].ServerName, want[i].server);
    EXPECT_EQ(got[i].Hostname, want[i].host);
    EXPECT_EQ(got[i].Username, "alice");
    EXPECT_EQ(got[i].Password, "s3cret");
  }
  EXPECT_TRUE(parseProxies({}).empty());
  // A proxy setting without "Gateways" yields no servers, even though it has a user name.
  EXPECT_TRUE(parseProxies({ProxyServers({Basic("Username", "a")})}).empty());
}

// With three servers the answers 0 and 4 are out of range, x is no number and the empty line is
// blank; 2 is then accepted and returned as index 1. Five answers mean that the list appears five
// times.
TEST(ProxyServersFrame, AsksAgainOnWrongAnswersWithHeadings) {
  std::vector<proxy::Config> servers{
      {"Main Office Berlin", "Berlin 1"}, {"Main Office Berlin", "Berlin 2"}, {"Tokyo", "T"}};
  Io io("0\n4\nx\n\n2\n");
  auto got = ProxyServersFrame(io.term, servers).Enter(base::Background());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->at(std::string(kProxyServerIndex)), "1");
  // W: "Main Office Berlin:" is 19 bytes, longer than any "    N: name" line.
  const std::string list =
      "\nMain Office Berlin:\n-------------------\n    1: Berlin 1\n    2: Berlin 2\n"
      "\nTokyo:\n-------------------\n    3: T\n\nSelect [number]: ";
  EXPECT_EQ(io.Out(), "\nSelect a server\n" + list + "Selection out of range. Select a server\n" + list +
                          "Selection out of range. Select a server\n" + list + "Not a valid number. Select a server\n" +
                          list + "Cannot be blank. Select a server\n" + list);
}

// Were the end of input taken for a blank answer, this test would never finish.
TEST(ProxyServersFrame, EndOfInputEndsTheScreen) {
  Io io("");
  auto got = ProxyServersFrame(io.term, {{"G", "a"}, {"G", "b"}}).Enter(base::Background());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrEndOfInput));
}

// The quote and the backslash in the password are characters that JSON has to escape.
const proxy::Config kServer{"Main Office Berlin", "Berlin 1", "swg-ber1.example.net", "alice", "p\"w\\"};

// The expected text comes from the same generator, so a comparison shows that the file holds
// exactly its output, not that the format itself is right.
std::string Generated(const proxy::Extension& ext, const proxy::Config& c) {
  std::string out;
  EXPECT_TRUE(ext.GenerateConfig(
      [&](std::string_view s) -> base::Result<void> {
        out.append(s);
        return {};
      },
      c));
  return out;
}

// A failed read becomes text in angle brackets, so a comparison fails with the reason in its
// message.
std::string ReadFile(const std::string& path) {
  auto f = fs::ReadFile(*fs::DirFS("/"), path);
  return f ? *f : "<" + f.error().Text() + ">";
}

// One server: no menu, no go-back line; "no" to the password, then the chosen export.
TEST(ProxyFrame, OneServerWritesTheChosenExport) {
  struct Case {
    std::string choice;
    const proxy::Extension& ext;
  };
  static const proxy::SwitchyOmega omega;
  static const proxy::FoxyProxy foxy;
  for (const Case& c : {Case{"1", omega}, Case{"2", foxy}}) {
    TempDir dir;
    // The upper-case NO also checks that the case of the answer does not matter.
    Io io("NO\n" + c.choice + "\n");
    auto got = ProxyFrame(io.term, {kServer}, fs::DirFS(dir.path())).Enter(base::Background());
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    const std::string path = dir.path() + "/" + c.ext.DefaultConfigName(kServer.GatewayName);
    EXPECT_EQ(ReadFile(path), Generated(c.ext, kServer));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission bits together with setuid, setgid
    // and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string out = io.Out();
    EXPECT_EQ(out.find("Select a server"), std::string::npos);
    EXPECT_EQ(out.find("Press CTRL-c"), std::string::npos);
    EXPECT_EQ(out.find(kServer.Password), std::string::npos);
    EXPECT_NE(out.find("Main Office Berlin -> Berlin 1\n"), std::string::npos);
    EXPECT_NE(out.find("Password: ********\n"), std::string::npos);
    const std::string name(c.ext.Name());
    EXPECT_NE(out.find("\nConfiguration file \"" + path + "\" for \"" + name +
                       "\" was generated successfully.\n\nYou can download \"" + name + "\" here:\n" +
                       std::string(c.ext.DownloadURL()) + "\n\nYou can learn how to set up \"" + name + "\" here:\n" +
                       std::string(c.ext.HelpURL()) + "\n\n"),
              std::string::npos)
        << out;
  }
}

// The n declines to show the password and 3 picks the manual set-up.
TEST(ProxyFrame, ManuallyWritesNoFile) {
  TempDir dir;
  Io io("n\n3\n");
  ASSERT_TRUE(ProxyFrame(io.term, {kServer}, fs::DirFS(dir.path())).Enter(base::Background()));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_NE(
      io.Out().find("You can learn how to set up manual proxy here:\n" + std::string(proxy::kManualHelpURL) + "\n\n"),
      std::string::npos);
}

// The empty second line is the Enter that hides the password again.
TEST(ProxyFrame, ShowsPasswordOnRequestAndHidesIt) {
  TempDir dir;
  Io io("Yes\n\n3\n");
  ASSERT_TRUE(ProxyFrame(io.term, {kServer}, fs::DirFS(dir.path())).Enter(base::Background()));
  const std::string out = io.Out();
  EXPECT_NE(out.find("Password: p\"w\\\n"), std::string::npos);
  EXPECT_NE(out.find("Press Enter to hide password and continue..."), std::string::npos);
  // The captured output keeps text that was later cleared from the screen, so hiding is checked by
  // position: the last password line printed must be the masked one.
  EXPECT_EQ(out.rfind("Password: "), out.rfind("Password: ********"));
}

// Neither the link nor the FIFO may be opened, and the file behind the link must keep its content.
// The same file is then opened by its own name to check mode and truncation.
TEST(OpenExportFile, RefusesLinksAndOtherFilesAndTightensTheMode) {
  TempDir dir;
  auto fsys = fs::DirFS(dir.path());
  const std::string victim = dir.path() + "/victim";
  {
    std::FILE* f = std::fopen(victim.c_str(), "w");
    std::fputs("keep", f);
    std::fclose(f);
  }
  ASSERT_EQ(::symlink(victim.c_str(), (dir.path() + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0644), 0);
  for (const std::string name : {"link", "fifo"}) {
    auto f = OpenExportFile(*fsys, name);
    EXPECT_FALSE(f.has_value()) << name;
  }
  // Has to come before the direct open below, which empties the file.
  EXPECT_EQ(ReadFile(victim), "keep");

  // Widened first, so that 0600 afterwards can only come from OpenExportFile.
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  auto f = OpenExportFile(*fsys, "victim");
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  ASSERT_TRUE((*f)->Close());
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

// The slash in the gateway name must become an underscore, so that "../evil" turns into part of a
// file name instead of a path to the parent.
TEST(ProxyFrame, GatewayNameWithDotsStaysInTheFolder) {
  TempDir dir;
  const std::string inner = dir.path() + "/out";
  std::filesystem::create_directory(inner);
  proxy::Config evil = kServer;
  evil.GatewayName = "../evil";
  Io io("n\n2\n");
  ASSERT_TRUE(ProxyFrame(io.term, {evil}, fs::DirFS(inner)).Enter(base::Background()));
  EXPECT_TRUE(std::filesystem::exists(inner + "/foxyProxy_.._evil_config.json"));
  // The parent directory holds one entry, "out" itself, so nothing was written beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The export does not create a missing target directory, and the error text names it.
TEST(ProxyFrame, MissingDirectoryFailsTheExport) {
  Io io("n\n1\n");
  auto got = ProxyFrame(io.term, {kServer}, fs::DirFS("/nonexistent-swg-dir")).Enter(base::Background());
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Text().find("/nonexistent-swg-dir"), std::string::npos);
}

}  // namespace
}  // namespace cli
