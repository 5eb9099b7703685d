// Starting programs as child processes: the one launcher every program start goes through, and
// RunProcess on top of it for programs that run to their end, or until their caller's context
// ends.
//
// Launch gives every child the same clean start, whatever the starting thread had:
// - every signal disposition is back to its default and no signal is blocked (the daemon blocks
//   SIGINT and SIGTERM in its threads and ignores SIGPIPE; a child must not inherit either);
// - every descriptor is closed except standard input, output and error and those handed in by
//   LaunchOptions::fds, each at the number the caller chose; unset standard streams read and
//   write /dev/null;
// - on request: a parent-death signal, a process group of its own, another network namespace, a
//   mount namespace of its own with bind mounts in it, a working folder, another user and group, pipes to its standard
//   streams.
// The fork itself runs no at-fork handlers and the child makes only async-signal-safe calls
// before exec, so launching from a threaded process is safe. A failure before the program runs
// (exec, dup2, setuid...) is reported by Launch, not as an exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace base {

// How a child ended: an exit code or the signal that killed it.
struct ExitStatus {
  int code = 0;
  int signal = 0;  // nonzero when killed by a signal

  bool Success() const { return signal == 0 && code == 0; }
  // Nothing on success, else "exit status N" or "signal: <description>" (strsignal's text).
  Error AsError() const;
  bool operator==(const ExitStatus&) const = default;
};

// A folder (or file) of the caller's mounted at target in the child's mount namespace.
struct BindMount {
  std::string source;
  std::string target;
};

// The child's own mount namespace (creating one needs CAP_SYS_ADMIN). Every mount in it is made
// private first, so that nothing mounted in it reaches the caller's namespace and nothing the
// caller mounts later reaches the child; then the bind mounts are made, in order.
struct MountNamespace {
  std::vector<BindMount> bind_mounts;
};

// A descriptor of the parent handed to the child under the number child_fd.
struct ChildFd {
  int fd;
  int child_fd;
};

struct LaunchOptions {
  // The arguments after the program's name.
  std::vector<std::string> args;
  // The child's whole environment ("NAME=value" entries); the caller's own when unset.
  std::optional<std::vector<std::string>> env;
  // Looks a program name without a slash up in PATH (the caller's, or the usual folders).
  bool search_path = false;
  // Descriptors kept in the child. Numbers 0, 1 and 2 listed here win over the pipes below.
  std::vector<ChildFd> fds;
  // Pipes to the child's standard streams; the parent's ends are in Child.
  bool stdin_pipe = false;
  bool stdout_pipe = false;
  bool stderr_pipe = false;
  // Standard error goes where standard output goes (its pipe, or fds' number 1).
  bool stderr_to_stdout = false;
  // Sent to the child when this process ends (0: none). The kernel ties the signal to the thread
  // that forked, so such children are forked by one thread that lives as long as the process;
  // the child still starts in the calling thread's network namespace.
  int death_signal = 0;
  // The child leads a process group of its own, so that a signal to the group reaches what it
  // starts and a terminal's CTRL-c does not reach it.
  bool own_process_group = false;
  // Runs the child in this network namespace (a path such as /run/netns/NAME; needs
  // CAP_SYS_ADMIN); the caller's when empty.
  std::string network_namespace;
  // Runs the child in a mount namespace of its own; the working folder and the user change
  // come after its mounts.
  std::optional<MountNamespace> mount_namespace;
  // Working folder; the caller's when empty.
  std::string dir;
  // Drops to this group (with no supplementary groups) and user before exec.
  std::optional<gid_t> gid;
  std::optional<uid_t> uid;
};

