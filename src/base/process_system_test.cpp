// The launcher's options that need root: a mount namespace of the child's own.
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "base/scope_guard.h"
#include "base/unique_fd.h"

namespace base {
namespace {

std::string NamespaceOf(const std::string& proc_entry) {
  std::error_code ec;
  return std::filesystem::read_symlink(proc_entry, ec).string();
}

// Moves the test program into a mount namespace of its own whose mounts propagate (as systemd
// sets up a host), so that a child's mount reaching the caller would show, and nothing the test
// mounts reaches the host. Must run before the program starts a thread.
void OwnSharedMountNamespace() {
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_SHARED, nullptr), 0) << std::strerror(errno);
}

class MountNamespaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    OwnSharedMountNamespace();
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    char tmpl[] = "/tmp/sf-launch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (dir_.empty()) return;
    for (const char* sub : {"target", "later"}) ::umount2((dir_ + "/" + sub).c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Folder(const std::string& name, const std::string& marker) {
    std::filesystem::create_directories(dir_ + "/" + name);
    std::ofstream(dir_ + "/" + name + "/marker") << marker;
    return dir_ + "/" + name;
  }
  std::string dir_;
};

TEST_F(MountNamespaceTest, BindMountIsSeenOnlyByTheChild) {
  const std::string source = Folder("source", "source"), target = Folder("target", "target"),
                    later = Folder("later", "later");
  // The child reports what it sees, waits for the caller to mount over "later", and looks again.
  const std::string script =
      "readlink /proc/self/ns/mnt; cat " + target + "/marker; echo; pwd; read go; cat " + later + "/marker; echo";
  auto child = Launch("/bin/sh", {.args = {"-c", script},
                                  .stdin_pipe = true,
                                  .stdout_pipe = true,
                                  .mount_namespace = MountNamespace{.bind_mounts = {{source, target}}},
                                  .dir = target});
  ASSERT_TRUE(child) << child.error().Text();
  std::string seen;
  while (std::count(seen.begin(), seen.end(), '\n') < 3) {
    char buf[256];
    ssize_t n = ::read(child->Stdout().Get(), buf, sizeof buf);
    ASSERT_GT(n, 0) << seen;
    seen.append(buf, static_cast<size_t>(n));
  }
  // Its own namespace, the source in place of the target, and its working folder entered after
  // the mounts.
  std::string own_ns = seen.substr(0, seen.find('\n'));
  EXPECT_NE(own_ns, NamespaceOf("/proc/self/ns/mnt"));
  EXPECT_EQ(seen.substr(seen.find('\n') + 1), "source\n" + target + "\n");
  // Not in the caller's namespace, although its mounts propagate.
  EXPECT_EQ(ReadFile(target + "/marker").value_or(""), "target");

  // Nor does a mount the caller makes now reach the child.
  ASSERT_EQ(::mount("tmpfs", later.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
  std::ofstream(later + "/marker") << "mounted later";
  ASSERT_TRUE(WriteAll(child->Stdin().Get(), "go\n"));
  child->Stdin().Reset();
  EXPECT_EQ(ReadAll(child->Stdout().Get()).value_or(""), "later\n");
  auto status = child->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success());
}

TEST_F(MountNamespaceTest, NamespaceStepsThatFailAreStartErrors) {
  const std::string target = Folder("target", "target");
  struct Case {
    const char* name;
    LaunchOptions options;
    std::string error;
    int err;
  };
  for (auto& c : std::vector<Case>{
           {"missing bind source",
            {.mount_namespace = MountNamespace{.bind_mounts = {{dir_ + "/missing", target}}}},
            "fork/exec /bin/true: mount: No such file or directory",
            ENOENT},
           {"missing network namespace",
            {.network_namespace = dir_ + "/missing"},
            "fork/exec /bin/true: open " + dir_ + "/missing: No such file or directory",
            ENOENT},
           {"not a network namespace",
            {.network_namespace = target + "/marker"},
            "fork/exec /bin/true: setns: Invalid argument",
            EINVAL},
       }) {
    auto child = Launch("/bin/true", c.options);
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error().Text(), c.error) << c.name;
    EXPECT_EQ(ErrnoOf(child.error()), c.err) << c.name;
  }
}

// A named network namespace of the test's own (as `ip netns` makes them), deleted at the end.
class NetworkNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    name_ = "sf-launch-" + std::to_string(::getpid());
    auto add = RunProcess(Background(), "ip", {"netns", "add", name_}, {.search_path = true});
    ASSERT_FALSE(add.start_error || add.exit_error) << add.output;
  }
  void TearDown() override {
    if (!name_.empty()) (void)RunProcess(Background(), "ip", {"netns", "delete", name_}, {.search_path = true});
  }
  std::string name_;
};

TEST_F(NetworkNamespaceTest, ChildJoinsTheNamedNamespace) {
  const std::string path = "/run/netns/" + name_;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Its descriptors handed in at numbers the namespace's own descriptor may have had.
  auto child = Launch("/bin/readlink", {.args = {"/proc/self/ns/net"},
                                        .fds = {{STDERR_FILENO, 3}, {STDERR_FILENO, 4}},
                                        .stdout_pipe = true,
                                        .network_namespace = path});
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_EQ(ReadAll(child->Stdout().Get()).value_or(""), "net:[" + std::to_string(st.st_ino) + "]\n");
  auto status = child->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success());
  EXPECT_NE(NamespaceOf("/proc/self/ns/net"), "net:[" + std::to_string(st.st_ino) + "]");
}

// A child with a parent-death signal is forked by a thread of the launcher's, which may be in
// another namespace than the thread that asks; the child starts in the asking thread's.
TEST_F(NetworkNamespaceTest, DeathSignalChildStartsInTheCallersNamespace) {
  auto readlink_net = [](std::string* out) {
    auto child = Launch("/bin/readlink", {.args = {"/proc/self/ns/net"}, .stdout_pipe = true, .death_signal = SIGTERM});
    ASSERT_TRUE(child) << child.error().Text();
    *out = ReadAll(child->Stdout().Get()).value_or("");
    auto status = child->Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success());
  };
  // The forking thread starts (or already runs) in this thread's namespace.
  std::string here;
  readlink_net(&here);
  EXPECT_EQ(here, NamespaceOf("/proc/thread-self/ns/net") + "\n");

  std::string there, caller;
  std::thread([&] {
    UniqueFd ns(::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(ns);
    ASSERT_EQ(::setns(ns.Get(), CLONE_NEWNET), 0) << std::strerror(errno);
    caller = NamespaceOf("/proc/thread-self/ns/net");
    readlink_net(&there);
  }).join();
  EXPECT_NE(caller, NamespaceOf("/proc/thread-self/ns/net"));
  EXPECT_EQ(there, caller + "\n");
}

}  // namespace
}  // namespace base
