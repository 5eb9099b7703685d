#include "cmd/resolvconf/resolvconf.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/file.h"

namespace cmd::resolvconf {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The defaulted comparison covers all three fields, so one check on a list of calls also covers
// their number and order.
struct ToolCall {
  std::string program;
  Args args;
  std::string input;
  bool operator==(const ToolCall&) const = default;
};

// Starts no process: it notes each call and answers with the result set beforehand. A default
// result carries no error and so counts as success.
class RecordingTool : public ToolRunner {
 public:
  ToolRun Run(const std::string& program, const std::vector<std::string>& args, std::string_view input) override {
    // The input is a view of a string that the caller owns and drops after the call, so it is
    // copied here.
    calls.push_back({program, args, std::string(input)});
    return result;
  }
  std::vector<ToolCall> calls;
  ToolRun result;
};

// A scratch file-system root with etc/ and, unless asked otherwise, etc/skyfarrow/.
class ScratchRoot {
 public:
  ScratchRoot() {
    std::string tmpl = (fs::temp_directory_path() / "resolvconf-test.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
    // The backup directory exists from the start; a case that wants none removes it.
    fs::create_directories(root_ / "etc/skyfarrow");
  }
  ~ScratchRoot() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Takes absolute paths as the helper uses them and drops the leading slash, so
  // "/etc/resolv.conf" becomes etc/resolv.conf below root_. Joined with the slash, it would name
  // the host's own file.
  fs::path Path(std::string_view p) const { return root_ / fs::path(p).relative_path(); }
  // The parent directory must exist. If the path is a link, the content goes to the file it leads
  // to.
  void Write(std::string_view p, const std::string& content) const { std::ofstream(Path(p)) << content; }
  // An unset value stands for a file that cannot be read, while an existing empty file gives an
  // empty string. The table relies on this difference for flushed files.
  std::optional<std::string> Read(std::string_view p) const {
    auto content = base::ReadFile(Path(p));
    if (!content) return std::nullopt;
    return std::move(*content);
  }
  // A set, because directory iteration has no defined order. It holds the bare names of one level
  // and does not descend.
  std::set<std::string> Entries(std::string_view dir) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(Path(dir))) out.insert(e.path().filename().string());
    return out;
  }
  std::string root() const { return root_.string(); }

 private:
  fs::path root_;
};

using Opt = std::optional<std::string>;
// These two must match the defaults in Paths, since most tests run with default paths and then
// look at these files.
constexpr const char* kFile = "/etc/resolv.conf";
constexpr const char* kBackup = "/etc/skyfarrow/resolv.conf-orig";