// A started child, owning a process descriptor: signals and waits reach this child only, even
// after its number is reused. Signal may be called from another thread while one thread waits.
// Dropping a child that was never reaped kills it with SIGKILL and reaps it, so no process and
// no zombie outlive the handle by accident.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  bool Valid() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  int PidFd() const { return pidfd_.Get(); }

  // The parent's ends of the pipes asked for (invalid otherwise); the caller may move them out.
  UniqueFd& Stdin() { return stdin_; }
  UniqueFd& Stdout() { return stdout_; }
  UniqueFd& Stderr() { return stderr_; }

  // Sends sig to the child ("signal: <reason>"; ESRCH once it has been reaped).
  Result<void> Signal(int sig) const;
  // Sends sig to the child's process group (only for own_process_group children).
  Result<void> SignalGroup(int sig) const;

  // Waits for the child to end and reaps it ("wait: <reason>").
  Result<ExitStatus> Wait();
  // Waits at most timeout: nothing when the child still runs then.
  Result<std::optional<ExitStatus>> WaitFor(std::chrono::milliseconds timeout);
  // Waits for the child to end without reaping it, so that its descriptor and number stay its
  // own while another thread may still signal it; Wait then reaps at once.
  Result<void> WaitExited();
  // The ordered stop: sends sig (SIGINT, SIGTERM...), waits up to grace, then SIGKILL and waits.
  // To the group as well when own_process_group was asked.
  Result<ExitStatus> Stop(int sig, std::chrono::milliseconds grace);

  bool Reaped() const { return reaped_; }
  // The user and system time the reaped child used (with its own waited-for children).
  std::chrono::microseconds CpuTime() const { return cpu_time_; }

 private:
  friend Result<Child> Launch(const std::string& program, LaunchOptions options);
  Result<std::optional<ExitStatus>> Reap(bool block);

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  bool own_group_ = false;
  bool reaped_ = false;
  std::chrono::microseconds cpu_time_{0};
  UniqueFd stdin_, stdout_, stderr_;
};

// This process's environment with entries ("NAME=value") set: each replaces the entry of the
// same name or comes after the others; for LaunchOptions::env.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& entries);

// The environment of a program the daemon starts: this process's PATH and locale (LANG,
// LANGUAGE, LC_ALL, LC_*), and of its other variables only those named in keep that are set.
// Nothing else (a service manager's or an administrator's variables, credentials, a debugger's
// settings) reaches the child; keep names what the program is documented to read.
std::vector<std::string> ChildEnvironment(const std::vector<std::string_view>& keep = {});

// The error of a launch that never ran the program: "fork/exec <program>: <reason>" (or
// "fork/exec <program>: <step>: <reason>" for a step before exec), with errno.
Result<Child> Launch(const std::string& program, LaunchOptions options = {});

struct ProcessOptions {
  // The child's standard input; /dev/null when negative.
  int stdin_fd = -1;
  // The child's whole environment ("NAME=value" entries); the caller's own when null.
  const std::vector<std::string>* env = nullptr;
  // Looks a program name without a slash up in PATH.
  bool search_path = false;
};

struct ProcessRun {
  // Set when the program never ran: "pipe: <reason>" or "fork/exec <program>: <reason>", with
  // errno, or the context's error when it had ended before the start.
  Error start_error;
  // The spawn's own errno when that step failed (the program is missing, not executable...).
  int spawn_errno = 0;
  // Standard output and standard error together, at most kMaxProcessOutput bytes of it.
  std::string output;
  // When it ran: nothing for exit status 0, else "exit status N", "signal: <name>", a failed
  // wait ("wait: <reason>"), or, when the context ended first, "<program> killed: <the
  // context's error>" (ErrDeadlineExceeded or ErrCanceled stays findable).
  Error exit_error;
};

// What RunProcess keeps of a program's output; the rest is read and dropped, so that a program
// that writes without end neither blocks nor fills the caller's memory.
inline constexpr size_t kMaxProcessOutput = 1 << 20;

// Starts program (a path, not looked up in PATH unless asked) with args in a process group of its
// own and waits for it to end, reading its output as it comes so that the child never blocks on
// a full pipe. When ctx ends first, the whole group is killed with SIGKILL (what the program
// started included) and reaped. Once the program itself has ended, RunProcess returns with what
// it had written: whatever it left running in the background may keep the pipe open, and is
// neither waited for nor killed.
ProcessRun RunProcess(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                      const ProcessOptions& options = {});

}  // namespace base
