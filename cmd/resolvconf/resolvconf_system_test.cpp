// Runs the real program inside private mount namespaces: a scratch directory stands in for /etc
// (optionally with a file bind-mounted over /etc/resolv.conf) and a recording script for the
// resolvconf tool, so the host's own files are never touched.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Opt = std::optional<std::string>;

// The build passes this path in as a macro. It has to lie outside /etc and /usr/sbin, since the
// child covers both with scratch directories before it executes the program.
constexpr const char* kProgram = SF_RESOLVCONF_PROGRAM;
// Serves as user id and as group id. Being a number, it needs no entry in the scratch /etc, which
// has no user database.
constexpr uid_t kNobody = 65534;

// A failed read gives an unset value, so comparing with an unset expectation checks that the file
// is absent.
Opt ReadFile(const fs::path& p) {
  auto content = base::ReadFile(p);
  return content ? Opt(std::move(*content)) : std::nullopt;
}

// The stream is a temporary that closes at the end of the statement, so the content is on file
// before a program started next can read it.
void WriteFile(const fs::path& p, const std::string& content) { std::ofstream(p) << content; }

// The status is the exit status, or 128 plus the signal number when a signal ended the program.
struct Result {
  int status = -1;
  std::string out, err;
};

// How the caller starts the program, beyond plain root or nobody.
struct Caller {
  // nobody with this group as its only supplementary group.
  std::optional<gid_t> nobody_in_group;
  // root with the group and groups of nobody, file-creation mask 0 and a file-size limit of 0
  // (the soft one, or both).
  bool careless_root = false;
  // Counts only together with careless_root, because the child applies the prepared limit only in
  // that case.
  bool hard_file_limit = false;
};

