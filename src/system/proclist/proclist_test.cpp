#include "system/proclist/proclist.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
  std::vector<int32_t> pids;
  std::map<int32_t, std::string> cmds;
  int reads = 0;
};

TEST(ProcList, ReadsCommandLineOncePerIdentifier) {
  auto platform = std::make_shared<FakePlatform>();
  ProcList list(platform);
  platform->pids = {1, 2};
  platform->cmds = {{1, "/sbin/init"}, {2, "sshd -D"}};
  auto first = list.Processes(base::Background(), logging::NopLogger());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at(2).Cmd, "sshd -D");
  platform->cmds[2] = "reused pid";  // a new process under the same identifier
  platform->pids = {1, 2, 3};        // 3 has no readable command line
  auto second = list.Processes(base::Background(), logging::NopLogger());
  EXPECT_EQ(second->at(2).Cmd, "sshd -D");
  EXPECT_EQ(second->at(3).Cmd, "");
  EXPECT_EQ(platform->reads, 3);
}

TEST(ProcList, Basename) {
  const std::pair<std::string, std::string> cases[] = {{"/usr/bin/sddm-greeter --x", "sddm-greeter"},
                                                       {"kcheckpass", "kcheckpass"},
                                                       {"/usr/bin/dir/ a", "dir"},
                                                       {"", "."}};
  for (const auto& [cmd, want] : cases) EXPECT_EQ(Process({1, cmd}).Basename(), want) << cmd;
}

TEST(ProcList, RealProcShowsThisProcess) {
  ProcList list;
  auto procs = list.Processes(base::Background(), logging::NopLogger());
  ASSERT_TRUE(procs);
  auto self = procs->find(getpid());
  ASSERT_NE(self, procs->end());
  EXPECT_NE(self->second.Cmd.find("proclist_test"), std::string::npos);
}

}  // namespace
}  // namespace sys::proclist
