// Helpers for tests and the benchmark. RunProgram runs the built `skyfarrow` program as its own
// process: output
// and error captured in memory files, an optional user to run as, and a bound on the wait so a
// hanging program fails the caller instead of blocking it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/unique_fd.h"

namespace cmd::cli::testing {

struct ProcessOutcome {
  int status = -1;         // exit status, or 128 + signal
  bool timed_out = false;  // killed after the limit
  double cpu_ms = 0;       // user and system time the program used
  std::string out;
  std::string err;
};

// Everything in fd, from its start.
inline std::string ReadFile(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  return base::ReadAll(fd).value_or("");
}

// A socket that takes connections into its backlog and never answers: a daemon that hangs.
struct FrozenSocket {
  explicit FrozenSocket(const std::string& path) : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{.sun_family = AF_UNIX};
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ok = ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd.Get(), 16) == 0;
  }
  base::UniqueFd fd;
  bool ok = false;
};

inline ProcessOutcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                                 std::optional<uid_t> as_user = std::nullopt,
                                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  ProcessOutcome o;
  int out = ::memfd_create("out", MFD_CLOEXEC), err = ::memfd_create("err", MFD_CLOEXEC);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (as_user && (::setgid(*as_user) != 0 || ::setuid(*as_user) != 0)) ::_exit(126);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) == 0) {
    o.timed_out = true;
    ::kill(pid, SIGKILL);
  }
  int ws = 0;
  rusage usage{};
  ::wait4(pid, &ws, 0, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  o.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  ::close(pidfd);
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  o.out = ReadFile(out);
  o.err = ReadFile(err);
  ::close(in);
  ::close(out);
  ::close(err);
  return o;
}

}  // namespace cmd::cli::testing
