#include "dns/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "dns/stdlog/stdlog.h"

extern char** environ;

namespace dns {
namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

ExecResult DefaultExec(const std::string& program, const std::vector<std::string>& args) {
  stdlog::WithField("component", "dns")
      .WithField("procedure", "exec")
      .WithField("name", program)
      .WithField("arg", stdlog::ListText(args))
      .Trace("running cmd");

  ExecResult res;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    res.error = base::ErrnoError(errno, "pipe");
    return res;
  }
  Fd read_end{fds[0]};
  Fd write_end{fds[1]};

  SpawnActions sa;
  posix_spawn_file_actions_addopen(&sa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sa.actions, write_end.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&sa.actions, write_end.fd, STDERR_FILENO);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &sa.actions, nullptr, argv.data(), environ);
  write_end.Close();
  if (rc != 0) {
    res.error = base::Errorf("fork/exec {}: {}", program, strerror(rc));
    return res;
  }

  char buf[4096];
  while (true) {
    ssize_t n = ::read(read_end.fd, buf, sizeof(buf));
    if (n > 0) {
      res.output.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // end of output, or a read error: the exit status still decides
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      res.error = base::ErrnoError(errno, "wait");
      return res;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    res.error = base::Errorf("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    res.error = base::Errorf("signal: {}", strsignal(WTERMSIG(status)));
  }
  return res;
}

}  // namespace dns
