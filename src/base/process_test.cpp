/*
 * Runs real programs such as /bin/sh, cat and grep through RunProcess and Launch, and compares
 * their output, exit status and error texts with exact expected values. Many tests have the child
 * report on itself from /proc or through a pipe, so what is checked is the state after exec.
 * Tables of cases share one loop body, and the case name is printed on failure. Where a test
 * changes state of the whole process (environment, signal dispositions, subreaper), a ScopeGuard
 * puts it back even when an ASSERT returns early. Timing rests on pipes, FIFOs and process
 * descriptors rather than sleeps, so load on the machine should not change a result.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/scope_guard.h"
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
  // An empty expected string stands for "no error" as well as "no output". In the "stdin is empty"
  // case cat ends at once because an unset stdin_fd gives the child /dev/null; with an inherited
  // terminal it would hang.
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
    auto run = RunProcess(Background(), c.program, c.args);
    EXPECT_EQ(run.output, c.output) << c.name;
    // Text() is asked for only when the error is set; an unset one becomes "" to match the table.
    EXPECT_EQ(run.start_error ? run.start_error.Text() : "", c.start_error) << c.name;
    EXPECT_EQ(run.exit_error ? run.exit_error.Text() : "", c.exit_error) << c.name;
  }
  // The raw errno is kept beside the text, so a caller can tell a missing program from other
  // failures without parsing start_error.
  EXPECT_EQ(RunProcess(Background(), "/nonexistent/tool", {}).spawn_errno, ENOENT);
}

TEST(RunProcess, GivenInputAndEnvironment) {
  UniqueFd in(::memfd_create("process-test", MFD_CLOEXEC));
  ASSERT_TRUE(in);
  ASSERT_TRUE(WriteAll(in.Get(), "line\n"));
  // The child shares this descriptor's file offset, which stands at 5 after the write. Without the
  // rewind its read would meet end of file and $l would be empty.
  ASSERT_EQ(::lseek(in.Get(), 0, SEEK_SET), 0);
  const std::vector<std::string> env = {"ONLY=this"};
  // ${HOME:-nohome} shows that env replaces the caller's environment instead of adding to it: ONLY
  // arrives, while HOME falls back to its default.
  auto run = RunProcess(Background(), "/bin/sh", {"-c", "read l; echo \"$l $ONLY ${HOME:-nohome}\""},
                        {.stdin_fd = in.Get(), .env = &env});
  EXPECT_FALSE(run.start_error);
  EXPECT_FALSE(run.exit_error);
  EXPECT_EQ(run.output, "line this nohome\n");
}

// Waits, with a generous bound, until the process has ended; true when it has (or was gone
// already). It need not be our child: a pidfd becomes readable when any process ends.
bool Ends(pid_t pid) {
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // ESRCH means the number no longer names a process, which counts as ended; another failure to
  // open the descriptor counts as not ended.
  if (!fd) return errno == ESRCH;
  pollfd p{fd.Get(), POLLIN, 0};
  // poll returns 1 once the process has ended, 0 when the 30 seconds run out and -1 on error, so
  // only the first gives true.
  return ::poll(&p, 1, 30'000) == 1;
}

// The program leaves a child of its own and never ends; the end of the context kills both, and
// the error says why.
TEST(RunProcess, EndOfContextKillsTheProgramWithWhatItStarted) {
  // mkdtemp writes the chosen name over the Xs, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/process-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ScopeGuard cleanup([&] { std::filesystem::remove_all(dir); });
  const std::string fifo = dir + "/started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto [ctx, cancel] = WithCancel(Background());
  // Written by the runner thread and read here only after join, which is what orders the two
  // accesses.
  ProcessRun run;
  std::thread runner([&, c = ctx] {
    // $! is the number of the background sleep. The shell then waits for it, so neither ends
    // unless killed, and reading the number from the FIFO proves that both are running when cancel
    // is called.
    run = RunProcess(c, "/bin/sh", {"-c", "sleep 1000 & echo $! > " + fifo + "; wait"});
  });
  // Opening the FIFO waits for the program to open its end: by then its child runs.
  pid_t left = 0;
  std::ifstream(fifo) >> left;
  cancel();
  runner.join();
  // Checked only after the join: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable would terminate the whole test program.
  ASSERT_GT(left, 0);
  EXPECT_FALSE(run.start_error);
  EXPECT_TRUE(Is(run.exit_error, ErrCanceled));
  EXPECT_EQ(run.exit_error.Text(), "/bin/sh killed with its process group: context canceled");
  EXPECT_TRUE(Ends(left)) << "the program's own child outlived it";

  // With a context that ended before the call, the error belongs in start_error, not exit_error,
  // and the empty output shows that the echo did not run.
  auto [ended, cancel_ended] = WithCancel(Background());
  cancel_ended();
  auto never = RunProcess(ended, "/bin/sh", {"-c", "echo ran"});
  EXPECT_TRUE(Is(never.start_error, ErrCanceled)) << never.start_error.Text();
  EXPECT_EQ(never.output, "");
}

TEST(RunProcess, DeadlineBoundsAProgramThatNeverEnds) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(50));
  // exec replaces the shell with sleep, so a single process has to be killed when the 50 ms are
  // over.
  auto run = RunProcess(ctx, "/bin/sh", {"-c", "exec sleep 1000"});
  cancel();
  EXPECT_TRUE(Is(run.exit_error, ErrDeadlineExceeded)) << run.exit_error.Text();
}

// Once the program has ended, what it left running in the background (here holding the output
// pipe) is neither waited for nor killed.
TEST(RunProcess, EndsWithTheProgramNotWithWhatItLeftRunning) {
  // The sleep inherits the output pipe and keeps its write end open, so end of file does not come
  // when the shell exits. RunProcess must return on the exit of the shell itself, or this call
  // would last 1000 seconds.
  auto run = RunProcess(Background(), "/bin/sh", {"-c", "sleep 1000 & echo $!; echo done"});
  EXPECT_FALSE(run.exit_error) << run.exit_error.Text();
  pid_t left = 0;
  // The first line of output is the number of the sleep; extraction stops at the newline before
  // "done".
  std::istringstream(run.output) >> left;
  ASSERT_GT(left, 0) << run.output;
  EXPECT_NE(run.output.find("done\n"), std::string::npos) << run.output;
  // Signal 0 delivers nothing and only checks that the process exists.
  EXPECT_EQ(::kill(left, 0), 0) << "the background child was killed";
  ::kill(left, SIGKILL);
  EXPECT_TRUE(Ends(left));
}

TEST(RunProcess, KeepsABoundedShareOfTheOutput) {
  // 3000000 bytes are well over the limit of 1 << 20 = 1048576. The surplus must still be read: if
  // reading stopped at the limit, head would block on the full pipe and the call would not return.
  auto run = RunProcess(Background(), "/bin/sh", {"-c", "head -c 3000000 /dev/zero"});
  EXPECT_FALSE(run.exit_error) << run.exit_error.Text();
  EXPECT_EQ(run.output.size(), kMaxProcessOutput);
}

TEST(EnvironmentWith, SetsOverTheCallersEnvironment) {
  ASSERT_EQ(::setenv("SF_ENV_KEPT", "kept", 1), 0);
  ASSERT_EQ(::setenv("SF_ENV_SET", "old", 1), 0);
  ScopeGuard unset([] {
    ::unsetenv("SF_ENV_KEPT");
    ::unsetenv("SF_ENV_SET");
  });
  // Three edge cases of the name match: a value that itself holds "=" (the name ends at the first
  // one), an empty value, and a name, SF_ENV, that is a prefix of others already set and must not
  // replace them.
  auto env = EnvironmentWith({"SF_ENV_SET=new=value", "SF_ENV_ADDED=", "SF_ENV=prefix only"});
  auto count = [&](const std::string& entry) { return std::count(env.begin(), env.end(), entry); };
  EXPECT_EQ(count("SF_ENV_KEPT=kept"), 1);
  EXPECT_EQ(count("SF_ENV_SET=old"), 0);
  EXPECT_EQ(count("SF_ENV_SET=new=value"), 1);
  EXPECT_EQ(count("SF_ENV_ADDED="), 1);
  EXPECT_EQ(count("SF_ENV=prefix only"), 1);
  // SF_ENV was not set before, so its entry is appended, and as the last one given it ends the
  // list.
  EXPECT_EQ(env.back(), "SF_ENV=prefix only");
}

TEST(ChildEnvironment, OnlyThePathTheLocaleAndTheNamedVariablesReachTheChild) {
  // SF_KEEP_ME is named in the call below, and LC_TIME and LANG pass as locale. The other three
  // must be held back, among them SF_KEEP_ME_NOT, which merely starts like a kept name.
  const std::vector<std::pair<const char*, const char*>> set = {{"SF_CANARY_SECRET", "canary-3141"},
                                                                {"SF_KEEP_ME", "kept"},
                                                                {"SF_KEEP_ME_NOT", "prefix"},
                                                                {"LC_TIME", "C.UTF-8"},
                                                                {"LANG", "C.UTF-8"},
                                                                {"HOME", "/root-canary"}};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, value] : set) {
    const char* old = std::getenv(name);
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    // nullopt records that the variable was unset, so that the guard unsets it again instead of
    // leaving it empty.
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ASSERT_EQ(::setenv(name, value, 1), 0);
  }
  ScopeGuard restore([&] {
    for (const auto& [name, value] : saved)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  });
  // SF_NOT_SET is asked for but has no value here; it must be left out, not passed on empty.
  const std::vector<std::string> env = ChildEnvironment({"SF_KEEP_ME", "SF_NOT_SET"});
  auto run = RunProcess(Background(), "/usr/bin/env", {}, {.env = &env});
  ASSERT_FALSE(run.start_error) << run.start_error.Text();
  ASSERT_FALSE(run.exit_error) << run.exit_error.Text();
  const std::string& out = run.output;
  EXPECT_EQ(out.find("canary-3141"), std::string::npos) << out;
  EXPECT_EQ(out.find("/root-canary"), std::string::npos) << out;
  EXPECT_EQ(out.find("SF_KEEP_ME_NOT"), std::string::npos) << "a name is matched whole: " << out;
  EXPECT_EQ(out.find("SF_NOT_SET"), std::string::npos) << out;
  // The newline in each expected string makes the value match to its end, so a longer value would
  // not pass.
  for (const std::string want : {"SF_KEEP_ME=kept\n", "LC_TIME=C.UTF-8\n", "LANG=C.UTF-8\n"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << " missing: " << out;
  }
  if (const char* path = std::getenv("PATH")) {
    EXPECT_NE(out.find(std::string("PATH=") + path + "\n"), std::string::npos) << out;
  }
}

// The launched program's output on a pipe, read to its end, and its exit status.
std::string OutputOf(const std::string& program, LaunchOptions options) {
  options.stdout_pipe = true;
  auto child = Launch(program, std::move(options));
  EXPECT_TRUE(child) << (child ? "" : child.error().Text());
  // An ASSERT cannot be used in a function that returns a value, so the failure is recorded by the
  // EXPECT above and the function returns by hand before touching the missing child.
  if (!child) return "";
  // Reading to end of file comes before Wait: a child with more output than the pipe holds would
  // otherwise block on its write while this thread waited for it to end.
  auto out = ReadAll(child->Stdout().Get());
  auto status = child->Wait();
  EXPECT_TRUE(status && status->Success()) << program;
  return out ? *out : "";
}

// Both ways a child is forked: from the calling thread, and from the long-lived thread that
// forks children with a parent-death signal.
const std::vector<std::pair<const char*, int>> kForkPaths = {{"caller's thread", 0}, {"death-signal thread", SIGTERM}};

TEST(Launch, ChildStartsWithNoSignalBlockedOrIgnored) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  // A blocked mask and ignored dispositions both survive fork and exec, unlike handlers, which
  // exec resets. Unless the launcher clears them, they would show as nonzero bits in the SigBlk
  // and SigIgn lines that grep prints about itself.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {
  }, old_pipe{}, old_usr1{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old_usr1), 0);
  ScopeGuard restore([&] {
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::sigaction(SIGUSR1, &old_usr1, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  });
  for (const auto& [path, death_signal] : kForkPaths) {
    // The forking thread may have been started while these were blocked: it blocks them too.
    EXPECT_EQ(
        OutputOf("/bin/grep", {.args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, .death_signal = death_signal}),
        "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n")
        << path;
  }
}

TEST(Launch, OnlyHandedInDescriptorsReachTheChild) {
  auto memfd = [](const char* content) {
    UniqueFd fd(::memfd_create("launch-test", 0));  // inheritable on purpose
    EXPECT_TRUE(WriteAll(fd.Get(), content));
    return fd;
  };
  // The leaked one is left out of fds, and as it lacks close-on-exec, only the launcher's closing
  // can keep it from the child. No rewind is needed after the writes, since opening /dev/fd/N
  // opens the file anew at offset 0.
  UniqueFd a = memfd("A"), b = memfd("B"), leaked = memfd("L");
  for (const auto& [path, death_signal] : kForkPaths) {
    // Each descriptor goes to the other's number, so moving one into place must not clobber the
    // other.
    std::string script = fmt::format(
        "cat /dev/fd/{0} /dev/fd/{1}; [ -e /dev/fd/{2} ] && echo ' leaked' || echo ' closed'; ls /proc/$$/fd", a.Get(),
        b.Get(), leaked.Get());
    auto out = OutputOf(
        "/bin/sh",
        {.args = {"-c", script}, .fds = {{a.Get(), b.Get()}, {b.Get(), a.Get()}}, .death_signal = death_signal});
    // The first line holds the contents and the verdict on the leaked descriptor. If a is 3 and b
    // is 4, the child has B at 3 and A at 4, so cat 3 4 prints "BA". The lines after it are the ls
    // listing.
    auto newline = out.find('\n');
    EXPECT_EQ(out.substr(0, newline), "BA closed") << path;
    std::set<int> open;
    std::istringstream lines(out.substr(newline + 1));
    for (std::string line; std::getline(lines, line);) open.insert(std::stoi(line));
    // $$ is the shell's number, so ls listed the shell's descriptors and not its own. The
    // comparison is exact: one stray descriptor fails it, whatever its number.
    EXPECT_EQ(open, (std::set<int>{0, 1, 2, a.Get(), b.Get()})) << path;
  }
}

TEST(Launch, StandardStreamsAndPipes) {
  struct Case {
    const char* name;
    LaunchOptions options;
    std::string out, err;
  };
  // cat copies standard input to standard output after both echoes, which fixes the order "out",
  // "err", "in" when the two streams share a pipe.
  const std::string script = "echo out; echo err >&2; cat";
  for (auto& c : std::vector<Case>{
           {"unset streams are /dev/null", {.args = {"-c", script}}, "", ""},
           {"separate pipes",
            {.args = {"-c", script}, .stdin_pipe = true, .stdout_pipe = true, .stderr_pipe = true},
            "out\nin\n",
            "err\n"},
           {"error with output",
            {.args = {"-c", script},
            .stdin_pipe = true,
            .stdout_pipe = true,
            .stderr_pipe = true,
            .stderr_to_stdout = true},
            "out\nerr\nin\n",
            ""},
       }) {
    auto child = Launch("/bin/sh", c.options);
    ASSERT_TRUE(child) << c.name;
    if (child->Stdin()) {
      ASSERT_TRUE(WriteAll(child->Stdin().Get(), "in\n"));
      // Closing the only write end the test holds gives cat its end of file; otherwise the child
      // would not end and ReadAll below would wait for ever.
      child->Stdin().Reset();
    }
    std::string out, err;
    if (child->Stdout()) out = ReadAll(child->Stdout().Get()).value_or("");
    // Reading the streams one after the other works here because the script writes only a few
    // bytes to standard error, far too few to fill its pipe. With stderr_to_stdout this stays
    // empty although stderr_pipe was asked for too.
    if (child->Stderr()) err = ReadAll(child->Stderr().Get()).value_or("");
    auto status = child->Wait();
    ASSERT_TRUE(status) << c.name;
    EXPECT_TRUE(status->Success()) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
  }
}

TEST(Launch, StartFailuresAreErrorsNotExitStatuses) {
  struct Case {
    const char* name;
    std::string program;
    LaunchOptions options;
    std::string error;
    int err;
  };
  // A failed exec gives just the reason, while an earlier step puts its name before it, as in
  // "chdir: " and "dup: ". Executing a folder fails with EACCES, not ENOENT.
  for (auto& c : std::vector<Case>{
           {"missing program",
            "/nonexistent/tool",
            {},
            "fork/exec /nonexistent/tool: No such file or directory",
            ENOENT},
           {"not in PATH",
            "no-such-tool-here",
            {.search_path = true},
            "fork/exec no-such-tool-here: No such file or directory",
            ENOENT},
           {"a folder", "/", {}, "fork/exec /: Permission denied", EACCES},
           {"missing folder",
            "/bin/true",
            {.dir = "/nonexistent"},
            "fork/exec /bin/true: chdir: No such file or directory",
            ENOENT},
           {"bad descriptor", "/bin/true", {.fds = {{-1, 3}}}, "fork/exec /bin/true: dup: Bad file descriptor", EBADF},
       }) {
    auto child = Launch(c.program, c.options);
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error().Text(), c.error) << c.name;
    EXPECT_EQ(ErrnoOf(child.error()), c.err) << c.name;
  }
  // The counterpart of the "not in PATH" case: the same lookup finds a program that exists.
  EXPECT_EQ(OutputOf("sh", {.args = {"-c", "echo found"}, .search_path = true}), "found\n");
}

TEST(Launch, OwnProcessGroup) {
  for (bool own : {false, true}) {
    // Field 5 of the program's own stat line is its process group.
    auto child = Launch("/usr/bin/cut",
                        {.args = {"-d", " ", "-f5", "/proc/self/stat"}, .stdout_pipe = true, .own_process_group = own});
    ASSERT_TRUE(child);
    auto out = ReadAll(child->Stdout().Get());
    ASSERT_TRUE(out);
    // A group leader's group number equals its own process number; without the option the child
    // stays in the group of the test program.
    EXPECT_EQ(*out, std::to_string(own ? child->Pid() : ::getpgrp()) + "\n") << own;
    ASSERT_TRUE(child->Wait());
  }
}

TEST(Launch, DropsUserAndGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  // The groups list must hold the new primary group alone, which shows that root's supplementary
  // groups are gone. The names in brackets come from the system's user and group databases.
  EXPECT_EQ(OutputOf("/usr/bin/id", {.gid = 65534, .uid = 65534}),
            "uid=65534(nobody) gid=65534(nogroup) groups=65534(nogroup)\n");
}

TEST(Child, StopInterruptsThenKills) {
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds grace;
    int signal;
  };
  // The stdin pipe stays open and empty, so "read x" blocks and the child is still running when
  // Stop is called.
  for (const auto& c : std::vector<Case>{
           // A long grace costs nothing: the wait ends when the child does.
           {"ends on SIGINT", "echo ready; read x", std::chrono::minutes(5), SIGINT},
           // Whatever the load, this child never ends by itself: the grace's length decides nothing.
           {"ignores SIGINT", "trap '' INT; echo ready; read x", std::chrono::milliseconds(50), SIGKILL},
       }) {
    auto child = Launch("/bin/sh",
                        {.args = {"-c", c.script}, .stdin_pipe = true, .stdout_pipe = true, .own_process_group = true});
    ASSERT_TRUE(child) << c.name;
    char buf[6];
    // SIGINT sent before the trap was installed would kill the second child and turn its expected
    // SIGKILL into SIGINT.
    ASSERT_EQ(::read(child->Stdout().Get(), buf, sizeof buf), 6) << c.name;  // "ready\n": its trap is set
    auto status = child->Stop(SIGINT, c.grace);
    ASSERT_TRUE(status) << c.name;
    // The default equality compares both fields, so code must be 0 when a signal ended the child.
    EXPECT_EQ(*status, (ExitStatus{.signal = c.signal})) << c.name;
    EXPECT_TRUE(child->Reaped());
    // A reaped child's number may already belong to another process, so Signal has to fail with
    // ESRCH instead of reaching it.
    EXPECT_EQ(child->Signal(SIGKILL).error().Text(), "signal: No such process");
  }
}

TEST(Child, WaitForReportsARunningChild) {
  auto child = Launch("/bin/cat", {.stdin_pipe = true});
  ASSERT_TRUE(child);
  // A zero timeout only asks. The outer Result says that the wait itself worked, the empty
  // optional inside that cat is still running, held by its open stdin.
  auto running = child->WaitFor(std::chrono::milliseconds(0));
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  child->Stdin().Reset();
  auto ended = child->WaitFor(std::chrono::minutes(5));
  ASSERT_TRUE(ended);
  ASSERT_TRUE(*ended);
  EXPECT_TRUE((*ended)->Success());
  // The status can be collected once, by WaitFor as well as by Wait; a later call gets an error
  // and not the old status.
  EXPECT_EQ(child->Wait().error().Text(), "wait: process already waited for");
}

TEST(Child, CpuTimeOfTheReapedChild) {
  // The loop runs inside the shell itself, so it uses enough processor time to be counted; a
  // sleeping child might show 0.
  auto child = Launch("/bin/sh", {.args = {"-c", "i=0; while [ $i -lt 100000 ]; do i=$((i+1)); done"}});
  ASSERT_TRUE(child);
  // The time is known only from reaping, so it reads 0 while the child has not been waited for.
  EXPECT_EQ(child->CpuTime().count(), 0);
  auto status = child->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success());
  EXPECT_GT(child->CpuTime().count(), 0);
}

TEST(Child, DroppedChildIsKilledAndReaped) {
  UniqueFd watch;
  {
    auto child = Launch("/bin/sleep", {.args = {"1000"}});
    ASSERT_TRUE(child);
    // A duplicate is needed because the child's own descriptor is closed along with its handle at
    // the end of this block.
    watch = UniqueFd(::fcntl(child->PidFd(), F_DUPFD_CLOEXEC, 0));
  }
  // Reaped: the descriptor still names the process, but there is nothing left to wait for.
  siginfo_t info{};
  // WNOHANG keeps a failure from hanging the test. For a child still running or left as a zombie
  // the call would return 0; only one already reaped gives ECHILD.
  EXPECT_NE(::waitid(P_PIDFD, static_cast<id_t>(watch.Get()), &info, WEXITED | WNOHANG), 0);
  EXPECT_EQ(errno, ECHILD);
}

// The child's parent-death signal comes when the launching process ends, and not when the thread
// that asked for the launch ends.
TEST(Launch, DeathSignalFollowsTheProcessNotTheThread) {
  // Orphans come back to this process, so the test can see how the grandchild ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ScopeGuard no_reaper([] { ::prctl(PR_SET_CHILD_SUBREAPER, 0); });

  // A thread that asks for the launch and ends at once.
  Result<Child> from_thread = Fail(NewError("not started"));
  pid_t tid = 0;
  // The thread ends right after the launch. If the signal were tied to it, SIGKILL would end the
  // shell before it could print "alive".
  std::thread([&] {
    tid = ::gettid();
    from_thread = Launch(
        "/bin/sh",
        {.args = {"-c", "read x; echo alive"}, .stdin_pipe = true, .stdout_pipe = true, .death_signal = SIGKILL});
  }).join();
  ASSERT_TRUE(from_thread);
  // Until the thread's task is gone from /proc the kernel may not have sent parent-death
  // signals yet; bounded, since the thread has been joined already.
  const std::string task = fmt::format("/proc/self/task/{}", tid);
  struct stat st;
  // The child is told to go on only after the thread's task has disappeared, so a signal sent
  // wrongly at the thread's end would have come before the answer is read.
  for (int i = 0; i < 1'000'000 && ::stat(task.c_str(), &st) == 0; ++i) std::this_thread::yield();
  ASSERT_TRUE(WriteAll(from_thread->Stdin().Get(), "go\n"));
  EXPECT_EQ(ReadAll(from_thread->Stdout().Get()).value_or(""), "alive\n");
  auto alive = from_thread->Wait();
  ASSERT_TRUE(alive);
  EXPECT_TRUE(alive->Success());

  // A process that launches a child and ends: the child gets the signal.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Two pipes steer the middle process: report brings the grandchild's number back, and go keeps
  // the middle process alive until the test closes its write end.
  UniqueFd report_r(fds[0]), report_w(fds[1]);
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd go_r(fds[0]), go_w(fds[1]);
  // Forked, not launched: the middle process runs this test's code and ends without destructors.
  pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    // The fork copied this write end as well; while the middle process held it, its own read below
    // would not see end of file.
    go_w.Reset();
    // fork copies only the calling thread, so a forking thread started by earlier launches does
    // not exist in this process, and the launch has to work without it.
    auto child = Launch("/bin/sleep", {.args = {"1000"}, .death_signal = SIGTERM});
    pid_t pid = child ? child->Pid() : -1;
    (void)!::write(report_w.Get(), &pid, sizeof pid);
    char c;
    (void)!::read(go_r.Get(), &c, 1);
    ::_exit(0);  // no destructor: the child must go by the signal alone
  }
  // With the test's copy closed, a middle process that dies before writing gives end of file, and
  // the read below fails instead of blocking.
  report_w.Reset();
  go_r.Reset();
  pid_t grandchild = -1;
  ASSERT_EQ(::read(report_r.Get(), &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ASSERT_GT(grandchild, 0);
  // Opened while the middle process is still held at its read, before its exit can end the
  // grandchild, so that the number cannot have passed to another process.
  UniqueFd grandchild_fd(static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0)));
  ASSERT_TRUE(grandchild_fd);
  // This end of file releases the middle process, whose _exit should set off the parent-death
  // signal.
  go_w.Reset();
  int status = 0;
  ASSERT_EQ(::waitpid(middle, &status, 0), middle);
  siginfo_t info{};
  // waitid works only on one's own children. The grandchild became one when the middle process
  // ended, because this process is a subreaper.
  ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(grandchild_fd.Get()), &info, WEXITED), 0);
  EXPECT_EQ(info.si_code, CLD_KILLED);
  // With CLD_KILLED, si_status holds the signal's number. SIGTERM shows that the requested signal
  // ended the grandchild, and not the SIGKILL that dropping a Child sends.
  EXPECT_EQ(info.si_status, SIGTERM);
}

}  // namespace
}  // namespace base
