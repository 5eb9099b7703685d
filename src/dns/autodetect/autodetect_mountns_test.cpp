// Detection on the real paths of a host, staged in a private mount namespace: each case runs in
// a child process that mounts empty file systems over /etc, /usr/sbin and /run and builds the
// host's resolver layout there, so the test never touches the machine's own files.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "dns/autodetect/autodetect.h"

namespace dns::autodetect {
namespace {

namespace fs = std::filesystem;

struct Layout {
  std::string name;
  std::string link;  // empty: a plain /etc/resolv.conf
  bool tool;
  Mechanism want;
};

// Runs in the child: returns the exit status (the mechanism, or 100 and up on set-up failure).
int DetectIn(const Layout& l) {
  if (unshare(CLONE_NEWNS) != 0) return 100;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 101;
  for (const char* dir : {"/etc", "/usr/sbin", "/run"}) {
    if (mount("tmpfs", dir, "tmpfs", 0, "size=1m") != 0) return 102;
  }
  std::error_code ec;
  if (l.link.empty()) {
    std::ofstream("/etc/resolv.conf") << "nameserver 192.168.1.1\n";
  } else {
    fs::create_directories("/run/systemd/resolve", ec);
    fs::create_directories("/run/NetworkManager", ec);
    fs::create_symlink(l.link, "/etc/resolv.conf", ec);
    if (ec) return 103;
  }
  if (l.tool) {
    std::ofstream("/usr/sbin/resolvconf") << "#!/bin/sh\n";
    fs::create_directories("/run/resolvconf/interfaces", ec);  // /var/run leads to /run
    if (ec) return 104;
  }
  Options opts;
  opts.exec = [](const std::string&, const std::vector<std::string>&) { return ExecResult{}; };
  return static_cast<int>(Init(opts));
}

TEST(DetectOnHost, ReadsTheRealPathsInAPrivateMountNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const Layout cases[] = {
      {"link into /run/systemd", "../run/systemd/resolve/stub-resolv.conf", false, MechanismSystemdResolved},
      {"link into /run/systemd with the tool", "/run/systemd/resolve/resolv.conf", true, MechanismSystemdResolved},
      {"link into /run/NetworkManager", "/run/NetworkManager/resolv.conf", false, MechanismNetworkManager},
      {"plain file", "", false, MechanismEtcResolvConf},
      {"plain file with the resolvconf tool", "", true, MechanismResolvConfTool},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fflush(nullptr);
    // Forked, not launched: the child runs the detection code itself in its own namespace.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(DetectIn(c));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(c.want));
  }
}

}  // namespace
}  // namespace dns::autodetect
