#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/file.h"

extern char** environ;

namespace base {
namespace {

// The steps of the child before exec, named in the error a failed one reports.
enum class Step : int {
  kExec,
  kDup,
  kDevNull,
  kClose,
  kDeathSignal,
  kProcessGroup,
  kNetworkNamespace,
  kUnshare,
  kMount,
  kDir,
  kGroups,
  kGid,
  kUid
};

const char* StepName(Step step) {
  switch (step) {
    case Step::kExec: return "";
    case Step::kDup: return "dup";
    case Step::kDevNull: return "open /dev/null";
    case Step::kClose: return "close descriptors";
    case Step::kDeathSignal: return "parent-death signal";
    case Step::kProcessGroup: return "setpgid";
    case Step::kNetworkNamespace: return "setns";
    case Step::kUnshare: return "unshare";
    case Step::kMount: return "mount";
    case Step::kDir: return "chdir";
    case Step::kGroups: return "setgroups";
    case Step::kGid: return "setgid";
    case Step::kUid: return "setuid";
  }
  return "";
}

struct ChildReport {
  int step;
  int err;
};

// Everything the child needs, built before the fork: the child itself allocates nothing and
// calls the kernel directly, so neither a lock another thread held at the fork nor a sanitizer's
// interceptor can stop it.
struct Plan {
  std::string path;
  std::vector<std::string> argv_strings;
  std::vector<char*> argv;
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char** env = nullptr;
  // Parent descriptor -> child number; highs is scratch room the child writes its copies into.
  std::vector<ChildFd> map;
  std::vector<int> highs;
  int max_target = 2;
  bool std_mapped[3] = {false, false, false};
  bool stderr_to_stdout = false;
  int death_signal = 0;
  pid_t parent = 0;
  bool own_group = false;
  int network_namespace = -1;
  bool new_mount_namespace = false;
  std::vector<BindMount> bind_mounts;
  std::string dir;
  std::optional<gid_t> gid;
  std::optional<uid_t> uid;
  int report_fd = -1;
};

// The kernel's own sigaction layout (x86-64 and the other 64-bit targets with SA_RESTORER).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

[[noreturn]] void Report(int fd, Step step) {
  ChildReport r{static_cast<int>(step), errno};
  // The parent reads the report whole or sees the pipe close: a short write is not possible for
  // eight bytes on a pipe.
  ::syscall(SYS_write, fd, &r, sizeof r);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

[[noreturn]] void ChildMain(Plan& plan) {
  // Every signal is blocked here (the parent blocked them for the fork), so no handler of the
  // parent runs in the child before its disposition is back to the default.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction sa{};
    sa.handler = SIG_DFL;
    ::syscall(SYS_rt_sigaction, sig, &sa, nullptr, sizeof(unsigned long));
  }
  int report = static_cast<int>(::syscall(SYS_fcntl, plan.report_fd, F_DUPFD_CLOEXEC, plan.max_target + 1));
  if (report < 0) report = plan.report_fd;

  if (plan.death_signal != 0) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, plan.death_signal, 0, 0, 0) != 0) Report(report, Step::kDeathSignal);
    // The parent may have ended before the signal was armed.
    if (::syscall(SYS_getppid) != plan.parent) ::syscall(SYS_exit_group, 127);
  }
  if (plan.own_group && ::syscall(SYS_setpgid, 0, 0) != 0) Report(report, Step::kProcessGroup);

  // Before the descriptors are moved: one of them may take the namespace's number.
  if (plan.network_namespace >= 0 && ::syscall(SYS_setns, plan.network_namespace, CLONE_NEWNET) != 0) {
    Report(report, Step::kNetworkNamespace);
  }
  // Copies above every target first, so that moving one descriptor into place never overwrites
  // another that is still to be moved.
  for (std::size_t i = 0; i < plan.map.size(); ++i) {
    plan.highs[i] = static_cast<int>(::syscall(SYS_fcntl, plan.map[i].fd, F_DUPFD_CLOEXEC, plan.max_target + 1));
    if (plan.highs[i] < 0) Report(report, Step::kDup);
  }
  for (std::size_t i = 0; i < plan.map.size(); ++i) {
    if (::syscall(SYS_dup3, plan.highs[i], plan.map[i].child_fd, 0) < 0) Report(report, Step::kDup);
  }
  for (int fd = 0; fd <= 2; ++fd) {
    if (plan.std_mapped[fd]) continue;
    if (fd == 2 && plan.stderr_to_stdout) {
      if (::syscall(SYS_dup3, 1, 2, 0) < 0) Report(report, Step::kDup);
      continue;
    }
    int null = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR, 0));
    if (null < 0) Report(report, Step::kDevNull);
    if (null != fd) {
      if (::syscall(SYS_dup3, null, fd, 0) < 0) Report(report, Step::kDup);
      // A number of its own above the targets: closed below with the rest.
    }
  }
  // Every number up to the highest target that is no target, then everything above but the
  // report pipe.
  for (int fd = 3; fd <= plan.max_target; ++fd) {
    bool target = false;
    for (const auto& m : plan.map) target = target || m.child_fd == fd;
    if (!target) ::syscall(SYS_close, fd);
  }
  if (report > plan.max_target + 1 && ::syscall(SYS_close_range, plan.max_target + 1, report - 1, 0) != 0) {
    Report(report, Step::kClose);
  }
  if (::syscall(SYS_close_range, report + 1, ~0U, 0) != 0) Report(report, Step::kClose);

  if (plan.new_mount_namespace) {
    if (::syscall(SYS_unshare, CLONE_NEWNS) != 0) Report(report, Step::kUnshare);
    // Private before anything is mounted: on a host whose mounts propagate (systemd's) a bind
    // mount would otherwise show in the caller's namespace too.
    if (::syscall(SYS_mount, "none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Report(report, Step::kMount);
    for (const auto& b : plan.bind_mounts) {
      if (::syscall(SYS_mount, b.source.c_str(), b.target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        Report(report, Step::kMount);
      }
    }
  }
  if (!plan.dir.empty() && ::syscall(SYS_chdir, plan.dir.c_str()) != 0) Report(report, Step::kDir);
  if (plan.gid) {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) Report(report, Step::kGroups);
    if (::syscall(SYS_setresgid, *plan.gid, *plan.gid, *plan.gid) != 0) Report(report, Step::kGid);
  }
  if (plan.uid && ::syscall(SYS_setresuid, *plan.uid, *plan.uid, *plan.uid) != 0) Report(report, Step::kUid);

  unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::syscall(SYS_execve, plan.path.c_str(), plan.argv.data(), plan.env);
  Report(report, Step::kExec);
}

struct Forked {
  pid_t pid = -1;
  UniqueFd pidfd;
  Error error;
  int err = 0;
};

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

Forked ForkExec(Plan& plan, const std::string& program) {
  Forked out;
  auto fail = [&](int err, std::string_view step) {
    out.err = err;
    out.error =
        ErrnoError(err, step.empty() ? "fork/exec " + program : "fork/exec " + program + ": " + std::string(step));
  };
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    out.err = errno;
    out.error = ErrnoError(errno, "pipe");
    return out;
  }
  UniqueFd report_r(report[0]), report_w(report[1]);
  plan.report_fd = report_w.Get();
  plan.parent = ::getpid();

  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::_Fork();
  if (pid == 0) ChildMain(plan);
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    fail(fork_errno, "");
    return out;
  }
  // Nobody else reaps this child, so the number is still its own for pidfd_open.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  int pidfd_errno = errno;
  if (plan.own_group) ::setpgid(pid, pid);  // also in the parent: a signal to the group may come before the child runs
  report_w.Reset();

  ChildReport r{};
  ssize_t n;
  while ((n = ::read(report_r.Get(), &r, sizeof r)) < 0 && errno == EINTR) {}
  if (n == static_cast<ssize_t>(sizeof r) || !pidfd) {
    if (!pidfd) ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!pidfd) {
      out.err = pidfd_errno;
      out.error = ErrnoError(pidfd_errno, "pidfd_open");
    } else {
      fail(r.err, StepName(static_cast<Step>(r.step)));
    }
    return out;
  }
  out.pid = pid;
  out.pidfd = std::move(pidfd);
  return out;
}