// One scratch world: <dir>/etc becomes /etc, <dir>/sbin becomes /usr/sbin, <dir>/mounted is
// bind-mounted over /etc/resolv.conf when asked, and the stand-in tool appends what it got to
// <dir>/record.
class World {
 public:
  // mkdtemp fills in the X characters in place, hence the writable string. A constructor cannot
  // use the fatal assertions of the test library, so a failure aborts.
  World() {
    std::string tmpl = (fs::temp_directory_path() / "resolvconf-system.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    fs::create_directories(dir_ / "etc/skyfarrow");
    fs::create_directories(dir_ / "sbin");
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor. The bind
  // mounts existed only in the child's namespace, so the removal meets plain directories here.
  ~World() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The argument must be relative: joining an absolute path would discard dir_ and name a file of
  // the host.
  fs::path Path(const std::string& rel) const { return dir_ / rel; }

  // The script records each argument in its own brackets, then the canary variable, then its whole
  // standard input. For the arguments -a and tun0 the record starts with "args: [-a] [tun0]". It
  // appends, so a second start of the tool within one world would show up as a second block.
  void InstallTool(int exit_status) const {
    std::string rec = Path("record").string();
    // The shell form with the dash prints "unset" only when the variable is absent from the
    // environment. That tells an environment passed on by the program, which would print "leaked",
    // from a clean one.
    WriteFile(Path("sbin/resolvconf"),
              "#!/bin/sh\n"
              "{ printf 'args:'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done\n"
              "  printf '\\ncanary: %s\\ninput:\\n' \"${SF_CANARY-unset}\"; cat; } >> '" +
                  rec +
                  "'\n"
                  "echo stand-in output\n"
                  "exit " +
                  std::to_string(exit_status) + "\n");
    // A stream creates files without execute permission, and the program could not start the tool
    // without it.
    fs::permissions(Path("sbin/resolvconf"), fs::perms(0755));
  }

  // Runs the program in a child that first makes its own mount namespace.
  Result Run(const Args& args, bool mount_resolv, bool as_nobody, const Caller& caller = {}) const {
    // Everything that allocates memory is prepared before the fork. Switching to nobody is left to
    // setpriv, which runs after the mounts, since those still need root. as_nobody takes
    // precedence over nobody_in_group.
    std::vector<std::string> argv;
    if (as_nobody) {
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
              "--clear-groups"};
    } else if (caller.nobody_in_group) {
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
              "--groups=" + std::to_string(*caller.nobody_in_group)};
    }
    const gid_t nobody_group = kNobody;
    // Reading the present limit first keeps the hard value, so by default only the soft limit
    // becomes 0 and the program may raise it again without privilege. With hard_file_limit both
    // are 0, and raising them takes a privilege that root can lack in a container.
    struct rlimit no_files {};
    ::getrlimit(RLIMIT_FSIZE, &no_files);
    no_files.rlim_cur = 0;
    if (caller.hard_file_limit) no_files.rlim_max = 0;
    argv.push_back(kProgram);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // The pointers refer to the strings in argv, which must not change or grow from here until
    // execve. The list ends with a null pointer, as execve requires.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // These two variables are the program's whole environment. The canary is there to be dropped:
    // the tool must not see it.
    std::string canary = "SF_CANARY=leaked", path = "PATH=/usr/bin:/bin";
    char* envp[] = {canary.data(), path.data(), nullptr};

    std::string etc = Path("etc").string(), sbin = Path("sbin").string(), mounted = Path("mounted").string();
    // Opened by the parent, so the output lands in the scratch directory whatever the child mounts
    // or whichever user it becomes. The original descriptors close at execve, while the copies
    // made by dup2 stay open as standard output and standard error.
    int out = ::open(Path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = ::open(Path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Not through the launcher, on purpose: some cases give the program a careless caller's state
    // (a supplementary group, a zero file-size limit, umask 0), which the launcher never leaves.
    pid_t pid = ::fork();
    // The order of the mounts matters. Propagation is made private first, so that no later mount
    // reaches the host. /etc comes before /etc/resolv.conf, because the second mount point is
    // looked up inside the scratch /etc and must already exist there. Exit status 125 means that
    // the mounts failed, 124 the caller's state and 126 the execve, so a broken setup is not taken
    // for an answer of the program.
    if (pid == 0) {
      // Only system calls from here on: the child of a possibly threaded process.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(sbin.c_str(), "/usr/sbin", nullptr, MS_BIND, nullptr) != 0 ||
          (mount_resolv && ::mount(mounted.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)) {
        ::_exit(125);
      }
      // The user id stays 0 here, so the process keeps root's rights and only its groups and limit
      // differ. This comes after the mounts and just before the program starts.
      if (caller.careless_root &&
          (::setgroups(1, &nobody_group) != 0 || ::setgid(kNobody) != 0 || ::setrlimit(RLIMIT_FSIZE, &no_files) != 0)) {
        ::_exit(124);
      }
      // With a mask of 0 nothing is taken away from the mode a file is created with, so a file
      // created too openly would show.
      if (caller.careless_root) ::umask(0);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::execve(cargv[0], cargv.data(), envp);
      ::_exit(126);
    }
    ::close(out);
    ::close(err);
    Result r;
    int status = 0;
    // A signal to the test process can interrupt the wait, which is then repeated. The output
    // files are read only after the child has ended, so they are complete.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // An end by signal 9, for example, is reported as 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadFile(Path("stdout")).value_or("");
    r.err = ReadFile(Path("stderr")).value_or("");
    return r;
  }

 private:
  fs::path dir_;
};

// The search line shows whether the whole file is replaced: after a set it must be gone. kSaved
// differs from this text, so a test can tell which file was copied onto which.
const std::string kOrig = "search example.org\nnameserver 192.168.1.1\n";
const std::string kSaved = "nameserver 9.9.9.9\n";

// An unset resolv or backup means that the file does not exist at the start, and an unset want_
// field that it must not exist at the end. Rows name their fields, and C++ requires those names in
// the order of declaration.
struct Case {
  std::string name;
  Args args;
  Opt resolv, backup;
  bool mount_resolv = false;  // /etc/resolv.conf is a bind mount, as in containers
  bool backup_dir = true;
  bool as_nobody = false;
  std::optional<int> tool_exit;  // the stand-in is missing when unset
  int status = 0;
  std::string err;
  Opt want_resolv, want_backup, want_record;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {.name = "set file",
       .args = {"--mechanism", "/etc/resolv.conf", "set", "nameservers", "1.1.1.1", "2606:4700:4700::1111"},
       .resolv = kOrig,
       .want_resolv = "nameserver 1.1.1.1\nnameserver 2606:4700:4700::1111\n"},
      {.name = "set mounted file",
       .args = {"--mechanism", "/etc/resolv.conf", "set", "nameservers", "1.1.1.1", "2606:4700:4700::1111"},
       .resolv = kOrig,
       .mount_resolv = true,
       .want_resolv = "nameserver 1.1.1.1\nnameserver 2606:4700:4700::1111\n"},
      {.name = "set canonical texts",
       .args = {"set", "nameservers", "2001:0DB8:0:0:0:0:0:0001", "FE80::1%eth0", "::FFFF:10.0.0.1"},
       .resolv = kOrig,
       .want_resolv = "nameserver 2001:db8::1\nnameserver fe80::1%eth0\nnameserver ::ffff:10.0.0.1\n"},
      {.name = "set bad word",
       .args = {"set", "nameservers", "1.1.1.1", "dns.example"},
       .resolv = kOrig,
       .status = 1,
       .err = "ParseAddr(\"dns.example\"): unexpected character in IPv4 address\n",
       .want_resolv = kOrig},
      {.name = "set missing file",
       .args = {"set", "nameservers", "1.1.1.1"},
       .status = 1,
       .err = "open /etc/resolv.conf: No such file or directory\n"},
      {.name = "save", .args = {"save"}, .resolv = kOrig, .backup = kSaved, .want_resolv = kOrig, .want_backup = kOrig},
      {.name = "save mounted file",
       .args = {"save"},
       .resolv = kOrig,
       .mount_resolv = true,
       .want_resolv = kOrig,
       .want_backup = kOrig},
      {.name = "save missing file",
       .args = {"save"},
       .backup = kSaved,
       .status = 1,
       .err = "open /etc/resolv.conf: No such file or directory\n",
       .want_backup = kSaved},
      {.name = "save missing backup directory",
       .args = {"save"},
       .resolv = kOrig,
       .backup_dir = false,
       .status = 1,
       .err = "write /etc/skyfarrow/resolv.conf-orig: No such file or directory\n",
       .want_resolv = kOrig},
      {.name = "revert",
       .args = {"revert"},
       .resolv = "nameserver 1.1.1.1\n",
       .backup = kSaved,
       .want_resolv = kSaved,
       .want_backup = kSaved},
      {.name = "revert mounted file",
       .args = {"revert"},
       .resolv = "nameserver 1.1.1.1\n",
       .backup = kSaved,
       .mount_resolv = true,
       .want_resolv = kSaved,
       .want_backup = kSaved},
      {.name = "revert without backup",
       .args = {"revert"},
       .resolv = "nameserver 1.1.1.1\n",
       .status = 1,
       .err = "open /etc/skyfarrow/resolv.conf-orig: No such file or directory\n",
       .want_resolv = "nameserver 1.1.1.1\n"},
      {.name = "tool set",
       .args = {"--mechanism", "resolvconf", "--intf", "tun0", "set", "nameservers", "10.0.0.1", "FD00::1"},
       .resolv = kOrig,
       .tool_exit = 0,
       .want_resolv = kOrig,
       .want_record = "args: [-a] [tun0]\ncanary: unset\ninput:\nnameserver 10.0.0.1\nnameserver fd00::1\n"},
      {.name = "tool revert",
       .args = {"--mechanism", "resolvconf", "--intf", "tun0", "revert"},
       .backup = kSaved,
       .tool_exit = 0,
       .want_backup = kSaved,
       .want_record = "args: [-d] [tun0]\ncanary: unset\ninput:\n"},
      {.name = "tool fails",
       .args = {"--mechanism", "resolvconf", "--intf", "tun0", "set", "nameservers", "10.0.0.1"},
       .tool_exit = 3,
       .status = 1,
       .err = "stand-in output\n\nexit status 3\n",
       .want_record = "args: [-a] [tun0]\ncanary: unset\ninput:\nnameserver 10.0.0.1\n"},
      {.name = "tool missing",
       .args = {"--mechanism", "resolvconf", "--intf", "tun0", "revert"},
       .status = 1,
       .err = "\nstart /usr/sbin/resolvconf: No such file or directory\n"},
      {.name = "nobody help",
       .args = {"--help"},
       .as_nobody = true,
       .status = 3,
       .err = "caller is neither root nor a member of group skyfarrow\n"},
      {.name = "nobody revert",
       .args = {"revert"},
       .resolv = kOrig,
       .backup = kSaved,
       .as_nobody = true,
       .status = 3,
       .err = "caller is neither root nor a member of group skyfarrow\n",
       .want_resolv = kOrig,
       .want_backup = kSaved},
  };
  return cases;
}

TEST(ResolvconfProgram, ChangesOnlyWhatEachCommandOwns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount namespaces";
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Each case gets a world of its own, so no file or record carries over from the case before.
    World w;
    // This removes only an empty directory, so it has to happen before a backup is written.
    if (!c.backup_dir) fs::remove(w.Path("etc/skyfarrow"));
    if (c.tool_exit) w.InstallTool(*c.tool_exit);
    // The mounted variant keeps the file under the mount point apart, to show it stays untouched.
    const std::string underneath = "under the mount\n";
    // This is the file that the program sees as /etc/resolv.conf: the mounted one in the mounted
    // variant, otherwise the one in the scratch /etc.
    fs::path resolv = w.Path(c.mount_resolv ? "mounted" : "etc/resolv.conf");
    // The file is also needed as the mount point of the bind mount. Linux refuses to rename a file
    // over a mount point, so the program has to write into the mounted file itself. Reading both
    // files afterwards tells where the content went.
    if (c.mount_resolv) WriteFile(w.Path("etc/resolv.conf"), underneath);
    if (c.resolv) WriteFile(resolv, *c.resolv);
    if (c.backup) WriteFile(w.Path("etc/skyfarrow/resolv.conf-orig"), *c.backup);

    Result r = w.Run(c.args, c.mount_resolv, c.as_nobody);

    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // No row expects standard output: the one that asks for help is run as nobody and refused.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFile(resolv), c.want_resolv);
    if (c.mount_resolv) {
      EXPECT_EQ(ReadFile(w.Path("etc/resolv.conf")), underneath);
    }
    EXPECT_EQ(ReadFile(w.Path("etc/skyfarrow/resolv.conf-orig")), c.want_backup);
    EXPECT_EQ(ReadFile(w.Path("record")), c.want_record);
  }
}

