/*
 * Runs the owner detection against a temporary directory laid out like a host's root. Links are
 * created but never followed, so their targets need not exist. One test walks combinations of
 * resolver file and tool through Detect, the other calls the two rules directly to see the error
 * that Detect hides.
 */
#include "dns/detect.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/tempdir/temp_dir.h"

namespace dns {
namespace {

namespace fs = std::filesystem;

// A fake host root: etc/resolv.conf and the resolvconf tool's paths below it.
class FakeRoot : public ::testing::tempdir::TempDir {
 public:
  void LinkResolvConf(const std::string& target) {
    // Creating a symlink does not create its parent, so etc has to be there first.
    fs::create_directories(path() + "/etc");
    fs::create_symlink(target, resolv_conf());
  }
  void PlainResolvConf() { Write("etc/resolv.conf", "nameserver 192.168.1.1\n"); }
  // Only the file's presence counts, so neither its content nor an executable bit matters.
  void Tool() { Write("usr/sbin/resolvconf", "#!/bin/sh\n"); }
  void ToolInterfaces() { fs::create_directories(path() + "/var/run/resolvconf/interfaces"); }
  std::string resolv_conf() const { return path() + "/etc/resolv.conf"; }
  const std::string& root() const { return path(); }
};

TEST(Detect, ChoosesTheOwnerOfTheResolverFile) {
  enum class File { kMissing, kPlain, kLink };
  struct Case {
    std::string name;
    File file;
    std::string target;
    bool tool, interfaces;
    Mechanism want;
  };
  // The target is searched for substrings, so one path can fit two owners:
  // /run/NetworkManager/run/systemd/resolv.conf holds both names, and systemd is tested first. A
  // link into /etc/resolvconf/run fits none of them and is left to the tool rule, which needs both
  // of its paths.
  const Case cases[] = {
      {"relative link into systemd", File::kLink, "../run/systemd/resolve/stub-resolv.conf", false, false,
       MechanismSystemdResolved},
      {"link into NetworkManager", File::kLink, "/run/NetworkManager/resolv.conf", false, false,
       MechanismNetworkManager},
      {"link into netconfig", File::kLink, "/run/netconfig/resolv.conf", false, false, MechanismNetworkManager},
      {"systemd wins over NetworkManager", File::kLink, "/run/NetworkManager/run/systemd/resolv.conf", true, true,
       MechanismSystemdResolved},
      {"systemd link wins over the tool", File::kLink, "/run/systemd/resolve/resolv.conf", true, true,
       MechanismSystemdResolved},
      {"link into resolvconf's run dir", File::kLink, "/etc/resolvconf/run/resolv.conf", true, true,
       MechanismResolvConfTool},
      {"link elsewhere, no tool", File::kLink, "/somewhere/resolv.conf", false, false, MechanismEtcResolvConf},
      {"plain file with the tool", File::kPlain, "", true, true, MechanismResolvConfTool},
      {"plain file, tool without interfaces", File::kPlain, "", true, false, MechanismEtcResolvConf},
      {"plain file, interfaces without tool", File::kPlain, "", false, true, MechanismEtcResolvConf},
      {"plain file, no tool", File::kPlain, "", false, false, MechanismEtcResolvConf},
      {"no file, no tool", File::kMissing, "", false, false, MechanismEtcResolvConf},
      {"no file, with tool", File::kMissing, "", true, true, MechanismResolvConfTool},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case, or files from the one before would decide the result.
    FakeRoot root;
    if (c.file == File::kLink) root.LinkResolvConf(c.target);  // dangling: the target never exists
    if (c.file == File::kPlain) root.PlainResolvConf();
    if (c.tool) root.Tool();
    if (c.interfaces) root.ToolInterfaces();
    EXPECT_EQ(ResolvConfOwner(root.resolv_conf(), root.root()).Detect(), c.want);
  }
}

// A plain file is no link and the tool is absent, so both rules must give ErrOwnerUnknown itself,
// not just an error with the same text.
TEST(Detect, RulesReportOwnerUnknown) {
  FakeRoot root;
  root.PlainResolvConf();
  ResolvConfOwner owner(root.resolv_conf(), root.root());
  auto link = owner.detectSymlink();
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error(), ErrOwnerUnknown);
  auto tool = owner.detectResolvConfTool();
  ASSERT_FALSE(tool.has_value());
  EXPECT_EQ(tool.error(), ErrOwnerUnknown);
}

}  // namespace
}  // namespace dns