// The thread that forks children with a parent-death signal: the kernel sends that signal when
// the forking thread ends, not the process, so it must be a thread that lives as long as the
// process does (a worker that ends when idle would take its children with it).
class Forker {
 public:
  static Forker& Get() {
    static Forker forker;
    return forker;
  }

  // Runs job on the forking thread and waits for it. In a child forked from this process (where
  // the thread does not exist) the caller runs the job itself.
  void Run(const std::function<void()>& job) {
    if (owner_.load() != ::getpid()) {
      job();
      return;
    }
    Request req{&job};
    std::unique_lock lk(mu_);
    queue_.push_back(&req);
    cv_.notify_all();
    cv_.wait(lk, [&] { return req.done; });
  }

  ~Forker() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Request {
    const std::function<void()>* job;
    bool done = false;
  };

  Forker() : owner_(::getpid()), thread_([this] { Loop(); }) {
    ::pthread_setname_np(thread_.native_handle(), "sf-forker");
  }

  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Request* req = queue_.front();
      queue_.pop_front();
      lk.unlock();
      (*req->job)();
      lk.lock();
      req->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request*> queue_;
  bool stop_ = false;
  std::atomic<pid_t> owner_;
  std::thread thread_;
};

// Whether path names the same file (or namespace) as fd.
bool SameFile(int fd, const char* path) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string SearchPath(const std::string& name) {
  const char* env_path = std::getenv("PATH");
  std::string_view path =
      env_path && *env_path ? env_path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  while (true) {
    auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    path.remove_prefix(colon + 1);
  }
}