TEST(ResolvconfProgram, HelpNeedsRootAndPrintsOnStandardOutput) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount namespaces";
  World w;
  // An empty command line counts as a request for help and succeeds.
  Result r = w.Run({}, false, false);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("skyfarrow-resolvconf is a CLI to update resolv.conf\n\nUsage:\n")) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(ResolvconfProgram, ReplacesTheFileAndKeepsItsMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount namespaces";
  World w;
  WriteFile(w.Path("etc/resolv.conf"), kOrig);
  // A mode other than the 0644 that a new file gets under the usual mask, so that a kept mode can
  // be told from a default one.
  fs::permissions(w.Path("etc/resolv.conf"), fs::perms(0640));
  struct stat before {};
  ASSERT_EQ(::stat(w.Path("etc/resolv.conf").c_str(), &before), 0);

  Result r = w.Run({"set", "nameservers", "1.1.1.1"}, false, false);

  ASSERT_EQ(r.status, 0) << r.err;
  struct stat after {};
  ASSERT_EQ(::stat(w.Path("etc/resolv.conf").c_str(), &after), 0);
  // The new file is written while the old one still exists, so the two cannot share an inode
  // number. An equal number would mean that the old file was overwritten in place.
  EXPECT_NE(after.st_ino, before.st_ino) << "expected a new file renamed into place";
  // The mask cuts off the file type bits that st_mode also holds.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(w.Path("etc"))) entries.push_back(e.path().filename());
  // Directory iteration has no defined order. The exact list also shows that no temporary file was
  // left next to the target.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"resolv.conf", "skyfarrow"}));
}

