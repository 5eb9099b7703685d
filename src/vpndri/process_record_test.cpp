#include "vpndri/process_record.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace vpndri {
namespace {

namespace fsys = std::filesystem;

// Runs the script and returns once it has written its first line (set up its traps).
pid_t Spawn(const std::string& script) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> argv{const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                          nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  char c = 0;
  EXPECT_EQ(::read(fds[0], &c, 1), 1);
  ::close(fds[0]);
  return pid;
}

// The signal that ended the child, 0 when it exited.
int EndSignal(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// A record ends the process it names (killing one that ignores SIGTERM after the limit) and
// never one that merely has the recorded number; the record goes in every case.
TEST(ProcessRecord, EndsOnlyTheRecordedProcess) {
  const fsys::path dir = fsys::temp_directory_path() / ("sf-record-" + std::to_string(::getpid()));
  fsys::create_directories(dir);
  const std::string path = (dir / "program.pid").string();
  struct Case {
    const char* name;
    std::string script;
    bool tamper;  // the record's start time is not the process's
    bool found;
    int signal;
  } cases[] = {
      {"running", "echo; exec sleep 600", false, true, SIGTERM},
      {"ignores SIGTERM", "trap '' TERM; echo; exec sleep 600", false, true, SIGKILL},
      {"number taken by another process", "echo; exec sleep 600", true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = Spawn(c.script);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(RecordProcess(path, pid));
    if (c.tamper) std::ofstream(path) << pid << " 1\n";
    auto ended = EndRecordedProcess(path, std::chrono::milliseconds(200));
    ASSERT_TRUE(ended) << ended.error().Text();
    EXPECT_EQ(*ended, c.found);
    EXPECT_FALSE(fsys::exists(path));
    if (!c.found) {
      EXPECT_EQ(::kill(pid, 0), 0) << "left alone";
      ::kill(pid, SIGKILL);
      EXPECT_EQ(EndSignal(pid), SIGKILL);
    } else {
      EXPECT_EQ(EndSignal(pid), c.signal);
    }
  }
  auto none = EndRecordedProcess(path, std::chrono::milliseconds(200));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  fsys::remove_all(dir);
}

}  // namespace
}  // namespace vpndri