Result<std::pair<UniqueFd, UniqueFd>> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError(errno, "pipe"));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

ExitStatus FromSiginfo(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {.code = info.si_status};
  return {.signal = info.si_status};
}

}  // namespace

Error ExitStatus::AsError() const {
  if (signal != 0) return Errorf("signal: {}", ::strsignal(signal));
  if (code != 0) return Errorf("exit status {}", code);
  return {};
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      own_group_(other.own_group_),
      reaped_(other.reaped_),
      cpu_time_(other.cpu_time_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child dropped(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    own_group_ = other.own_group_;
    reaped_ = other.reaped_;
    cpu_time_ = other.cpu_time_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() {
  if (pid_ <= 0 || reaped_) return;
  IgnoreError(Signal(SIGKILL), "the child may have ended on its own");
  IgnoreError(Wait(), "nothing is left to report to");
}

Result<void> Child::Signal(int sig) const {
  if (!pidfd_) return Fail(NewError("signal: process not started"));
  if (::syscall(SYS_pidfd_send_signal, pidfd_.Get(), sig, nullptr, 0) != 0) return Fail(ErrnoError(errno, "signal"));
  return {};
}

Result<void> Child::SignalGroup(int sig) const {
  if (!own_group_) return Signal(sig);
  // The group keeps the child's number while the child is not reaped, so it cannot be another's.
  if (reaped_) return Fail(ErrnoError(ESRCH, "signal"));
  if (::kill(-pid_, sig) != 0) return Fail(ErrnoError(errno, "signal"));
  return {};
}

Result<std::optional<ExitStatus>> Child::Reap(bool block) {
  if (!pidfd_ || reaped_) return Fail(NewError("wait: process already waited for"));
  siginfo_t info{};
  rusage usage{};
  int flags = WEXITED | (block ? 0 : WNOHANG);
  // The system call itself: glibc's waitid has no room for the resource usage.
  while (::syscall(SYS_waitid, P_PIDFD, pidfd_.Get(), &info, flags, &usage) != 0) {
    if (errno != EINTR) return Fail(ErrnoError(errno, "wait"));
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  reaped_ = true;
  auto micros = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  cpu_time_ = micros(usage.ru_utime) + micros(usage.ru_stime);
  return std::optional<ExitStatus>(FromSiginfo(info));
}

Result<ExitStatus> Child::Wait() {
  auto r = Reap(true);
  if (!r) return Fail(r.error());
  return **r;
}

Result<void> Child::WaitExited() {
  if (!pidfd_ || reaped_) return Fail(NewError("wait: process already waited for"));
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.Get()), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return Fail(ErrnoError(errno, "wait"));
  }
  return {};
}

Result<std::optional<ExitStatus>> Child::WaitFor(std::chrono::milliseconds timeout) {
  if (!pidfd_ || reaped_) return Fail(NewError("wait: process already waited for"));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd_.Get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (n < 0 && errno != EINTR) return Fail(ErrnoError(errno, "wait"));
    if (n > 0) return Reap(true);
    if (n == 0) return Reap(false);
  }
}

Result<ExitStatus> Child::Stop(int sig, std::chrono::milliseconds grace) {
  if (reaped_) return Fail(NewError("wait: process already waited for"));
  IgnoreError(SignalGroup(sig), "the child may have ended on its own");
  auto ended = WaitFor(grace);
  if (!ended) return Fail(ended.error());
  if (*ended) return **ended;
  IgnoreError(SignalGroup(SIGKILL), "the child may have ended on its own");
  return Wait();
}

Result<Child> Launch(const std::string& program, LaunchOptions options) {
  Plan plan;
  plan.path = program;
  if (options.search_path && program.find('/') == std::string::npos) {
    plan.path = SearchPath(program);
    if (plan.path.empty()) return Fail(ErrnoError(ENOENT, "fork/exec " + program));
  }
  plan.argv_strings.reserve(options.args.size() + 1);
  plan.argv_strings.push_back(program);
  for (auto& a : options.args) plan.argv_strings.push_back(std::move(a));
  plan.argv = Pointers(plan.argv_strings);
  if (options.env) {
    plan.env_strings = std::move(*options.env);
    plan.envp = Pointers(plan.env_strings);
    plan.env = plan.envp.data();
  } else {
    plan.env = environ;
  }

  Child child;
  UniqueFd child_ends[3];
  bool want_pipe[3] = {options.stdin_pipe, options.stdout_pipe, options.stderr_pipe};
  for (const auto& f : options.fds) {
    if (f.fd < 0 || f.child_fd < 0) return Fail(ErrnoError(EBADF, "fork/exec " + program + ": dup"));
    if (f.child_fd <= 2) want_pipe[f.child_fd] = false;
  }
  if (options.stderr_to_stdout) want_pipe[2] = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (!want_pipe[fd]) continue;
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    UniqueFd& mine = fd == 0 ? child.stdin_ : fd == 1 ? child.stdout_ : child.stderr_;
    if (fd == 0) {
      mine = std::move(p->second);
      child_ends[fd] = std::move(p->first);
    } else {
      mine = std::move(p->first);
      child_ends[fd] = std::move(p->second);
    }
    options.fds.push_back({child_ends[fd].Get(), fd});
  }
  // Later entries for the same number win.
  for (auto it = options.fds.rbegin(); it != options.fds.rend(); ++it) {
    bool seen =
        std::any_of(plan.map.begin(), plan.map.end(), [&](const ChildFd& m) { return m.child_fd == it->child_fd; });
    if (!seen) plan.map.push_back(*it);
  }
  for (const auto& m : plan.map) {
    plan.max_target = std::max(plan.max_target, m.child_fd);
    if (m.child_fd <= 2) plan.std_mapped[m.child_fd] = true;
  }
  plan.highs.resize(plan.map.size());
  plan.stderr_to_stdout = options.stderr_to_stdout;
  plan.death_signal = options.death_signal;
  plan.own_group = options.own_process_group;
  // Opened before the fork, like everything else the child uses.
  UniqueFd network_namespace;
  if (!options.network_namespace.empty()) {
    network_namespace = UniqueFd(::open(options.network_namespace.c_str(), O_RDONLY | O_CLOEXEC));
    if (!network_namespace) {
      return Fail(ErrnoError(errno, "fork/exec " + program + ": open " + options.network_namespace));
    }
    plan.network_namespace = network_namespace.Get();
  } else if (options.death_signal != 0) {
    // The forking thread may sit in another network namespace than the caller's thread (tests
    // run callers in namespaces of their own): the child joins the caller's, as it would if the
    // caller forked. When that cannot be opened, it starts where the forking thread is.
    network_namespace = UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    plan.network_namespace = network_namespace.Get();
  }
  if (options.mount_namespace) {
    plan.new_mount_namespace = true;
    plan.bind_mounts = std::move(options.mount_namespace->bind_mounts);
  }
  plan.dir = options.dir;
  plan.gid = options.gid;
  plan.uid = options.uid;

  Forked forked;
  if (options.death_signal != 0) {
    Forker::Get().Run([&] {
      // Joining needs privilege even when it changes nothing, so only another namespace is
      // joined.
      if (options.network_namespace.empty() && plan.network_namespace >= 0 &&
          SameFile(plan.network_namespace, "/proc/thread-self/ns/net")) {
        plan.network_namespace = -1;
      }
      forked = ForkExec(plan, program);
    });
  } else {
    forked = ForkExec(plan, program);
  }
  if (forked.pid < 0) return Fail(forked.error);
  child.pid_ = forked.pid;
  child.pidfd_ = std::move(forked.pidfd);
  child.own_group_ = options.own_process_group;
  return child;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& entries) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    bool replaced = std::any_of(entries.begin(), entries.end(),
                                [&](const std::string& set) { return name_of(set) == name_of(*e); });
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), entries.begin(), entries.end());
  return env;
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string_view>& keep) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    bool wanted = name == "PATH" || name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_") ||
                  std::find(keep.begin(), keep.end(), name) != keep.end();
    if (wanted) env.emplace_back(entry);
  }
  return env;
}

