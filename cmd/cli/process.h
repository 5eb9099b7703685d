// Helpers for tests and the benchmark. RunProgram runs the built `skyfarrow` program as its own
// process: output and error captured in memory files, an optional user to run as, and a bound on
// the wait so a hanging program fails the caller instead of blocking it.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/process.h"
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

// A socket whose every connection is closed at once without a byte read or written: what a
// client meets when systemd starts the daemon for its call and the daemon ends at start.
struct ClosingSocket {
  explicit ClosingSocket(const std::string& path) : listening(path) {
    if (!listening.ok) return;
    ok = true;
    closer = std::thread([fd = listening.fd.Get()] {
      // Ends when the destructor shuts the listening socket down (accept then fails).
      for (;;) {
        base::UniqueFd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn && errno != EINTR && errno != ECONNABORTED) return;
      }
    });
  }
  ~ClosingSocket() {
    if (listening.fd) ::shutdown(listening.fd.Get(), SHUT_RDWR);
    if (closer.joinable()) closer.join();
  }
  ClosingSocket(const ClosingSocket&) = delete;
  ClosingSocket& operator=(const ClosingSocket&) = delete;
  FrozenSocket listening;
  std::thread closer;
  bool ok = false;
};

inline ProcessOutcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                                 std::optional<uid_t> as_user = std::nullopt,
                                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  ProcessOutcome o;
  base::UniqueFd out(::memfd_create("out", MFD_CLOEXEC)), err(::memfd_create("err", MFD_CLOEXEC));
  base::LaunchOptions options{.args = args, .fds = {{out.Get(), STDOUT_FILENO}, {err.Get(), STDERR_FILENO}}};
  if (as_user) {
    options.gid = *as_user;
    options.uid = *as_user;
  }
  auto child = base::Launch(program, std::move(options));
  if (!child) {
    // As a shell reports a program it could not run.
    o.status = 127;
    o.err = child.error().Text() + "\n";
    return o;
  }
  auto ended = child->WaitFor(limit);
  if (ended && !*ended) {
    o.timed_out = true;
    base::IgnoreError(child->Signal(SIGKILL), "it may have ended just now");
  }
  auto status = ended && *ended ? base::Result<base::ExitStatus>(**ended) : child->Wait();
  o.cpu_ms = std::chrono::duration<double, std::milli>(child->CpuTime()).count();
  if (status) o.status = status->signal != 0 ? 128 + status->signal : status->code;
  o.out = ReadFile(out.Get());
  o.err = ReadFile(err.Get());
  return o;
}

}  // namespace cmd::cli::testing
