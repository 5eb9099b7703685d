#include "base/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"

extern char** environ;

namespace base {
namespace {

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProcessRun RunProcess(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options) {
  ProcessRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.start_error = ErrnoError(errno, "pipe");
    return run;
  }
  UniqueFd out_read(fds[0]), out_write(fds[1]);

  FileActions fa;
  if (options.stdin_fd < 0) {
    posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa.actions, options.stdin_fd, STDIN_FILENO);
  }
  posix_spawn_file_actions_adddup2(&fa.actions, out_write.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa.actions, out_write.Get(), STDERR_FILENO);
  if (options.close_inherited) posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(args.size() + 1);
  argv_strings.push_back(program);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv = Pointers(argv_strings);
  std::vector<char*> envp;
  if (options.env) envp = Pointers(*options.env);

  pid_t pid = -1;
  int err =
      ::posix_spawn(&pid, program.c_str(), &fa.actions, nullptr, argv.data(), options.env ? envp.data() : environ);
  out_write.Reset();
  if (err != 0) {
    run.spawn_errno = err;
    run.start_error = ErrnoError(err, "fork/exec " + program);
    return run;
  }

  // A read error (not expected on a pipe) leaves the output empty; the exit status still decides.
  if (auto output = ReadAll(out_read.Get())) run.output = std::move(*output);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      run.exit_error = ErrnoError(errno, "wait");
      return run;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    run.exit_error = Errorf("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    run.exit_error = Errorf("signal: {}", ::strsignal(WTERMSIG(status)));
  }
  return run;
}

}  // namespace base
