/*
 * Checks the helpers against real files in a temporary folder, with an ordinary file standing in
 * for the kernel's UUID generator so that results are predictable. Identity tests pass their own
 * path lists, whose last entry is the one that may be created. Random results are checked by their
 * bounds, and failures by a source that breaks on purpose. The socket hand-over runs in forked
 * children, because it depends on the process id, the environment and descriptor 3.
 */
#include "util/util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "log/logger.h"
#include "testing/tempdir/temp_dir.h"

namespace util {
namespace {

// Paths below a temporary folder; with content, the file is written first.
class TempDir : public ::testing::tempdir::TempDir {
 public:
  std::string File(const std::string& name, const std::optional<std::string>& content = std::nullopt) const {
    return content ? Write(name, *content) : ::testing::tempdir::TempDir::File(name);
  }
};

// The line feed belongs to the identity: MachineID returns it, and the expected digests below
// include it.
constexpr char kID[] = "0123456789abcdef0123456789abcdef\n";

// Pins the exact digests: a change to the salt, the order of the parts or the encoding would give
// existing hosts a new identifier or key, and fails here.
TEST(Identity, KnownAnswers) {
  TempDir dir;
  // The second file differs and the third does not exist, so getting kID back shows that the first
  // readable one wins.
  std::vector<std::string> paths = {dir.File("etc", kID), dir.File("dbus", "other\n"), dir.File("own")};
  EXPECT_EQ(MachineID(paths).value(), kID);
  std::string device = HashedMachineID(paths).value();
  EXPECT_EQ(device, "5D4BMV2QLZDISR5YQPW3PPVZDJXRCJYVZAHKDF74I2TVJKSOMM6Q");
  EXPECT_EQ(device.size(), 52u);
  std::string key = DeriveEncryptionKey(kID);
  EXPECT_EQ(key,
            "LPFNEJMPM7F5VEROUO5SVHBZDGOFZOMF72P7G5F3KVZPT47DLEB7WTVCAZOA7GSXCJ3DL776JHAIPMQGHHR3RUDLNGTUHXPLRFDKZ7Y");
  EXPECT_EQ(key.size(), 103u);
  EXPECT_EQ(DeriveEncryptionKey(""),
            "Z6B6CNL6564L34KUFBINM3MAA7LCBZAFBNLRLXED6SUSDU3M5HHEPUGRHROYL4VQ76BRRUUHP3WC6Y5ZGG6UOQL2QGSTQMT27ET5UPQ");
}

TEST(Identity, BlankFilesAreSkipped) {
  TempDir dir;
  // One file is empty and one holds only white space; both must be passed over for the third.
  std::vector<std::string> paths = {dir.File("etc", ""), dir.File("dbus", " \n"), dir.File("own", kID)};
  EXPECT_EQ(MachineID(paths).value(), kID);
}

// Must run as a user who can read a mode 0000 file, such as root. For others the second call would
// find no identity and save the changed UUID instead.
TEST(Identity, FallbackFileCreatedWithoutPermissionsAndReused) {
  TempDir dir;
  std::string uuid = dir.File("uuid", "6f1c0e4e-3d8a-4b7e-9a55-0f8e2c1d9b3a\n");
  std::vector<std::string> paths = {dir.File("etc"), dir.File("dbus"), dir.File("own")};
  auto first = MachineID(paths, uuid);
  ASSERT_TRUE(first) << first.error().Text();
  // 36 characters of UUID and the line feed, kept as read.
  EXPECT_EQ(first->size(), 37u);
  struct stat st;
  ASSERT_EQ(stat(paths[2].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);
  // The stream is a temporary, so it is closed and its text written out before the next call reads
  // the file.
  std::ofstream(uuid) << "ffffffff-3d8a-4b7e-9a55-0f8e2c1d9b3a\n";  // a new UUID would differ
  EXPECT_EQ(MachineID(paths, uuid).value(), *first);                // root reads the 0000 file back
}

// The identity replaces the file as a whole (temporary file, sync, rename): a blank file left by
// a crash is swapped for a new inode, never rewritten in place, and no temporary file remains.
TEST(Identity, FallbackFileIsReplacedNotRewrittenInPlace) {
  TempDir dir;
  std::string uuid = dir.File("uuid", "6f1c0e4e-3d8a-4b7e-9a55-0f8e2c1d9b3a\n");
  std::vector<std::string> paths = {dir.File("etc"), dir.File("sub/own")};
  // The folder exists already here, so WriteIdentity's mkdir meets EEXIST and must carry on.
  std::filesystem::create_directory(std::filesystem::path(paths[1]).parent_path());
  std::ofstream(paths[1]).flush();  // empty: what an interrupted write used to leave
  const std::string witness = dir.File("sub-witness");
  // A second hard link keeps the old inode reachable after the rename. Writing in place would show
  // up as a size above 0 through it. It lies outside "sub", so the count of entries below is not
  // disturbed.
  ASSERT_EQ(::link(paths[1].c_str(), witness.c_str()), 0);
  auto id = MachineID(paths, uuid);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "6f1c0e4e-3d8a-4b7e-9a55-0f8e2c1d9b3a\n");
  EXPECT_EQ(std::filesystem::file_size(witness), 0u) << "the old file was written over";
  struct stat st;
  ASSERT_EQ(stat(paths[1].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);
  // Only the identity itself may be left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("sub")), {}), 1);
}

// A host with no identity and no data folder yet: the folder is made private, then the file.
TEST(Identity, FallbackFolderIsMadeWhenMissing) {
  TempDir dir;
  std::string uuid = dir.File("uuid", "6f1c0e4e-3d8a-4b7e-9a55-0f8e2c1d9b3a\n");
  std::vector<std::string> paths = {dir.File("etc"), dir.File("state/own")};
  auto id = MachineID(paths, uuid);
  ASSERT_TRUE(id) << id.error().Text();
  struct stat st;
  ASSERT_EQ(stat(dir.File("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // This UUID file does not exist, so the call can succeed only by reading the saved identity.
  EXPECT_EQ(MachineID(paths, dir.File("nouuid")).value(), *id);
}

TEST(Identity, Failures) {
  TempDir dir;
  EXPECT_EQ(MachineID({}).error().Text(), "you must provide a list of files to attempt");
  // Two folder levels are missing, one more than WriteIdentity makes.
  std::vector<std::string> paths = {dir.File("etc"), dir.File("nodir/deeper/own")};
  // The UUID is read before any folder is made, so its absence is the error reported.
  EXPECT_EQ(MachineID(paths, dir.File("nouuid")).error().Text(), "uuid generating file is not present");
  // Only the identity's own folder is made, not a whole missing tree.
  EXPECT_EQ(base::ErrnoOf(MachineID(paths, dir.File("uuid", "x\n")).error()), ENOENT);
  // The same failure as above, now under HashedMachineID's single general error.
  EXPECT_EQ(HashedMachineID(paths, dir.File("nouuid")).error().Text(), "failed to get machine id");
}

TEST(RandomTimes, Bounds) {
  base::Time t = base::Time::FromUnix(1700000000);
  // Many seeds are tried because one draw could stay within the bounds by luck.
  for (uint64_t seed = 0; seed < 200; ++seed) {
    auto d = RandExpirationDate(seed, t).Sub(t);
    EXPECT_GE(d, std::chrono::hours(1));
    EXPECT_LE(d, std::chrono::hours(1) + std::chrono::minutes(59));
  }
  logging::NopLogger nop;
  // With n = 1 the only possible addition is 0, so the result is exact.
  EXPECT_EQ(AddRandSeconds(std::chrono::seconds(60), 1, nop), std::chrono::seconds(60));
  for (int i = 0; i < 100; ++i) {
    auto d = AddRandSeconds(std::chrono::seconds(60), 10, nop);
    EXPECT_GE(d, std::chrono::seconds(60));
    // n itself is excluded: 60 s plus at most 9 s.
    EXPECT_LE(d, std::chrono::seconds(69));
    auto n = AddRandDur(std::chrono::seconds(1), 1000, nop);
    EXPECT_LT(n - std::chrono::seconds(1), std::chrono::nanoseconds(1000));
  }
}

// Counts the errors logged and ignores the rest.
struct CountingLogger : logging::Logger {
  // Mutable because the logger's Error is const.
  mutable int errors = 0;
  void Error(const base::Error&) const override { ++errors; }
  void Info(logging::Level, std::string_view) const override {}
  logging::LoggerPtr WithField(std::string_view, logging::FieldValue) const override { return logging::Nop(); }
};

TEST(RandomTimes, SourceFailureKeepsDuration) {
  CountingLogger l;
  RandomReader broken = [](std::span<uint8_t>) -> base::Result<void> {
    return base::Fail(base::NewError("no entropy"));
  };
  EXPECT_EQ(AddRandSeconds(std::chrono::seconds(60), 10, l, broken), std::chrono::seconds(60));
  EXPECT_EQ(AddRandDur(std::chrono::seconds(5), 10, l, broken), std::chrono::seconds(5));
  // One error for each call: a failed draw is logged once and not tried again.
  EXPECT_EQ(l.errors, 2);
}

TEST(RandomString, AlphabetAndLength) {
  std::string s = RandomString(18);
  EXPECT_EQ(s.size(), 18u);
  EXPECT_EQ(s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos);
}

TEST(DistroVersion, PrettyNameRules) {
  TempDir dir;
  struct Case {
    std::string content, want;
  };
  // Only double quotes are stripped, so single ones stay; the text is cut after the last '=', so
  // "a=b" gives "b"; without the key the result is empty.
  const Case cases[] = {
      {"ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single'\n", "'Single'"},
      {"PRETTY_NAME=\"a=b\"\n", "b"},
      {"NAME=x\n", ""},
  };
  // Each case writes the same file again, and the content is printed on failure to tell which case
  // it was.
  for (const auto& c : cases) EXPECT_EQ(DistroVersion(dir.File("os-release", c.content)), c.want) << c.content;
  EXPECT_EQ(DistroVersion(dir.File("missing")), "");
}

// Runs fn in a child with descriptor 3 open and the given environment; returns its exit status.
int InChild(const char* listen_pid, const char* listen_fds, const std::function<int()>& fn) {
  // Forked, not launched: fn is this program's code, not a program.
  pid_t pid = fork();
  // The child leaves only through _exit, so it never returns into the test runner or runs the
  // parent's exit handlers.
  if (pid == 0) {
    int p[2];
    if (pipe(p) != 0) _exit(90);
    // Descriptor 3 has no close-on-exec flag at this point, whether dup2 made it or pipe did, so a
    // flag seen later was set by SystemDFile.
    dup2(p[0], 3);
    // Taken in the child, since the parent's pid would not match.
    std::string own = std::to_string(getpid());
    setenv("LISTEN_PID", listen_pid ? listen_pid : own.c_str(), 1);
    setenv("LISTEN_FDS", listen_fds, 1);
    setenv("LISTEN_FDNAMES", "skyfarrow.sock", 1);
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives 99, and a failed pipe 90, apart from the codes the checks
  // return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(SystemDFile, TakesOverDescriptorThreeOnlyForThisProcess) {
  // Expectations inside the child would not reach the parent's results, so each failed check has
  // its own exit code.
  EXPECT_EQ(InChild(nullptr, "1",
                    [] {
                      auto f = SystemDFile();
                      if (!f || f->fd != 3 || f->name != "skyfarrow.sock") return 1;
                      if (!(fcntl(3, F_GETFD) & FD_CLOEXEC)) return 2;
                      return getenv("LISTEN_PID") ? 0 : 3;  // left in the environment
                    }),
            0);
  // A forked child is never process 1, so the socket belongs to another process and is refused.
  EXPECT_EQ(InChild("1", "1", [] { return SystemDFile() ? 1 : 0; }), 0);
  // Exactly one descriptor is accepted, and two are refused.
  EXPECT_EQ(InChild(nullptr, "2", [] { return SystemDFile() ? 1 : 0; }), 0);
  // A count that is not a number is treated as if none were given.
  EXPECT_EQ(InChild(nullptr, "x", [] { return SystemDFile() ? 1 : 0; }), 0);
}

}  // namespace
}  // namespace util
