// The lab script's own book-keeping, without a lab's namespaces or programs: a lab here is its
// state folder with an owner record and its lock file, which is all that `gc` and `down` read.
// `gc` removes a lab only when its owner is gone and nobody holds its lock, never waits on a
// lock that a command holds, and clears lock files that no lab uses; `down` leaves no lock file.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/lab/lab.h"

namespace testing::lab {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kRoot = "/run/skyfarrow-lab";

std::string Script() {
  const char* source = std::getenv("SF_SOURCE_DIR");
  return std::string(source && *source ? source : SF_LAB_SOURCE_DIR) + "/scripts/lab/lab";
}

std::string Describe(const Outcome& o) { return fmt::format("status {}\n{}\n{}", o.status, o.out, o.err); }

// "pid start-time" as the script records an owner (the start time is field 22 of
// /proc/PID/stat); empty when the process is gone.
std::string OwnerRecord(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {}
  return fmt::format("{} {}", pid, field);
}

class LabBookKeeping : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (the labs' folder under /run)";
    fs::create_directories(kRoot);
    // A process that has ended: its record names an owner that is gone.
    auto gone = RunCommand({"sh", "-c", "echo $$ $(cut -d' ' -f22 /proc/$$/stat)"});
    ASSERT_EQ(gone.status, 0) << Describe(gone);
    gone_owner_ = gone.out.substr(0, gone.out.find('\n'));
    ASSERT_NE(gone_owner_.find(' '), std::string::npos) << gone.out;
  }

  void TearDown() override {
    holders_.clear();
    for (const auto& id : ids_) RunCommand({Script(), "--id", id, "down"}, "", 60s);
  }

  // A lab id of this run.
  std::string Id(const std::string& tag) {
    ids_.push_back(fmt::format("bk{}-{}", ::getpid(), tag));
    return ids_.back();
  }
  // A lab's state folder with its owner record (empty: none written) and its lock file.
  void MakeLab(const std::string& id, const std::string& owner) {
    fs::create_directories(kRoot / id);
    if (!owner.empty()) std::ofstream(kRoot / id / "owner") << owner << "\n";
    std::ofstream(kRoot / id / "pids");
    std::ofstream(kRoot / (id + ".lock"));
  }
  // Holds the lab's lock as another lab command would, until the test ends.
  void HoldLock(const std::string& id) {
    // The shell becomes the sleep that holds the lock: ending it frees the lock (flock(1) running a
    // command would leave the lock with a child of its own).
    auto holder = Background::Start({"sh", "-c", "exec 9>>\"$0\" && flock 9 && echo locked && exec sleep infinity",
                                     (kRoot / (id + ".lock")).string()},
                                    dir_ + "/" + id + ".holder");
    ASSERT_TRUE(holder) << holder.error().Text();
    ASSERT_TRUE((*holder)->WaitForOutput("locked", 30s)) << (*holder)->Output();
    holders_.push_back(std::move(*holder));
  }
  std::string LiveOwner() { return OwnerRecord(::getpid()); }

  std::string dir_ = fs::temp_directory_path().string();
  std::string gone_owner_;
  std::vector<std::string> ids_;
  std::vector<std::unique_ptr<Background>> holders_;
};

TEST_F(LabBookKeeping, GcRemovesOnlyLabsWhoseOwnerIsGoneAndWaitsOnNoLock) {
  struct Case {
    std::string id;
    bool folder;  // a state folder with an owner record
    bool live;    // the owner runs
    bool locked;  // a command holds the lab's lock
    bool kept;    // what gc must leave in place
  };
  std::vector<Case> cases = {
      {Id("live"), true, true, false, true},
      {Id("live-locked"), true, true, true, true},
      {Id("gone"), true, false, false, false},
      // Taken down or made at this moment by the command that holds the lock.
      {Id("gone-locked"), true, false, true, true},
      {Id("stray-lock"), false, false, false, false},
      {Id("held-lock"), false, false, true, true},
  };
  for (const auto& c : cases) {
    if (c.folder) MakeLab(c.id, c.live ? LiveOwner() : gone_owner_);
    else std::ofstream(kRoot / (c.id + ".lock"));
    if (c.locked) HoldLock(c.id);
  }
  // The labs of other runs on this machine are gc's to judge as well; only this run's are checked.
  auto gc = RunCommand({Script(), "--id", Id("gc"), "gc"}, "", 120s);
  ASSERT_EQ(gc.status, 0) << Describe(gc);
  // A gc that waited on a held lock gives up on it after a while, with this complaint.
  EXPECT_EQ(gc.err.find("locked by another lab command"), std::string::npos) << Describe(gc);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(fs::exists(kRoot / (c.id + ".lock")), c.kept);
    EXPECT_EQ(fs::exists(kRoot / c.id), c.folder && c.kept);
    if (c.folder && c.kept) {
      EXPECT_TRUE(fs::exists(kRoot / c.id / "owner"));
    }
  }
}

TEST_F(LabBookKeeping, DownLeavesNoLockFile) {
  const std::string id = Id("down");
  MakeLab(id, LiveOwner());
  auto down = RunCommand({Script(), "--id", id, "down"}, "", 60s);
  ASSERT_EQ(down.status, 0) << Describe(down);
  EXPECT_FALSE(fs::exists(kRoot / id));
  EXPECT_FALSE(fs::exists(kRoot / (id + ".lock")));
  // Once more, on nothing: still fine, and still nothing left.
  down = RunCommand({Script(), "--id", id, "down"}, "", 60s);
  ASSERT_EQ(down.status, 0) << Describe(down);
  EXPECT_FALSE(fs::exists(kRoot / (id + ".lock")));
}

}  // namespace
}  // namespace testing::lab