// Only root and members of the daemon's group get past the door; a member then needs the program
// to make it root (the installed program can, the test's copy cannot).
TEST(ResolvconfProgram, AdmitsRootAndTheGroupOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount namespaces";
  World w;
  // The program looks its group up in the scratch /etc, so this gives the group the id 4242 for
  // this test. The nsswitch.conf line limits the lookup to that file, whatever services the host
  // has configured.
  WriteFile(w.Path("etc/group"), "root:x:0:\nskyfarrow:x:4242:\n");
  WriteFile(w.Path("etc/nsswitch.conf"), "group: files\n");
  struct Case {
    const char* name;
    Caller caller;
    std::string err;
  };
  // Both callers end with status 3, so the message tells them apart: 4242 passes the group check
  // and fails at the change to root, while 4243 is stopped at the check.
  const Case cases[] = {
      {"member of the group", {.nobody_in_group = 4242}, "setuid: Operation not permitted\n"},
      {"member of another group",
       {.nobody_in_group = 4243},
       "caller is neither root nor a member of group skyfarrow\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // as_nobody has to be false, because it would win over the caller's group and clear the
    // supplementary groups.
    Result r = w.Run({"--help"}, false, false, c.caller);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// Nothing of the caller's groups, mask or file-size limit reaches the files that the program or
// the resolvconf tool write.
TEST(ResolvconfProgram, RunsWithItsOwnGroupMaskAndLimits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount namespaces";
  World w;
  WriteFile(w.Path("etc/resolv.conf"), kOrig);
  fs::permissions(w.Path("etc/resolv.conf"), fs::perms(0644));
  // The soft limit is 0 at the start, so even the first byte of the backup could not be written
  // unless the program raised it.
  Result r = w.Run({"save"}, false, false, {.careless_root = true});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(w.Path("etc/skyfarrow/resolv.conf-orig")), kOrig);
  struct stat st {};
  ASSERT_EQ(::stat(w.Path("etc/skyfarrow/resolv.conf-orig").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  // The process starts with the group 65534, which would normally become the group of a new file
  // if the program did not make root its group first.
  EXPECT_EQ(st.st_gid, 0u);
  // The backup is the sole entry, so its temporary file is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(w.Path("etc/skyfarrow")), {}), 1);

  // The tool reports the mask and groups it was started with.
  const std::string rec = w.Path("record").string();
  WriteFile(w.Path("sbin/resolvconf"), "#!/bin/sh\n{ umask; id -G; } > '" + rec + "'\n");
  fs::permissions(w.Path("sbin/resolvconf"), fs::perms(0755));
  r = w.Run({"--mechanism", "resolvconf", "--intf", "tun0", "revert"}, false, false, {.careless_root = true});
  ASSERT_EQ(r.status, 0) << r.err;
  // The mask went from 0 to 022, and the group 65534 is gone both as primary and as supplementary
  // group. A single 0 remains.
  EXPECT_EQ(ReadFile(rec), "0022\n0\n");

  // A hard limit that the host does not let root raise makes the write fail, and nothing half
  // written stays behind.
  fs::remove(w.Path("etc/skyfarrow/resolv.conf-orig"));
  // The earlier backup was removed, so one found now comes from this run.
  r = w.Run({"save"}, false, false, {.careless_root = true, .hard_file_limit = true});
  // Both outcomes are right, depending on whether root may raise a hard limit on this host. If it
  // may, the backup must be complete.
  if (r.status == 0) {
    EXPECT_EQ(ReadFile(w.Path("etc/skyfarrow/resolv.conf-orig")), kOrig);
  } else {
    // Status 1 shows an ordinary failure; an end by the file-size signal would give 128 or more.
    // The message itself is not compared: standard error is a regular file here, so the limit of 0
    // applies to it too.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(fs::is_empty(w.Path("etc/skyfarrow")));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(w.Path("etc")), {}), 2);  // resolv.conf, skyfarrow
}

}  // namespace
