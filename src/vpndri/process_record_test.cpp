#include "vpndri/process_record.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"

namespace vpndri {
namespace {

namespace fsys = std::filesystem;

// Runs the script and returns once it has written its first line (set up its traps).
base::Child Spawn(const std::string& script) {
  auto child = base::Launch("/bin/sh", {.args = {"-c", script}, .stdout_pipe = true});
  EXPECT_TRUE(child) << child.error().Text();
  if (!child) return {};
  char c = 0;
  EXPECT_EQ(::read(child->Stdout().Get(), &c, 1), 1);
  child->Stdout().Reset();
  return std::move(*child);
}

// The signal that ended the child, 0 when it exited.
int EndSignal(base::Child& child) {
  auto status = child.Wait();
  EXPECT_TRUE(status) << status.error().Text();
  return status ? status->signal : 0;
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
    base::Child child = Spawn(c.script);
    ASSERT_TRUE(child.Valid());
    const pid_t pid = child.Pid();
    ASSERT_TRUE(RecordProcess(path, pid));
    if (c.tamper) std::ofstream(path) << pid << " 1\n";
    auto ended = EndRecordedProcess(path, std::chrono::milliseconds(200));
    ASSERT_TRUE(ended) << ended.error().Text();
    EXPECT_EQ(*ended, c.found);
    EXPECT_FALSE(fsys::exists(path));
    if (!c.found) {
      EXPECT_TRUE(child.Signal(0)) << "left alone";
      ASSERT_TRUE(child.Signal(SIGKILL));
      EXPECT_EQ(EndSignal(child), SIGKILL);
    } else {
      EXPECT_EQ(EndSignal(child), c.signal);
    }
  }
  auto none = EndRecordedProcess(path, std::chrono::milliseconds(200));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  fsys::remove_all(dir);
}

}  // namespace
}  // namespace vpndri
