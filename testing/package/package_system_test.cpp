// The Debian package as an administrator meets it: the .deb that scripts/package made (the test
// package_build, this one's fixture) installed with dpkg into a throwaway root, checked there,
// run through the local lab from its installed paths, and purged.
//
// The throwaway root is an overlay over the host's / whose upper layer lives on a tmpfs in a
// scratch folder, mounted in a mount namespace of this process's own, with an empty /run of its
// own so that no maintainer script can reach the host's systemd. The host's files, groups and
// units never change, and everything mounted goes with the namespace when the process ends.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.h"
#include "testing/lab/lab.h"

namespace testing::package {
namespace {

namespace fs = std::filesystem;
using lab::Outcome;
using ::testing::HasSubstr;

constexpr const char* kHelper = "/usr/libexec/skyfarrow/skyfarrow-resolvconf";

std::string Describe(const Outcome& o) { return fmt::format("status {}\n{}\n{}", o.status, o.out, o.err); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The one skyfarrow_*.deb in SF_PACKAGE_DIR.
base::Result<std::string> Deb() {
  const char* dir = std::getenv("SF_PACKAGE_DIR");
  if (dir == nullptr || !*dir) return base::Fail(base::NewError("SF_PACKAGE_DIR is not set"));
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("skyfarrow_") && name.ends_with(".deb")) found.push_back(e.path().string());
  }
  if (found.size() != 1) {
    return base::Fail(
        base::Errorf("want one skyfarrow_*.deb in {} (the test package_build makes it), found {}", dir, found.size()));
  }
  return found[0];
}

// Mounts made from here on stay in this process: once per process, before the first root.
base::Result<void> EnterOwnMountNamespace() {
  static const int err = [] {
    if (::unshare(CLONE_NEWNS) != 0) return errno;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    return 0;
  }();
  if (err != 0) return base::Fail(base::ErrnoError(err, "private mount namespace"));
  return {};
}

class ThrowawayRoot {
 public:
  static base::Result<std::unique_ptr<ThrowawayRoot>> Make() {
    if (auto ns = EnterOwnMountNamespace(); !ns) return base::Fail(ns.error());
    std::string tmpl = (fs::temp_directory_path() / "sf-root-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::ErrnoError(errno, "mkdtemp"));
    std::unique_ptr<ThrowawayRoot> r(new ThrowawayRoot(tmpl));
    // Everything below the scratch folder is on this tmpfs, so one detach removes it all.
    if (::mount("tmpfs", tmpl.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      return base::Fail(base::ErrnoError(errno, "mount tmpfs"));
    }
    r->mounted_ = true;
    const std::string upper = tmpl + "/upper", work = tmpl + "/work";
    for (const auto& d : {upper, work, r->path_}) fs::create_directory(d);
    const std::string options = fmt::format("lowerdir=/,upperdir={},workdir={}", upper, work);
    if (::mount("overlay", r->path_.c_str(), "overlay", 0, options.c_str()) != 0) {
      return base::Fail(base::ErrnoError(errno, "mount overlay over /"));
    }
    struct Mount {
      const char* source;
      const char* target;
      const char* type;
      unsigned long flags;
    };
    // /run is a fresh tmpfs: no systemd, D-Bus or lab socket of the host shows through.
    const Mount mounts[] = {
        {"proc", "/proc", "proc", 0},
        {"/sys", "/sys", nullptr, MS_BIND | MS_REC},
        {"/dev", "/dev", nullptr, MS_BIND | MS_REC},
        {"tmpfs", "/run", "tmpfs", 0},
    };
    for (const auto& m : mounts) {
      const std::string target = r->path_ + m.target;
      if (::mount(m.source, target.c_str(), m.type, m.flags, nullptr) != 0) {
        return base::Fail(base::ErrnoError(errno, std::string("mount ") + m.target));
      }
    }
    // Services are never started from inside, whatever a maintainer script tries.
    if (auto w = r->Write("/usr/sbin/policy-rc.d", "#!/bin/sh\nexit 101\n", 0755); !w) return base::Fail(w.error());
    return r;
  }

  ~ThrowawayRoot() {
    if (mounted_ && ::umount2(scratch_.c_str(), MNT_DETACH) != 0) return;  // the folder stays rather than be walked
    ::rmdir(scratch_.c_str());
  }
  ThrowawayRoot(const ThrowawayRoot&) = delete;
  ThrowawayRoot& operator=(const ThrowawayRoot&) = delete;

  // The root without the host's /proc, /sys, /dev and /run, as systemd-nspawn wants it.
  base::Result<void> UnmountHostFolders() const {
    for (const char* target : {"/run", "/dev", "/sys", "/proc"}) {
      if (::umount2(Host(target).c_str(), MNT_DETACH) != 0) {
        return base::Fail(base::ErrnoError(errno, std::string("umount ") + target));
      }
    }
    return {};
  }

  // The root as the host sees it.
  const std::string& path() const { return path_; }
  std::string Host(const std::string& in_root) const { return path_ + in_root; }

  // argv run chrooted into the root with a plain environment, in a network namespace without
  // links: nothing run inside reaches a network.
  Outcome Run(const std::vector<std::string>& argv) const {
    std::vector<std::string> a = {"unshare", "--net", "chroot", path_, "/usr/bin/env", "-i"};
    a.insert(a.end(), {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", "DEBIAN_FRONTEND=noninteractive"});
    a.insert(a.end(), argv.begin(), argv.end());
    return lab::RunCommand(a, "", std::chrono::seconds(300));
  }

  base::Result<void> Write(const std::string& in_root, const std::string& content, mode_t mode = 0644) const {
    const std::string p = Host(in_root);
    std::error_code ec;
    fs::create_directories(fs::path(p).parent_path(), ec);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    if (::chmod(p.c_str(), mode) != 0) return base::Fail(base::ErrnoError(errno, "write " + in_root));
    return {};
  }

  std::string Read(const std::string& in_root) const {
    std::ifstream in(Host(in_root), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::optional<struct stat> Lstat(const std::string& in_root) const {
    struct stat st {};
    if (::lstat(Host(in_root).c_str(), &st) != 0) return std::nullopt;
    return st;
  }

  // The group's id in the root's own group file.
  std::optional<gid_t> GroupID(const std::string& name) const {
    for (const auto& line : Lines(Read("/etc/group"))) {
      if (!line.starts_with(name + ":")) continue;
      const auto a = line.find(':', name.size() + 1);
      if (a == std::string::npos) return std::nullopt;
      return static_cast<gid_t>(std::stoul(line.substr(a + 1)));
    }
    return std::nullopt;
  }

  // The package file copied in; its path inside the root.
  base::Result<std::string> Copy(const std::string& host_file) const {
    const std::string in_root = "/var/tmp/" + fs::path(host_file).filename().string();
    std::error_code ec;
    fs::copy_file(host_file, Host(in_root), fs::copy_options::overwrite_existing, ec);
    if (ec) return base::Fail(base::Errorf("copy {}: {}", host_file, ec.message()));
    return in_root;
  }

 private:
  explicit ThrowawayRoot(std::string scratch) : scratch_(std::move(scratch)), path_(scratch_ + "/root") {}

  std::string scratch_, path_;
  bool mounted_ = false;
};

// A root with the package file in it, or a skip when the host cannot make one.
struct Prepared {
  std::unique_ptr<ThrowawayRoot> root;
  std::string deb;  // inside the root
};

base::Result<Prepared> Prepare() {
  auto deb = Deb();
  if (!deb) return base::Fail(deb.error());
  auto root = ThrowawayRoot::Make();
  if (!root) return base::Fail(root.error());
  auto in_root = (*root)->Copy(*deb);
  if (!in_root) return base::Fail(in_root.error());
  return Prepared{std::move(*root), *in_root};
}

// A root with the package installed by dpkg.
base::Result<Prepared> Installed() {
  auto prepared = Prepare();
  if (!prepared) return base::Fail(prepared.error());
  auto install = prepared->root->Run({"dpkg", "-i", prepared->deb});
  if (install.status != 0) return base::Fail(base::Errorf("dpkg -i: {}", Describe(install)));
  return prepared;
}

bool Reaches(const lab::Lab& l) {
  for (int i = 0; i < 5; ++i) {
    if (l.Client({"ping", "-c", "1", "-W", "2", lab::kTestHost}).status == 0) return true;
  }
  return false;
}

// The running lab daemon's program, from the process list the lab keeps.
std::string DaemonProgram(const lab::Lab& l) {
  for (const auto& line : Lines(l.StateFile("pids"))) {
    std::istringstream in(line);
    std::string pid, start, name;
    in >> pid >> start >> name;
    if (name != "daemon") continue;
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/" + pid + "/exe", ec);
    if (!ec) return exe.string();
  }
  return "";
}

// The root booted under systemd-nspawn with systemd as its init, the way the package meets a
// host: its units run by that systemd. Only basic.target is started (sockets, timers, D-Bus), so
// none of the host's own services that the root's unit links enable starts beside it. Commands run
// in the container's namespaces through nsenter. Dropping the object powers the container off.
class Booted {
 public:
  // network: "--private-network", or "--network-namespace-path=..." for the lab's client side.
  static base::Result<std::unique_ptr<Booted>> Boot(const ThrowawayRoot& r, const std::string& network) {
    std::unique_ptr<Booted> b(new Booted());
    const std::string base = (fs::temp_directory_path() / fmt::format("sf-boot-{}-{}", ::getpid(), Count()++)).string();
    b->pid_file_ = base + ".pid";
    b->output_ = base + ".out";
    auto started = lab::Background::Start(
        {"sh", "-c", "echo $$ >\"$0\" && exec systemd-nspawn \"$@\"", b->pid_file_, "--quiet", "--boot", "--directory",
         r.path(), "--register=no", "--keep-unit", "--console=read-only", "--resolv-conf=off",
         // A host's root has the network capability, whatever network it is given.
         "--capability=CAP_NET_ADMIN", network, "--", "systemd.unit=basic.target"},
        b->output_);
    if (!started) return base::Fail(started.error());
    b->nspawn_ = std::move(*started);
    // The container's init is the one child of systemd-nspawn; its manager answers once it is up.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (b->leader_.empty() || b->Run({"test", "-S", "/run/systemd/private"}).status != 0) {
      if (std::chrono::steady_clock::now() >= end) {
        return base::Fail(base::Errorf("the container did not come up:\n{}", b->nspawn_->Output()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream pid(b->pid_file_);
      std::string nspawn;
      if (!(pid >> nspawn)) continue;
      std::ifstream children("/proc/" + nspawn + "/task/" + nspawn + "/children");
      std::string leader;
      if (children >> leader) b->leader_ = leader;
    }
    auto running = b->Run({"systemctl", "is-system-running", "--wait"}, "", std::chrono::seconds(120));
    if (running.out != "running\n" && running.out != "degraded\n") {
      return base::Fail(base::Errorf("the container's boot: {}\n{}", Describe(running), b->nspawn_->Output()));
    }
    return b;
  }

  ~Booted() {
    if (nspawn_) {
      // systemd-nspawn asks the container's systemd to power off on SIGTERM.
      nspawn_->Stop(SIGTERM, std::chrono::seconds(60));
    }
    std::error_code ec;
    fs::remove(pid_file_, ec);
    fs::remove(output_, ec);
  }
  Booted(const Booted&) = delete;
  Booted& operator=(const Booted&) = delete;

  Outcome Run(const std::vector<std::string>& argv, const std::string& input = "",
              std::chrono::milliseconds limit = std::chrono::seconds(120)) const {
    std::vector<std::string> a = {"nsenter", "-t", leader_, "-m",           "-u", "-i",
                                  "-n",      "-p", "--",    "/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                  "LC_ALL=C"};
    a.insert(a.end(), argv.begin(), argv.end());
    return lab::RunCommand(a, input, limit);
  }

  // A property of a unit as `systemctl show` gives it.
  std::string Property(const std::string& unit, const std::string& name) const {
    auto o = Run({"systemctl", "show", "--value", "-p", name, unit});
    if (!o.out.empty() && o.out.back() == '\n') o.out.pop_back();
    return o.out;
  }

  // Polls the unit until its ActiveState is one of states; the last state read.
  std::string AwaitState(const std::string& unit, const std::vector<std::string>& states,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string state = Property(unit, "ActiveState");
      if (std::find(states.begin(), states.end(), state) != states.end()) return state;
      if (std::chrono::steady_clock::now() >= end) return state;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // The unit's lines in the container's journal, messages only.
  std::string Journal(const std::string& unit) const {
    return Run({"journalctl", "--no-pager", "-o", "cat", "-u", unit}).out;
  }

  // The command-line client takes a link for the network only when sysfs shows an adapter behind
  // it: in a mount namespace of its own it is shown the lab's veth as one that is up.
  Outcome Client(const std::vector<std::string>& argv, const std::string& input = "") const {
    std::vector<std::string> a = {"unshare",
                                  "--mount",
                                  "--propagation",
                                  "private",
                                  "sh",
                                  "-c",
                                  "set -e; d=$(mktemp -d); mkdir -p \"$d/c0/device\"; echo up >\"$d/c0/operstate\"; "
                                  "mount --bind \"$d\" /sys/class/net; exec \"$@\"",
                                  "sh"};
    a.insert(a.end(), argv.begin(), argv.end());
    return Run(a, input);
  }

  std::string Console() const { return nspawn_ ? nspawn_->Output() : ""; }

 private:
  Booted() = default;
  static int& Count() {
    static int n = 0;
    return n;
  }
  std::unique_ptr<lab::Background> nspawn_;
  std::string pid_file_, output_, leader_;
};

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(Package, InstallsRunsFromItsPathsAndPurgesWithoutTrace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (mounts, chroot, namespaces)";
  auto prepared = Installed();
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const ThrowawayRoot& r = *prepared->root;

  // A system group of its own.
  const auto gid = r.GroupID("skyfarrow");
  ASSERT_TRUE(gid.has_value()) << r.Read("/etc/group");
  EXPECT_GT(*gid, 0u);
  EXPECT_LT(*gid, 1000u) << "not a system group";

  struct Want {
    std::string path;
    mode_t mode;
  };
  const Want wants[] = {
      {"/usr/lib/skyfarrow/daemon", 0755},
      {"/usr/bin/skyfarrow", 0755},
      {"/usr/libexec/skyfarrow/skyfarrow-ip", 0755},
      {kHelper, 0755},
      {"/usr/libexec/skyfarrow/skyfarrow-setcap", 0755},
      {"/usr/libexec/skyfarrow/skyfarrow-charon", 0755},
      {"/usr/libexec/skyfarrow/skyfarrow-openvpn", 0755},
      {"/etc/skyfarrow/config.hcl", 0644},
      {"/lib/systemd/system/skyfarrow-daemon.service", 0644},
      {"/lib/systemd/system/skyfarrow-daemon.socket", 0644},
      {"/usr/share/bash-completion/completions/skyfarrow", 0644},
      {"/usr/share/zsh/vendor-completions/_skyfarrow", 0644},
      {"/usr/share/fish/vendor_completions.d/skyfarrow.fish", 0644},
  };
  for (const auto& w : wants) {
    auto st = r.Lstat(w.path);
    ASSERT_TRUE(st.has_value()) << w.path << " is not installed";
    EXPECT_TRUE(S_ISREG(st->st_mode)) << w.path;
    EXPECT_EQ(st->st_mode & 07777, w.mode) << fmt::format("{}: mode {:o}", w.path, st->st_mode & 07777);
    EXPECT_EQ(st->st_uid, 0u) << w.path;
    EXPECT_EQ(st->st_gid, 0u) << w.path;
  }

  // No other file of the package gets a set-id bit or a file capability.
  auto listed = r.Run({"dpkg", "-L", "skyfarrow"});
  ASSERT_EQ(listed.status, 0) << Describe(listed);
  std::vector<std::string> files;
  for (const auto& f : Lines(listed.out)) {
    if (f != "/.") files.push_back(f);
  }
  for (const auto& f : files) {
    auto st = r.Lstat(f);
    ASSERT_TRUE(st.has_value()) << f;
    if (!S_ISREG(st->st_mode)) continue;
    EXPECT_EQ(st->st_mode & 06000, 0u) << f;
    EXPECT_LT(::lgetxattr(r.Host(f).c_str(), "security.capability", nullptr, 0), 0) << f << " has file capabilities";
  }

  // Those rights at work: the resolv.conf helper is the daemon's alone, so a member of the group
  // is refused like anybody else (status 3) and changes nothing, and the capability helper acts
  // with its caller's rights alone.
  auto as_nobody = [&](std::optional<gid_t> group, const std::vector<std::string>& argv) {
    std::vector<std::string> a = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                  group ? fmt::format("--groups={}", *group) : "--clear-groups"};
    a.insert(a.end(), argv.begin(), argv.end());
    return r.Run(a);
  };
  ASSERT_TRUE(r.Write("/etc/resolv.conf", "nameserver 192.0.2.53\n"));
  ASSERT_TRUE(r.Write("/etc/skyfarrow/resolv.conf-orig", "nameserver 192.0.2.54\n"));
  struct Refused {
    std::optional<gid_t> group;
    std::vector<std::string> args;
    const char* err;
  };
  const Refused refused[] = {
      {*gid, {"--mechanism", "/etc/resolv.conf", "set", "nameservers", "203.0.113.53"}, "setuid: "},
      {*gid, {"save"}, "setuid: "},
      {*gid, {"revert"}, "setuid: "},
      {*gid, {}, "setuid: "},
      {std::nullopt, {"save"}, "neither root nor a member"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> argv = {kHelper};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = as_nobody(c.group, argv);
    EXPECT_EQ(run.status, 3) << Describe(run);
    EXPECT_THAT(run.err, HasSubstr(c.err)) << Describe(run);
    EXPECT_EQ(run.out, "") << Describe(run);
    EXPECT_EQ(r.Read("/etc/resolv.conf"), "nameserver 192.0.2.53\n") << Describe(run);
    EXPECT_EQ(r.Read("/etc/skyfarrow/resolv.conf-orig"), "nameserver 192.0.2.54\n") << Describe(run);
  }
  ASSERT_TRUE(r.Write("/tmp/capability-target", "#!/bin/sh\n", 0755));
  auto setcap = as_nobody(std::nullopt,
                          {"/usr/libexec/skyfarrow/skyfarrow-setcap", "cap_net_admin+ep", "/tmp/capability-target"});
  EXPECT_EQ(setcap.status, 2) << Describe(setcap);
  EXPECT_THAT(setcap.err, HasSubstr("apply: ")) << Describe(setcap);
  EXPECT_LT(::lgetxattr(r.Host("/tmp/capability-target").c_str(), "security.capability", nullptr, 0), 0);

  auto conffiles = r.Run({"dpkg-query", "-W", "-f=${Conffiles}", "skyfarrow"});
  EXPECT_THAT(conffiles.out, HasSubstr("/etc/skyfarrow/config.hcl")) << Describe(conffiles);

  // The units pass systemd's own check; the socket is enabled, the service is left to it until
  // the administrator has configured the daemon.
  auto verify = r.Run({"systemd-analyze", "verify", "/lib/systemd/system/skyfarrow-daemon.socket",
                       "/lib/systemd/system/skyfarrow-daemon.service"});
  EXPECT_EQ(verify.status, 0) << Describe(verify);
  EXPECT_TRUE(r.Lstat("/etc/systemd/system/sockets.target.wants/skyfarrow-daemon.socket").has_value());
  EXPECT_FALSE(r.Lstat("/etc/systemd/system/multi-user.target.wants/skyfarrow-daemon.service").has_value());

  // The programs run from where they are installed.
  auto version = r.Run({"/usr/lib/skyfarrow/daemon", "-version"});
  EXPECT_EQ(version.status, 0) << Describe(version);
  auto package_version = r.Run({"dpkg-query", "-W", "-f=${Version}", "skyfarrow"});
  ASSERT_EQ(package_version.status, 0) << Describe(package_version);
  // A package whose OpenVPN lacks apt's candidate says so in a suffix of its version; the
  // programs' own version is the part before it.
  const std::string programs_version = package_version.out.substr(0, package_version.out.find("~openvpn.lacks."));
  EXPECT_EQ(version.out, "SkyFarrow daemon version " + programs_version + "\n") << Describe(version);
  auto help = r.Run({"/usr/bin/skyfarrow", "--help"});
  EXPECT_EQ(help.status, 0) << Describe(help);
  EXPECT_THAT(help.out, HasSubstr("Usage: skyfarrow")) << Describe(help);
  auto bash = r.Run({"bash", "-c", ". /usr/share/bash-completion/completions/skyfarrow && complete -p skyfarrow"});
  EXPECT_EQ(bash.status, 0) << Describe(bash);

  // The lab's daemon, client and helpers are the installed ones, and a tunnel comes up: OpenVPN
  // through the installed OpenVPN build and routing helper, IKEv2 through the installed charon
  // wrapper.
  struct Tunnel {
    std::string protocol, shown;
  };
  for (const Tunnel& t : {Tunnel{"openvpn_udp", "OpenVPN UDP"}, Tunnel{"ikev2_ipsec", "IKEv2/IPSec"}}) {
    // The login's fetches spend the backend rate limiter's burst; at its default refill the
    // connect's own calls could wait as long as the command's deadline.
    auto up = lab::Lab::Up({.protocol = t.protocol, .backend_refill = "200ms", .installed = r.path()});
    ASSERT_TRUE(up) << up.error().Text();
    const lab::Lab& l = **up;
    auto logs = [&] { return t.protocol + " daemon log:\n" + l.StateFile("daemon.log"); };
    EXPECT_EQ(DaemonProgram(l), r.Host("/usr/lib/skyfarrow/daemon")) << t.protocol;
    auto login = l.Login();
    ASSERT_EQ(login.status, 0) << Describe(login) << logs();
    auto connect = l.Client({"skyfarrow", "--silent", "connect", lab::kGatewayID});
    ASSERT_EQ(connect.status, 0) << Describe(connect) << logs();
    EXPECT_TRUE(Reaches(l)) << logs();
    auto status = l.Client({"skyfarrow", "--silent", "status"});
    EXPECT_THAT(status.out, HasSubstr("VPN: Connected")) << Describe(status);
    EXPECT_THAT(status.out, HasSubstr("Protocol: " + t.shown)) << Describe(status);
    auto disconnect = l.Client({"skyfarrow", "--silent", "disconnect"});
    EXPECT_EQ(disconnect.status, 0) << Describe(disconnect) << logs();
    std::string last;
    EXPECT_TRUE(l.AwaitStatus("VPN: Disconnected", std::chrono::seconds(30), &last)) << last << logs();
  }

  // What the daemon and the resolv.conf helper leave when systemd runs them.
  ASSERT_TRUE(r.Write("/var/lib/skyfarrow/skyfarrow.db", "database", 0600));
  ASSERT_TRUE(r.Write("/var/lib/skyfarrow/machine-id", "id\n", 0600));
  ASSERT_TRUE(r.Write("/etc/skyfarrow/resolv.conf-orig", "nameserver 192.0.2.53\n"));

  auto purge = r.Run({"dpkg", "--purge", "skyfarrow"});
  ASSERT_EQ(purge.status, 0) << Describe(purge);
  auto gone = files;
  gone.insert(gone.end(), {"/var/lib/skyfarrow", "/etc/skyfarrow",
                           "/etc/systemd/system/sockets.target.wants/skyfarrow-daemon.socket",
                           "/etc/systemd/system/multi-user.target.wants/skyfarrow-daemon.service"});
  for (const auto& p : gone) {
    auto st = r.Lstat(p);
    if (!st) continue;
    // Only folders that other packages share stay (/lib may be a link to one).
    struct stat target {};
    EXPECT_TRUE(::stat(r.Host(p).c_str(), &target) == 0 && S_ISDIR(target.st_mode)) << p << " is left behind";
    EXPECT_EQ(r.Run({"dpkg-query", "-S", p}).status, 0) << p << " is left behind and belongs to no other package";
  }
  EXPECT_NE(r.Run({"dpkg-statoverride", "--list", kHelper}).status, 0) << "the helper's mode override is left";
}

TEST(Package, KeepsExistingGroupDataAndOverrideAndPurgesOnlyItsOwnFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (mounts, chroot, namespaces)";
  auto prepared = Prepare();
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const ThrowawayRoot& r = *prepared->root;

  // A group made by hand (not a system one), the daemon's data of an earlier install, and the
  // administrator's own mode for the helper.
  auto group = r.Run({"groupadd", "skyfarrow"});
  ASSERT_EQ(group.status, 0) << Describe(group);
  const auto gid = r.GroupID("skyfarrow");
  ASSERT_TRUE(gid.has_value());
  ASSERT_TRUE(r.Write("/var/lib/skyfarrow/skyfarrow.db", "kept", 0600));
  auto override = r.Run({"dpkg-statoverride", "--add", "root", "root", "0700", kHelper});
  ASSERT_EQ(override.status, 0) << Describe(override);

  auto kept = [&](const std::string& when) {
    EXPECT_EQ(r.GroupID("skyfarrow"), gid) << when;
    EXPECT_EQ(r.Read("/var/lib/skyfarrow/skyfarrow.db"), "kept") << when;
    auto st = r.Lstat("/var/lib/skyfarrow/skyfarrow.db");
    ASSERT_TRUE(st.has_value()) << when;
    EXPECT_EQ(st->st_mode & 07777, 0600u) << when;
  };

  // Installed as the README says (apt, which finds every dependency already there), then
  // installed again with dpkg: the upgrade road of the maintainer scripts.
  struct Step {
    const char* when;
    std::vector<std::string> argv;
  };
  const Step steps[] = {
      {"install", {"apt-get", "install", "-y", "--no-install-recommends", prepared->deb}},
      {"upgrade", {"dpkg", "-i", prepared->deb}},
  };
  for (const auto& [when, argv] : steps) {
    auto install = r.Run(argv);
    ASSERT_EQ(install.status, 0) << when << "\n" << Describe(install);
    kept(when);
    auto st = r.Lstat(kHelper);
    ASSERT_TRUE(st.has_value()) << when;
    EXPECT_EQ(st->st_mode & 07777, 0700u) << when;
    EXPECT_EQ(st->st_gid, 0u) << when;
    auto list = r.Run({"dpkg-statoverride", "--list", kHelper});
    EXPECT_EQ(Lines(list.out), std::vector<std::string>{std::string("root root 700 ") + kHelper}) << when;
  }

  // Removal keeps data and configuration; only a purge takes them.
  auto remove = r.Run({"dpkg", "--remove", "skyfarrow"});
  ASSERT_EQ(remove.status, 0) << Describe(remove);
  kept("remove");
  EXPECT_TRUE(r.Lstat("/etc/skyfarrow/config.hcl").has_value());
  EXPECT_FALSE(r.Lstat("/usr/lib/skyfarrow/daemon").has_value());

  // The purge takes what the package and its programs made, and leaves what the administrator
  // put into /etc/skyfarrow.
  const std::string ca = "/etc/skyfarrow/ipsec.d/cacerts/gateways.pem";
  ASSERT_TRUE(r.Write(ca, "certificate\n"));
  ASSERT_TRUE(r.Write("/etc/skyfarrow/resolv.conf-orig", "nameserver 192.0.2.53\n"));
  auto purge = r.Run({"dpkg", "--purge", "skyfarrow"});
  ASSERT_EQ(purge.status, 0) << Describe(purge);
  for (const char* p : {"/etc/skyfarrow/config.hcl", "/etc/skyfarrow/resolv.conf-orig", "/var/lib/skyfarrow"}) {
    EXPECT_FALSE(r.Lstat(p).has_value()) << p << " is left behind";
  }
  EXPECT_EQ(r.Read(ca), "certificate\n");
}

// What scripts/openvpn-source recorded in the source package beside the .deb: apt's candidate,
// the version it downloaded and the newer ones it could not.
struct OpenVPNRecord {
  std::string candidate, fetched;
  std::vector<std::string> unavailable;
};

base::Result<OpenVPNRecord> SourceRecord(const std::string& deb) {
  const fs::path dir = fs::path(deb).parent_path();
  std::vector<std::string> tarballs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("skyfarrow_") && name.ends_with(".tar.xz")) tarballs.push_back(e.path().string());
  }
  if (tarballs.size() != 1) return base::Fail(base::Errorf("want one source tarball in {}", dir.string()));
  auto o = lab::RunCommand({"tar", "-xOJf", tarballs[0], "--wildcards", "*/debian/openvpn/versions"}, "",
                           std::chrono::seconds(60));
  if (o.status != 0) return base::Fail(base::Errorf("read the record: {}", Describe(o)));
  OpenVPNRecord r;
  for (const auto& line : Lines(o.out)) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string word = line.substr(0, space), version = line.substr(space + 1);
    if (word == "candidate") r.candidate = version;
    if (word == "fetched") r.fetched = version;
    if (word == "unavailable") r.unavailable.push_back(version);
  }
  if (r.candidate.empty() || r.fetched.empty()) return base::Fail(base::Errorf("incomplete record: {}", o.out));
  return r;
}

// The shipped OpenVPN is the newest openvpn source that could be downloaded: Built-Using names it,
// and every newer version apt knows was tried and could not be had. When that is older than apt's
// candidate, the package says so in its version, its README.Debian and at install.
TEST(Package, ShipsTheNewestDownloadableOpenVPNAndSaysWhatItLacks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (mounts, chroot, namespaces)";
  auto deb = Deb();
  ASSERT_TRUE(deb) << deb.error().Text();
  auto record = SourceRecord(*deb);
  ASSERT_TRUE(record) << record.error().Text();
  const auto field = [&](const std::string& name) {
    auto o = lab::RunCommand({"dpkg-deb", "-f", *deb, name}, "", std::chrono::seconds(60));
    return Lines(o.out).empty() ? std::string() : Lines(o.out)[0];
  };
  EXPECT_EQ(field("Built-Using"), "openvpn (= " + record->fetched + ")");

  // Every source version apt's index knows now (no download: apt's lists only).
  auto policy = lab::RunCommand({"apt-cache", "policy", "openvpn"}, "", std::chrono::seconds(60));
  auto showsrc = lab::RunCommand({"apt-cache", "showsrc", "openvpn"}, "", std::chrono::seconds(60));
  std::vector<std::string> known;
  for (const auto& line : Lines(policy.out)) {
    if (const auto at = line.find("Candidate: "); at != std::string::npos) known.push_back(line.substr(at + 11));
  }
  for (const auto& line : Lines(showsrc.out)) {
    if (line.starts_with("Version: ")) known.push_back(line.substr(9));
  }
  ASSERT_FALSE(known.empty()) << Describe(policy);
  for (const auto& v : known) {
    auto newer =
        lab::RunCommand({"dpkg", "--compare-versions", v, "gt", record->fetched}, "", std::chrono::seconds(10));
    if (newer.status != 0) continue;
    EXPECT_NE(std::find(record->unavailable.begin(), record->unavailable.end(), v), record->unavailable.end())
        << "openvpn " << v << " is newer than the shipped " << record->fetched << " and was never tried";
  }

  const bool lacks = record->fetched != record->candidate;
  std::string dotted = record->candidate;
  std::replace(dotted.begin(), dotted.end(), '-', '.');
  EXPECT_EQ(field("Version").ends_with("~openvpn.lacks." + dotted), lacks) << field("Version");

  auto prepared = Prepare();
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const ThrowawayRoot& r = *prepared->root;
  auto install = r.Run({"dpkg", "-i", prepared->deb});
  ASSERT_EQ(install.status, 0) << Describe(install);
  const std::string warning = "LACKS the security fixes of openvpn " + record->candidate;
  EXPECT_EQ(install.err.find(warning) != std::string::npos, lacks) << Describe(install);
  const std::string readme = r.Read("/usr/share/doc/skyfarrow/README.Debian");
  EXPECT_THAT(readme, HasSubstr("journalctl -u skyfarrow-daemon"));
  EXPECT_EQ(readme.find("lacks the fixes of " + record->candidate) != std::string::npos, lacks) << readme;
}

// Earlier packages made the resolv.conf helper setuid root for the group through an override;
// an upgrade takes that override back and leaves the program as the package ships it.
TEST(Package, UpgradeRemovesTheEarlierSetuidOverride) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (mounts, chroot, namespaces)";
  auto prepared = Installed();
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const ThrowawayRoot& r = *prepared->root;
  // What the earlier postinst did.
  auto earlier = r.Run({"dpkg-statoverride", "--update", "--add", "root", "skyfarrow", "4750", kHelper});
  ASSERT_EQ(earlier.status, 0) << Describe(earlier);
  ASSERT_EQ(r.Lstat(kHelper)->st_mode & 07777, 04750u);

  auto upgrade = r.Run({"dpkg", "-i", prepared->deb});
  ASSERT_EQ(upgrade.status, 0) << Describe(upgrade);
  auto list = r.Run({"dpkg-statoverride", "--list", kHelper});
  EXPECT_NE(list.status, 0) << Describe(list);
  auto st = r.Lstat(kHelper);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->st_mode & 07777, 0755u);
  EXPECT_EQ(st->st_uid, 0u);
  EXPECT_EQ(st->st_gid, 0u);
}

// Where scripts/setup keeps the package files of what a booted root may get besides the package
// (systemd-resolved, NetworkManager): downloaded, never installed on the host.
constexpr const char* kBootPackages = "/var/cache/skyfarrow/booted-debs";

// A root with the package installed, and the named packages from kBootPackages with it (their
// services kept from starting while they install), ready to boot: its services are no longer
// kept from starting, and /etc/resolv.conf is a plain file of the test's.
base::Result<Prepared> Bootable(const std::vector<std::string>& packages = {}) {
  auto prepared = Installed();
  if (!prepared) return base::Fail(prepared.error());
  const ThrowawayRoot& r = *prepared->root;
  if (!packages.empty()) {
    std::vector<std::string> argv = {"apt-get",
                                     "install",
                                     "-y",
                                     "-qq",
                                     "--no-download",
                                     "--no-install-recommends",
                                     std::string("-o=Dir::Cache::Archives=") + kBootPackages};
    argv.insert(argv.end(), packages.begin(), packages.end());
    auto install = r.Run(argv);
    if (install.status != 0) {
      return base::Fail(base::Errorf("install {} from {} (scripts/setup downloads them): {}", fmt::join(packages, " "),
                                     kBootPackages, Describe(install)));
    }
  }
  std::error_code ec;
  fs::remove(r.Host("/usr/sbin/policy-rc.d"), ec);
  fs::remove(r.Host("/etc/resolv.conf"), ec);
  if (auto w = r.Write("/etc/resolv.conf", "nameserver 192.0.2.53\n"); !w) return base::Fail(w.error());
  if (auto u = r.UnmountHostFolders(); !u) return base::Fail(u.error());
  return prepared;
}

constexpr const char* kService = "skyfarrow-daemon.service";
constexpr const char* kSocket = "skyfarrow-daemon.socket";

// As installed, before anybody has set the backend: the socket listens, the service is not
// enabled, and each client call starts the daemon once, which fails with one line naming what to
// set and is not started again.
TEST(PackageBooted, UnconfiguredInstallStartsFromItsSocketWithoutARestartLoop) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (mounts, namespaces, systemd-nspawn)";
  auto prepared = Bootable();
  ASSERT_TRUE(prepared) << prepared.error().Text();
  auto booted = Booted::Boot(*prepared->root, "--private-network");
  ASSERT_TRUE(booted) << booted.error().Text();
  const Booted& b = **booted;

  EXPECT_EQ(b.Property(kSocket, "ActiveState"), "active");
  EXPECT_EQ(b.Property(kService, "ActiveState"), "inactive") << b.Journal(kService);
  EXPECT_EQ(b.Property(kService, "UnitFileState"), "disabled");

  for (int call = 1; call <= 2; ++call) {
    auto status = b.Run({"skyfarrow", "status"}, "", std::chrono::seconds(60));
    EXPECT_NE(status.status, 0) << Describe(status);
    EXPECT_FALSE(status.timed_out) << "the call was left waiting";
    ASSERT_EQ(b.AwaitState(kService, {"failed"}), "failed") << b.Journal(kService);
    EXPECT_EQ(b.Property(kService, "NRestarts"), "0");
    EXPECT_EQ(b.Property(kService, "ExecMainStatus"), "1");
    // The socket waits for the next call (after the administrator has set the URLs).
    EXPECT_EQ(b.Property(kSocket, "ActiveState"), "active") << b.Journal(kSocket);
    const std::string journal = b.Journal(kService);
    EXPECT_EQ(CountOf(journal, "failed to parse the config"), static_cast<size_t>(call)) << journal;
    EXPECT_THAT(journal, HasSubstr("baseAuthURL")) << journal;
    EXPECT_EQ(CountOf(journal, "Started skyfarrow-daemon.service"), static_cast<size_t>(call)) << journal;
  }
}

// An upgrade while the daemon runs restarts it once.
TEST(PackageBooted, UpgradeRestartsARunningDaemonOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (mounts, namespaces, systemd-nspawn)";
  auto prepared = Bootable();
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const ThrowawayRoot& r = *prepared->root;
  // A backend the container cannot reach: the daemon runs all the same.
  ASSERT_TRUE(r.Write("/etc/skyfarrow/config.hcl",
                      "api {\n  baseAuthURL = \"https://backend.test\"\n  baseAPIURL = \"https://backend.test\"\n}\n"
                      "db {}\nvpn {}\n"));
  auto booted = Booted::Boot(r, "--private-network");
  ASSERT_TRUE(booted) << booted.error().Text();
  const Booted& b = **booted;

  auto start = b.Run({"systemctl", "start", kService});
  ASSERT_EQ(start.status, 0) << Describe(start) << b.Journal(kService);
  ASSERT_EQ(b.AwaitState(kService, {"active"}), "active") << b.Journal(kService);
  const std::string before = b.Property(kService, "MainPID");

  auto upgrade = b.Run({"dpkg", "-i", prepared->deb}, "", std::chrono::seconds(300));
  ASSERT_EQ(upgrade.status, 0) << Describe(upgrade);
  ASSERT_EQ(b.AwaitState(kService, {"active"}), "active") << b.Journal(kService);
  EXPECT_NE(b.Property(kService, "MainPID"), before);
  const std::string journal = b.Journal(kService);
  EXPECT_EQ(CountOf(journal, "Started skyfarrow-daemon.service"), 2u) << journal;
  EXPECT_EQ(CountOf(journal, "starting daemon"), 2u) << journal;
}

// The exposure systemd-analyze gives the running unit, or a negative number.
double Exposure(const Booted& b) {
  auto o = b.Run({"systemd-analyze", "security", "--no-pager", kService});
  const std::string mark = std::string("Overall exposure level for ") + kService + ": ";
  const auto at = o.out.find(mark);
  if (at == std::string::npos) return -1;
  return std::atof(o.out.c_str() + at + mark.size());
}

// The lab's own daemon made way for the one systemd runs in the root, given the lab's
// configuration and gateway CA and what it needs to trust the lab's backend (a drop-in).
base::Result<void> UseLab(const ThrowawayRoot& r, const lab::Lab& l) {
  auto stopped = l.DaemonStop("TERM");
  if (stopped.out.find("daemon exit status 0") == std::string::npos) {
    return base::Fail(base::Errorf("stop the lab's daemon: {}", Describe(stopped)));
  }
  std::error_code ec;
  fs::copy(l.EtcDir(), r.Host("/etc/skyfarrow"), fs::copy_options::recursive | fs::copy_options::overwrite_existing,
           ec);
  if (ec) return base::Fail(base::Errorf("copy the lab's configuration: {}", ec.message()));
  // The kernels the lab runs on may lack ESP: charon handles it in userspace, as the lab's own
  // daemon has it.
  std::string environment = "SKYFARROW_LINK_KINDS=veth SKYFARROW_BACKEND_REFILL=200ms SKYFARROW_CHARON_KERNEL=libipsec";
  for (const auto& line : Lines(l.StateFile("backend.env"))) {
    if (line.starts_with("SKYFARROW_BACKEND_CA=")) {
      fs::copy_file(line.substr(line.find('=') + 1), r.Host("/etc/skyfarrow/backend-ca.pem"),
                    fs::copy_options::overwrite_existing, ec);
      if (ec) return base::Fail(base::Errorf("copy the backend's CA: {}", ec.message()));
      environment += " SKYFARROW_BACKEND_CA=/etc/skyfarrow/backend-ca.pem";
    } else if (line.starts_with("SKYFARROW_BACKEND_PIN=")) {
      environment += " " + line;
    }
  }
  return r.Write("/etc/systemd/system/skyfarrow-daemon.service.d/lab.conf",
                 "[Service]\nEnvironment=" + environment + "\n");
}

// The installed package booted under systemd on the lab's client side, its daemon run by the
// shipped units: started by the socket at the first call, connecting over OpenVPN with the kill
// switch on and DNS through /etc/resolv.conf inside the unit's sandbox, and ending cleanly on
// SIGTERM with the host's DNS put back.
TEST(PackageBooted, ConnectsThroughTheLabUnderItsUnits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (mounts, namespaces, systemd-nspawn)";
  auto prepared = Bootable();
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const ThrowawayRoot& r = *prepared->root;
  auto up = lab::Lab::Up({.protocol = "openvpn_udp", .backend_refill = "200ms", .installed = r.path()});
  ASSERT_TRUE(up) << up.error().Text();
  const lab::Lab& l = **up;

  ASSERT_TRUE(UseLab(r, l));
  ASSERT_TRUE(r.Write("/root/probe", "home\n"));

  auto booted = Booted::Boot(r, "--network-namespace-path=/run/netns/" + l.ClientNetns());
  ASSERT_TRUE(booted) << booted.error().Text();
  const Booted& b = **booted;
  auto logs = [&] { return "daemon's journal:\n" + b.Journal(kService); };
  ASSERT_EQ(b.Property(kService, "ActiveState"), "inactive") << logs();

  // The first call starts the daemon through the socket.
  auto login = b.Run({"skyfarrow", "--silent", "login", "-o", lab::kOrganization, "-e", lab::kEmail},
                     "1\n" + l.StateFile("password"));
  ASSERT_EQ(login.status, 0) << Describe(login) << logs();
  EXPECT_EQ(b.Property(kService, "ActiveState"), "active") << logs();
  EXPECT_THAT(b.Property(kService, "TriggeredBy"), HasSubstr(kSocket));
  // README gives the figure; it is printed for whoever updates it.
  const double exposure = Exposure(b);
  std::printf("systemd-analyze security %s: exposure %.1f\n", kService, exposure);
  EXPECT_LE(exposure, 4.0);
  EXPECT_GE(exposure, 0.0);

  auto connect = b.Client({"skyfarrow", "--silent", "connect", lab::kGatewayID});
  ASSERT_EQ(connect.status, 0) << Describe(connect) << logs();
  EXPECT_TRUE(Reaches(l)) << logs();
  EXPECT_NE(r.Read("/etc/resolv.conf"), "nameserver 192.0.2.53\n") << "the tunnel's DNS is not set";
  // Always On (the second choice, with Auto-Connect) puts the kill switch in force.
  auto always_on = b.Run({"skyfarrow", "--silent", "settings", "set", "alwayson"}, "2\nyes\n");
  ASSERT_EQ(always_on.status, 0) << Describe(always_on) << logs();
  auto tables = l.Client({"nft", "list", "tables"});
  EXPECT_THAT(tables.out, HasSubstr("qv_killswitch")) << Describe(tables);
  EXPECT_TRUE(Reaches(l)) << logs();
  auto status = b.Run({"skyfarrow", "--silent", "status"});
  EXPECT_THAT(status.out, HasSubstr("VPN: Connected")) << Describe(status);

  // The sandbox holds for the running daemon: no new privileges, a system call filter, a narrowed
  // capability set, and a read-only system outside the paths it writes.
  const std::string pid = b.Property(kService, "MainPID");
  auto proc = b.Run({"cat", "/proc/" + pid + "/status"});
  EXPECT_THAT(proc.out, HasSubstr("NoNewPrivs:\t1")) << proc.out;
  EXPECT_THAT(proc.out, HasSubstr("Seccomp:\t2")) << proc.out;
  const auto bnd = proc.out.find("CapBnd:\t");
  ASSERT_NE(bnd, std::string::npos) << proc.out;
  const unsigned long long caps = std::stoull(proc.out.substr(bnd + 8, 16), nullptr, 16);
  EXPECT_NE(caps & (1ULL << 12), 0u) << "CAP_NET_ADMIN";
  EXPECT_EQ(caps & (1ULL << 16), 0u) << "CAP_SYS_MODULE";
  EXPECT_EQ(caps & (1ULL << 17), 0u) << "CAP_SYS_RAWIO";
  auto in_sandbox = [&](const std::vector<std::string>& argv) {
    std::vector<std::string> a = {"nsenter", "-t", pid, "-m", "--"};
    a.insert(a.end(), argv.begin(), argv.end());
    return b.Run(a);
  };
  EXPECT_NE(in_sandbox({"touch", "/usr/lib/skyfarrow/probe"}).status, 0) << "/usr is writable";
  EXPECT_NE(in_sandbox({"touch", "/etc/probe"}).status, 0) << "/etc is writable";
  EXPECT_EQ(in_sandbox({"touch", "/etc/skyfarrow/probe"}).status, 0) << "/etc/skyfarrow is read-only";
  EXPECT_NE(in_sandbox({"test", "-e", "/root/probe"}).status, 0) << "home folders are visible";

  // SIGTERM: an ordered shut-down, status 0, no restart, the tunnel gone and the host's DNS back.
  auto term = b.Run({"kill", "-TERM", pid});
  ASSERT_EQ(term.status, 0) << Describe(term);
  EXPECT_EQ(b.AwaitState(kService, {"inactive", "failed"}), "inactive") << logs();
  EXPECT_EQ(b.Property(kService, "Result"), "success") << logs();
  EXPECT_EQ(b.Property(kService, "ExecMainStatus"), "0") << logs();
  EXPECT_EQ(b.Property(kService, "NRestarts"), "0") << logs();
  EXPECT_NE(l.Client({"ip", "link", "show", "ovpn0"}).status, 0) << "the tunnel's link is left";
  EXPECT_EQ(r.Read("/etc/resolv.conf"), "nameserver 192.0.2.53\n");
  EXPECT_EQ(b.Property(kSocket, "ActiveState"), "active");
}

// How the tunnel's DNS reaches the host when another program owns /etc/resolv.conf: the Debian
// package of that program installed into the booted root (its files downloaded by scripts/setup,
// never installed on the host) and started there, /etc/resolv.conf pointing at its file as it
// sets it up, and what it shows of the links' DNS servers.
struct DNSOwner {
  const char* package;
  const char* service;
  const char* resolv_conf;  // the link's target
  std::vector<std::string> show;
};

const DNSOwner kResolved{
    "systemd-resolved", "systemd-resolved.service", "../run/systemd/resolve/stub-resolv.conf", {"resolvectl", "dns"}};
const DNSOwner kNetworkManager{"network-manager",
                               "NetworkManager.service",
                               "../run/NetworkManager/resolv.conf",
                               {"nmcli", "-t", "-f", "GENERAL.DEVICE,IP4.DNS", "device", "show"}};

// The daemon's other tunnels under the shipped units, each with DNS through a program that owns
// /etc/resolv.conf (systemd-resolved, NetworkManager: D-Bus calls through the sandbox) and the
// kill switch on: the WireGuard-based engine in the daemon and charon behind skyfarrow-charon,
// started from the sandboxed daemon. One boot for each.
TEST(PackageBooted, ConnectsOverTarnwispAndIKEv2WithDNSThroughResolvedAndNetworkManager) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (mounts, namespaces, systemd-nspawn)";
  struct Scenario {
    const char* protocol;
    const char* shown;
    const DNSOwner& dns;
  };
  const Scenario scenarios[] = {
      {"ikev2_ipsec", "IKEv2/IPSec", kResolved},
      {"tarnwisp", "TarnWisp", kNetworkManager},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(fmt::format("{} with DNS through {}", sc.protocol, sc.dns.package));
    auto prepared = Bootable({sc.dns.package});
    ASSERT_TRUE(prepared) << prepared.error().Text();
    const ThrowawayRoot& r = *prepared->root;
    auto up = lab::Lab::Up({.protocol = sc.protocol, .backend_refill = "200ms", .installed = r.path()});
    ASSERT_TRUE(up) << up.error().Text();
    const lab::Lab& l = **up;
    ASSERT_TRUE(UseLab(r, l));
    std::error_code ec;
    fs::remove(r.Host("/etc/resolv.conf"), ec);
    fs::create_symlink(sc.dns.resolv_conf, r.Host("/etc/resolv.conf"), ec);
    ASSERT_FALSE(ec) << ec.message();
    // NetworkManager takes the links as they are (the lab's veth keeps its address) and makes no
    // connection of its own for them.
    ASSERT_TRUE(r.Write("/etc/NetworkManager/conf.d/lab.conf", "[main]\nno-auto-default=*\n"));

    auto booted = Booted::Boot(r, "--network-namespace-path=/run/netns/" + l.ClientNetns());
    ASSERT_TRUE(booted) << booted.error().Text();
    const Booted& b = **booted;
    auto logs = [&] { return "daemon's journal:\n" + b.Journal(kService) + "\n" + b.Journal(sc.dns.service); };
    auto started = b.Run({"systemctl", "start", sc.dns.service});
    ASSERT_EQ(started.status, 0) << Describe(started) << b.Journal(sc.dns.service);
    const std::string before = b.Run(sc.dns.show).out;

    auto login = b.Run({"skyfarrow", "--silent", "login", "-o", lab::kOrganization, "-e", lab::kEmail},
                       "1\n" + l.StateFile("password"));
    ASSERT_EQ(login.status, 0) << Describe(login) << logs();
    EXPECT_EQ(b.Property(kService, "ActiveState"), "active") << logs();
    // Always On (the second choice, with Auto-Connect) puts the kill switch in force before the
    // connection, as the lab's leak tests have it (with charon's ESP in userspace there are no
    // kernel IPsec states to mark once connected).
    auto always_on = b.Run({"skyfarrow", "--silent", "settings", "set", "alwayson"}, "2\nyes\n");
    ASSERT_EQ(always_on.status, 0) << Describe(always_on) << logs();
    auto connect = b.Client({"skyfarrow", "--silent", "connect", lab::kGatewayID});
    ASSERT_EQ(connect.status, 0) << Describe(connect) << logs();
    auto tables = l.Client({"nft", "list", "tables"});
    EXPECT_THAT(tables.out, HasSubstr("qv_killswitch")) << Describe(tables) << logs();
    EXPECT_TRUE(Reaches(l)) << logs();
    auto status = b.Run({"skyfarrow", "--silent", "status"});
    EXPECT_THAT(status.out, HasSubstr("VPN: Connected")) << Describe(status);
    EXPECT_THAT(status.out, HasSubstr(std::string("Protocol: ") + sc.shown)) << Describe(status);
    // The tunnel's resolvers are set on a link, through the owner's D-Bus interface.
    const std::string during = b.Run(sc.dns.show).out;
    EXPECT_NE(during, before) << "the tunnel's DNS is not set:\n" << during << logs();
    EXPECT_EQ(fs::read_symlink(r.Host("/etc/resolv.conf"), ec), fs::path(sc.dns.resolv_conf));

    // SIGTERM: an ordered shut-down, the owner's DNS as it was.
    const std::string pid = b.Property(kService, "MainPID");
    auto term = b.Run({"kill", "-TERM", pid});
    ASSERT_EQ(term.status, 0) << Describe(term);
    EXPECT_EQ(b.AwaitState(kService, {"inactive", "failed"}), "inactive") << logs();
    EXPECT_EQ(b.Property(kService, "Result"), "success") << logs();
    EXPECT_EQ(b.Property(kService, "NRestarts"), "0") << logs();
    EXPECT_EQ(b.Run(sc.dns.show).out, before) << logs();
    EXPECT_EQ(b.Property(sc.dns.service, "ActiveState"), "active") << logs();
  }
}

}  // namespace
}  // namespace testing::package
