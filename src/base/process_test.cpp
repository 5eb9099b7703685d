#include "base/process.h"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace base {
namespace {

TEST(RunProcess, OutputExitAndStartFailures) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string output, start_error, exit_error;
  };
  for (const auto& c : std::vector<Case>{
           {"both streams, in order", "/bin/sh", {"-c", "echo out; echo err >&2"}, "out\nerr\n", "", ""},
           {"exit status", "/bin/sh", {"-c", "echo partial; exit 3"}, "partial\n", "", "exit status 3"},
           {"signal", "/bin/sh", {"-c", "kill -TERM $$"}, "", "", "signal: Terminated"},
           {"stdin is empty", "/bin/sh", {"-c", "cat; echo done"}, "done\n", "", ""},
           {"missing program",
            "/nonexistent/tool",
            {},
            "",
            "fork/exec /nonexistent/tool: No such file or directory",
            ""},
       }) {
    auto run = RunProcess(c.program, c.args);
    EXPECT_EQ(run.output, c.output) << c.name;
    EXPECT_EQ(run.start_error ? run.start_error.Text() : "", c.start_error) << c.name;
    EXPECT_EQ(run.exit_error ? run.exit_error.Text() : "", c.exit_error) << c.name;
  }
  EXPECT_EQ(RunProcess("/nonexistent/tool", {}).spawn_errno, ENOENT);
}

TEST(RunProcess, GivenInputAndEnvironment) {
  UniqueFd in(::memfd_create("process-test", MFD_CLOEXEC));
  ASSERT_TRUE(in);
  ASSERT_TRUE(WriteAll(in.Get(), "line\n"));
  ASSERT_EQ(::lseek(in.Get(), 0, SEEK_SET), 0);
  const std::vector<std::string> env = {"ONLY=this"};
  auto run =
      RunProcess("/bin/sh", {"-c", "read l; echo \"$l $ONLY ${HOME:-nohome}\""}, {.stdin_fd = in.Get(), .env = &env});
  EXPECT_FALSE(run.start_error);
  EXPECT_FALSE(run.exit_error);
  EXPECT_EQ(run.output, "line this nohome\n");
}

}  // namespace
}  // namespace base