TEST(Helper, CarriesOutEachCommandOnTheFilesAndTheTool) {
  // An unset resolv or backup means no such file before the run, and an unset want_ field none
  // after it. An empty want_calls requires that the tool was not called.
  struct Case {
    std::string name;
    Args args;
    Opt resolv, backup;
    bool backup_dir = true;
    ToolRun tool_result;
    int status = 0;
    std::string err;
    Opt want_resolv, want_backup;
    std::vector<ToolCall> want_calls;
  };
  const std::string kOrig = "search example.org\nnameserver 192.168.1.1\n";
  const std::string kSaved = "nameserver 9.9.9.9\n";
  // The refusal rows leave the file as it was, because every word is parsed before anything is
  // written. In the zone row the line break would otherwise add a line of its own to the resolver
  // file. In the "tool failure" row the expected text is the tool's output, the line break added
  // by RunTool, then the error and its line break.
  const Case cases[] = {
      {.name = "set writes canonical texts",
       .args = {"set", "nameservers", "2606:4700:4700:0000:0000:0000:0000:1111", "FE80::A%eth0"},
       .resolv = kOrig,
       .want_resolv = "nameserver 2606:4700:4700::1111\nnameserver fe80::a%eth0\n"},
      {.name = "set refuses a zone that would add a line",
       .args = {"set", "nameservers", "fe80::1%eth0\nsearch evil.example"},
       .resolv = kOrig,
       .status = 1,
       .err = "invalid zone \"eth0\\nsearch evil.example\" in nameserver address "
              "\"fe80::1%eth0\\nsearch evil.example\"\n",
       .want_resolv = kOrig},
      {.name = "set with no address empties the file",
       .args = {"set", "nameservers"},
       .resolv = kOrig,
       .want_resolv = ""},
      {.name = "save without the file keeps the old backup",
       .args = {"save"},
       .backup = kSaved,
       .status = 1,
       .err = "open /etc/resolv.conf: No such file or directory\n",
       .want_backup = kSaved},
      {.name = "save with another mechanism word uses the file",
       .args = {"--mechanism", "/usr/sbin/resolvconf", "save"},
       .resolv = kOrig,
       .want_resolv = kOrig,
       .want_backup = kOrig},
      {.name = "revert creates a missing file",
       .args = {"revert"},
       .backup = kSaved,
       .want_resolv = kSaved,
       .want_backup = kSaved},
      {.name = "revert with an empty backup flushes the file",
       .args = {"revert"},
       .resolv = "nameserver 1.1.1.1\n",
       .backup = "",
       .want_resolv = "",
       .want_backup = ""},
      {.name = "tool set hands the lines to resolvconf -a",
       .args = {"--mechanism", "resolvconf", "--intf", "tun0", "set", "nameservers", "10.0.0.1", "fd00::0001"},
       .resolv = kOrig,
       .want_resolv = kOrig,
       .want_calls = {{"/usr/sbin/resolvconf", {"-a", "tun0"}, "nameserver 10.0.0.1\nnameserver fd00::1\n"}}},
      {.name = "tool set with no address sends empty input",
       .args = {"--mechanism", "resolvconf", "--intf", "tun0", "set", "nameservers"},
       .want_calls = {{"/usr/sbin/resolvconf", {"-a", "tun0"}, ""}}},
      {.name = "tool save does nothing",
       .args = {"--mechanism", "resolvconf", "--intf", "tun0", "save"},
       .resolv = kOrig,
       .want_resolv = kOrig},
      {.name = "tool failure passes its output on",
       .args = {"--mechanism", "resolvconf", "--intf", "tun0", "revert"},
       .tool_result = {.output = "resolvconf: no record", .error = base::NewError("exit status 2")},
       .status = 1,
       .err = "resolvconf: no record\nexit status 2\n",
       .want_calls = {{"/usr/sbin/resolvconf", {"-d", "tun0"}, ""}}},
      {.name = "tool needs an interface",
       .args = {"--mechanism", "resolvconf", "set", "nameservers", "10.0.0.1"},
       .status = 1,
       .err = "invalid interface name \"\"\n"},
      {.name = "tool refuses an option as interface",
       .args = {"--mechanism", "resolvconf", "--intf", "-x", "revert"},
       .status = 1,
       .err = "invalid interface name \"-x\"\n"},
      {.name = "tool refuses a directory name as interface",
       .args = {"--mechanism", "resolvconf", "--intf", "..", "revert"},
       .status = 1,
       .err = "invalid interface name \"..\"\n"},
      {.name = "tool refuses a path as interface",
       .args = {"--mechanism", "resolvconf", "--intf", "../tun0", "revert"},
       .status = 1,
       .err = "invalid interface name \"../tun0\"\n"},
      {.name = "unknown command",
       .args = {"flush"},
       .resolv = kOrig,
       .status = 1,
       .err = "unknown command \"flush\" for \"skyfarrow-resolvconf\"\n",
       .want_resolv = kOrig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchRoot root;
    if (!c.backup_dir) fs::remove(root.Path("/etc/skyfarrow"));
    if (c.resolv) root.Write(kFile, *c.resolv);
    if (c.backup) root.Write(kBackup, *c.backup);
    // The scratch root goes in front of the paths that are opened but does not appear in the
    // messages, so the rows expect plain "/etc/resolv.conf".
    Files files(root.root());
    RecordingTool tool;
    tool.result = c.tool_result;

    // The name is qualified because a test body is a member of a class derived from testing::Test,
    // which has a Run of its own that would be found first.
    Outcome got = resolvconf::Run(c.args, {.files = files, .tool = tool, .paths = {}});

    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(root.Read(kFile), c.want_resolv);
    if (c.backup_dir) {
      EXPECT_EQ(root.Read(kBackup), c.want_backup);
    }
    EXPECT_EQ(tool.calls, c.want_calls);
    // No temporary file is left behind, whatever happened.
    std::set<std::string> want_etc{"skyfarrow"};
    if (!c.backup_dir) want_etc.clear();
    // The expected listing follows from the case: the resolver file belongs in it only if the row
    // expects one.
    if (c.want_resolv) want_etc.insert("resolv.conf");
    EXPECT_EQ(root.Entries("/etc"), want_etc);
  }
}

TEST(Helper, HelpPrintsAndTouchesNothing) {
  ScratchRoot root;
  Files files(root.root());
  RecordingTool tool;
  // Help comes from no words, from an incomplete command, and from --help behind a complete one.
  // In the last case it must win over the revert, which would otherwise call the tool.
  for (const Args& args : {Args{}, Args{"set"}, Args{"--mechanism", "resolvconf", "revert", "--help"}}) {
    Outcome got = resolvconf::Run(args, {.files = files, .tool = tool, .paths = {}});
    EXPECT_EQ(got.status, 0);
    EXPECT_TRUE(got.out.find("Usage:") != std::string::npos) << got.out;
    EXPECT_EQ(got.err, "");
  }
  // The recorder is shared by the three runs, so this one check covers them all.
  EXPECT_TRUE(tool.calls.empty());
  EXPECT_EQ(root.Entries("/etc"), std::set<std::string>{"skyfarrow"});
}

// A resolvconf tool that never ends is killed at the bound, and the helper fails saying so
// instead of holding the daemon (and its DNS changes) with it.
TEST(Helper, AToolThatNeverEndsIsKilledAtItsBound) {
  ScratchRoot root;
  const std::string tool_path = root.Path("/resolvconf").string();
  // The script first reads its input to the end, so the writing side can finish and only the
  // missing exit is left to wait for. exec makes the sleep take the place of the shell. It would
  // last 1000 seconds against a bound of 200 milliseconds.
  std::ofstream(tool_path) << "#!/bin/sh\ncat >/dev/null\nexec sleep 1000\n";
  fs::permissions(tool_path, fs::perms::owner_all);
  Files files(root.root());
  ProcessToolRunner tool(std::chrono::milliseconds(200));
  Paths paths;
  // The runner gets the program's real path: the scratch root applies to Files, not to the tool.
  paths.tool = tool_path;

  Outcome got = resolvconf::Run(Args{"--mechanism", "resolvconf", "--intf", "tun0", "set", "nameservers", "10.0.0.1"},
                                {.files = files, .tool = tool, .paths = paths});
  EXPECT_EQ(got.status, 1);
  // The tool printed nothing, so the text starts with the line break that RunTool puts after the
  // output.
  EXPECT_EQ(got.err, "\n" + tool_path + " killed with its process group: context deadline exceeded\n");
}

TEST(FilesReplace, KeepsModeAndFollowsLinks) {
  ScratchRoot root;
  // The second argument is the owner whose files a link may lead to. Passing the current user lets
  // the test work without root.
  Files files(root.root(), ::geteuid());
  fs::create_directories(root.Path("/run/resolv"));
  root.Write("/run/resolv/resolv.conf", "old\n");
  // A relative link is resolved from its own directory, which keeps it inside the scratch root. An
  // absolute one would point into the host's file system.
  fs::create_symlink("../run/resolv/resolv.conf", root.Path(kFile));
  ::chmod(root.Path("/run/resolv/resolv.conf").c_str(), 0640);

  ASSERT_TRUE(files.Replace(kFile, "new\n", {.must_exist = true}));

  // The link must survive: a new file renamed over the link's own path would cut the connection to
  // the real file.
  EXPECT_TRUE(fs::is_symlink(root.Path(kFile)));
  EXPECT_EQ(root.Read("/run/resolv/resolv.conf"), "new\n");
  // status follows the link, so this is the mode of the target.
  EXPECT_EQ(fs::status(root.Path(kFile)).permissions(), fs::perms(0640));
  EXPECT_EQ(root.Entries("/run/resolv"), std::set<std::string>{"resolv.conf"});
}

// A link is followed only to a regular file of the trusted owner in a directory nobody else can
// write; anything else could lead root's write to any file of the host.
TEST(FilesReplace, FollowsALinkOnlyIntoTheOwnersPlaces) {
  struct Case {
    const char* name;
    mode_t dir_mode;
    bool directory_target;
    bool trust_me;  // else the files belong to another user than the trusted one
    bool ok;
  };
  // Each refused row breaks one condition and keeps the others. The 01777 row shows that the
  // sticky bit does not make a directory open to everyone acceptable.
  const Case cases[] = {
      {"own file in a private directory", 0755, false, true, true},
      {"directory writable by the group", 0775, false, true, false},
      {"directory writable by anyone", 01777, false, true, false},
      {"a directory as target", 0755, true, true, false},
      {"file and directory of another user", 0755, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchRoot root;
    // Giving a file away takes root, so the trusted id is moved by one instead. The file and its
    // directory then both count as another user's.
    Files files(root.root(), c.trust_me ? ::geteuid() : ::geteuid() + 1);
    fs::create_directories(root.Path("/var/where"));
    // Set explicitly, because directories are created with the mask applied and 0775 or 01777
    // could lose bits.
    ASSERT_EQ(::chmod(root.Path("/var/where").c_str(), c.dir_mode), 0);
    if (c.directory_target) {
      fs::create_directories(root.Path("/var/where/resolv.conf"));
    } else {
      root.Write("/var/where/resolv.conf", "secret\n");
    }
    fs::create_symlink("../var/where/resolv.conf", root.Path(kFile));
    auto done = files.Replace(kFile, "nameserver 10.0.0.1\n", {.must_exist = true});
    EXPECT_EQ(done.has_value(), c.ok) << (done ? "" : done.error().Text());
    if (!c.ok) {
      // The message names the path that was asked for, not the place the link leads to.
      EXPECT_EQ(done.error().Text(),
                "open /etc/resolv.conf: the link leads to a file that is not a regular root-owned file in a directory "
                "only root can write");
      if (!c.directory_target) {
        // A refused link must leave its target unread and unchanged in content; the listing after
        // it shows that no temporary file was put there either.
        EXPECT_EQ(root.Read("/var/where/resolv.conf"), "secret\n");
      }
      EXPECT_EQ(root.Entries("/var/where"), std::set<std::string>{"resolv.conf"});
    }
  }
}

// The backup is private whatever the saved file or an older backup allowed, and whatever the
// caller's mask.
TEST(Helper, BackupIsPrivate) {
  ScratchRoot root;
  root.Write(kFile, "nameserver 192.168.1.1\n");
  ::chmod(root.Path(kFile).c_str(), 0644);
  Files files(root.root());
  RecordingTool tool;
  // The second round starts with a backup loosened to 0644. Keeping the mode of an existing file,
  // as is done for the resolver file, would fail there.
  for (bool older_backup : {false, true}) {
    SCOPED_TRACE(older_backup);
    if (older_backup) {
      root.Write(kBackup, "old\n");
      ::chmod(root.Path(kBackup).c_str(), 0644);
    }
    // The mask belongs to the whole process. It is put back before the first assertion that can
    // leave the test, or later tests would run with 0.
    const mode_t old = ::umask(0);
    Outcome got = resolvconf::Run(Args{"save"}, {.files = files, .tool = tool, .paths = {}});
    ::umask(old);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(root.Read(kBackup), "nameserver 192.168.1.1\n");
    EXPECT_EQ(fs::status(root.Path(kBackup)).permissions(), fs::perms(0600));
  }
}

TEST(FilesReplace, CreatesWithModeUnderUmask) {
  ScratchRoot root;
  Files files(root.root());
  mode_t old = ::umask(027);
  // create_mode is subject to the mask: 0644 without the bits of 027 gives 0640. This differs from
  // the fixed mode that a save asks for.
  auto done = files.Replace(kBackup, "x\n", {.must_exist = false, .create_mode = 0644});
  ::umask(old);
  ASSERT_TRUE(done);
  EXPECT_EQ(fs::status(root.Path(kBackup)).permissions(), fs::perms(0640));
  // With must_exist a missing target is an error, which is how a set refuses to create a resolver
  // file.
  auto missing = files.Replace("/etc/none", "x\n", {.must_exist = true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open /etc/none: No such file or directory");
  // A directory in the place of the target is refused even with default options.
  auto dir = files.Replace("/etc/skyfarrow", "x\n", {});
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "open /etc/skyfarrow: Is a directory");
}

}  // namespace
}  // namespace cmd::resolvconf