ProcessRun RunProcess(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                      const ProcessOptions& options) {
  ProcessRun run;
  if (ctx.Done()) {
    run.start_error = Wrap(ctx.Err(), "fork/exec " + program);
    return run;
  }
  // The end of ctx wakes the wait below. The callback may still run while RunProcess returns, so
  // it holds the descriptor it writes to.
  auto wake = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!*wake) {
    run.start_error = ErrnoError(errno, "fork/exec " + program + ": eventfd");
    return run;
  }
  LaunchOptions launch{.args = args,
                       .search_path = options.search_path,
                       .stdout_pipe = true,
                       .stderr_to_stdout = true,
                       .own_process_group = true};
  if (options.env) launch.env = *options.env;
  if (options.stdin_fd >= 0) launch.fds.push_back({options.stdin_fd, STDIN_FILENO});
  auto child = Launch(program, std::move(launch));
  if (!child) {
    run.start_error = child.error();
    run.spawn_errno = ErrnoOf(child.error());
    return run;
  }
  const uint64_t wake_id = ctx.OnDone([wake] {
    const uint64_t one = 1;
    (void)!::write(wake->Get(), &one, sizeof(one));
  });

  const int out = child->Stdout().Get();
  bool open = ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK) == 0;
  // Reads what the pipe holds now; a read error (not expected on a pipe) ends the reading, and the
  // exit status still decides.
  auto drain = [&] {
    char buf[16 * 1024];
    while (open) {
      ssize_t n = ::read(out, buf, sizeof(buf));
      if (n > 0) {
        run.output.append(buf, std::min(static_cast<size_t>(n), kMaxProcessOutput - run.output.size()));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;
      } else if (errno == EAGAIN) {
        return;
      }
    }
  };
  bool exited = false;
  Error failed;
  while (!exited && !failed) {
    pollfd fds[3] = {{child->PidFd(), POLLIN, 0}, {wake->Get(), POLLIN, 0}, {open ? out : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno != EINTR) failed = ErrnoError(errno, "wait: poll");
      continue;
    }
    if (fds[2].revents != 0) drain();
    if (fds[0].revents != 0) exited = true;
    else if (fds[1].revents != 0) failed = Wrap(ctx.Err(), program + " killed with its process group");
  }
  ctx.RemoveOnDone(wake_id);
  if (exited) {
    drain();
  } else {
    // The group keeps the child's number until the child is reaped below, so the signal cannot
    // reach anyone else.
    IgnoreError(child->SignalGroup(SIGKILL), "the program may have ended on its own");
  }
  auto status = child->Wait();
  if (failed) {
    run.exit_error = failed;
  } else if (!status) {
    run.exit_error = status.error();
  } else {
    run.exit_error = status->AsError();
  }
  return run;
}

}  // namespace base
