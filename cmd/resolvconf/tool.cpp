#include "cmd/resolvconf/tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace cmd::resolvconf {
namespace {

constexpr const char* kToolPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

ToolRun ProcessToolRunner::Run(const std::string& program, const std::vector<std::string>& args,
                               std::string_view input) {
  ToolRun run;
  auto started = [&](const base::Error& cause) {
    run.error = base::WrapWithText(cause, fmt::format("start {}: {}", program, cause.Text()));
    return run;
  };

  // The input lives in an anonymous file, so the child can read it at its own pace while we read
  // its output: no pipe can fill up in both directions at once.
  base::UniqueFd in(::memfd_create("resolvconf-input", MFD_CLOEXEC));
  if (in.Get() < 0) return started(base::ErrnoError(errno, "memfd_create"));
  if (auto wrote = base::WriteAll(in.Get(), input); !wrote) return started(base::Wrap(wrote.error(), "write input"));
  if (::lseek(in.Get(), 0, SEEK_SET) != 0) return started(base::ErrnoError(errno, "seek input"));

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return started(base::ErrnoError(errno, "pipe"));
  base::UniqueFd out_read(pipe_fds[0]), out_write(pipe_fds[1]);

  FileActions fa;
  posix_spawn_file_actions_adddup2(&fa.actions, in.Get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa.actions, out_write.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa.actions, out_write.Get(), STDERR_FILENO);
  // Descriptors inherited from our own caller stay out of the tool.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {const_cast<char*>(kToolPath), nullptr};

  pid_t pid = -1;
  if (int err = ::posix_spawn(&pid, program.c_str(), &fa.actions, nullptr, argv.data(), envp); err != 0) {
    return started(base::ErrnoError(err, ""));
  }
  out_write.Reset();
  in.Reset();

  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out_read.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      run.error = base::ErrnoError(errno, "wait");
      return run;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    run.error = base::Errorf("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    run.error = base::Errorf("signal: {}", ::strsignal(WTERMSIG(status)));
  }
  return run;
}

}  // namespace cmd::resolvconf
