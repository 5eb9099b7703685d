#include "system/proclist/proclist.h"

#include "base/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

namespace sys::proclist {
namespace {

class FakePlatform : public Platform {
 public:
  base::Result<std::vector<int32_t>> Pids() override { return pids; }
  base::Result<std::string> Cmdline(int32_t pid) override {
    ++reads;
    auto it = cmds.find(pid);
    if (it == cmds.end()) return base::Fail(base::NewError("gone"));
    return it->second;
  }
  base::Result<Status> ReadStatus(int32_t pid) override {
    ++reads;
    auto it = owners.find(pid);
    if (it == owners.end()) return base::Fail(base::NewError("gone"));
    return it->second;
  }
  base::Result<std::string> Exe(int32_t pid) override {
    ++reads;
    auto it = exes.find(pid);
    if (it == exes.end()) return base::Fail(base::ErrnoError(hidden.contains(pid) ? EACCES : ENOENT, "readlink"));
    return it->second;
  }
  std::vector<int32_t> pids;
  std::map<int32_t, std::string> cmds;
  std::map<int32_t, Status> owners;
  std::map<int32_t, std::string> exes;
  std::set<int32_t> hidden;
  int reads = 0;
};

TEST(ProcList, ReadsEachProcessOncePerIdentifier) {
  auto platform = std::make_shared<FakePlatform>();
  ProcList list(platform);
  platform->pids = {1, 2};
  platform->cmds = {{1, "/sbin/init"}, {2, "sshd -D"}};
  platform->owners = {{1, {0, true}}, {2, {0, true}}};
  platform->exes = {{1, "/usr/lib/systemd/systemd"}, {2, "/usr/sbin/sshd"}};
  auto first = list.Processes(base::Background(), logging::NopLogger());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at(2), (Process{2, "sshd -D", 0, "/usr/sbin/sshd", true}));
  // A new process under the same identifier.
  platform->cmds[2] = "reused pid";
  platform->owners[2] = {65534, false};
  platform->exes[2] = "/usr/bin/sleep";
  platform->pids = {1, 2, 3, 4};  // 3 has nothing readable, 4 only its owner
  platform->owners[4] = {1000, true};
  platform->hidden = {4};
  auto second = list.Processes(base::Background(), logging::NopLogger());
  EXPECT_EQ(second->at(2), (Process{2, "sshd -D", 0, "/usr/sbin/sshd", true}));
  EXPECT_EQ(second->at(3), (Process{3, "", std::nullopt, "", false, false}));
  EXPECT_EQ(second->at(4), (Process{4, "", 1000, "", true, true}));
  EXPECT_EQ(platform->reads, 12);
}

TEST(ProcList, ParsesOwnerAndNamespaceOfStatus) {
  struct Case {
    std::string text;
    std::optional<Status> want;
  };
  const std::string head = "Name:\tgdm-session-wor\nUmask:\t0022\nState:\tS (sleeping)\n";
  const Case cases[] = {
      {head + "Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nNSpid:\t812\n", Status{0, true}},
      {head + "Uid:\t65534\t65534\t65534\t65534\nNSpid:\t812\n", Status{65534, true}},
      // A set-user-ID program: the real user stays the caller's.
      {head + "Uid:\t1000\t0\t0\t0\nNSpid:\t900\n", Status{1000, true}},
      // In a container: one PID per namespace level.
      {head + "Uid:\t0\t0\t0\t0\nNSpid:\t4711\t1\n", Status{0, false}},
      {head + "Uid:\t0\t0\t0\t0\n", Status{0, false}},  // no NSpid: not known to be the host's
      {"Uid:\t4294967295\t0\t0\t0\nNSpid:\t1", Status{4294967295u, true}},
      {head + "Uid:\t4294967296\t0\t0\t0\nNSpid:\t1\n", std::nullopt},
      {head + "Uid:\t-1\t0\t0\t0\n", std::nullopt},
      {head + "Uid:\t\nNSpid:\t1\n", std::nullopt},
      {head + "Uids:\t0\nNSpid:\t1\n", std::nullopt},
      {head, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseStatus(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_TRUE(got->Uid == c.want->Uid && got->HostPidNamespace == c.want->HostPidNamespace) << c.text;
    }
  }
}

TEST(ProcList, Basename) {
  const std::pair<std::string, std::string> cases[] = {{"/usr/bin/sddm-greeter --x", "sddm-greeter"},
                                                       {"kcheckpass", "kcheckpass"},
                                                       {"/usr/bin/dir/ a", "dir"},
                                                       {"", "."}};
  for (const auto& [cmd, want] : cases) EXPECT_EQ(Process({1, cmd}).Basename(), want) << cmd;
}

// A process's arguments are its own (up to megabytes): only their first 4 KiB are kept.
TEST(ProcList, KeepsTheBeginningOfALongCommandLine) {
  const std::string long_arg(100 * 1024, 'x');  // one argument may hold up to 128 KiB
  // Launch returns once the program runs, so its command line is its own by then.
  auto child = base::Launch("/bin/sleep", {.args = {"30", long_arg}});
  ASSERT_TRUE(child) << child.error().Text();
  // Between the fork and the program's start the child shows no arguments of its own yet;
  // a slow build (sanitizers) can still be there. Bounded: the program starts or the test fails.
  auto cmd = ProcPlatform()->Cmdline(child->Pid());
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       cmd && !cmd->starts_with("/bin/sleep") && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
    cmd = ProcPlatform()->Cmdline(child->Pid());
  }
  base::IgnoreError(child->Signal(SIGKILL), "the test is done with it");
  base::IgnoreError(child->Wait(), "killed");
  ASSERT_TRUE(cmd) << cmd.error().Text();
  EXPECT_EQ(cmd->size(), 4096u);
  EXPECT_EQ(*cmd, "/bin/sleep 30 " + long_arg.substr(0, 4096 - 14));
}

TEST(ProcList, RealProcShowsThisProcess) {
  ProcList list;
  auto procs = list.Processes(base::Background(), logging::NopLogger());
  ASSERT_TRUE(procs);
  auto self = procs->find(getpid());
  ASSERT_NE(self, procs->end());
  EXPECT_NE(self->second.Cmd.find("proclist_test"), std::string::npos);
  EXPECT_EQ(self->second.Uid, ::getuid());
  EXPECT_TRUE(self->second.HostPidNamespace);
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(n, 0);
  EXPECT_EQ(self->second.Exe, std::string(exe, static_cast<size_t>(n)));
}

}  // namespace
}  // namespace sys::proclist
