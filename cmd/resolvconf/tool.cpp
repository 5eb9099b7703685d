#include "cmd/resolvconf/tool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/context.h"
#include "base/process.h"
#include "base/unique_fd.h"

namespace cmd::resolvconf {
namespace {

constexpr const char* kToolPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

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

  static const std::vector<std::string> kEnv = {kToolPath};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), bound_);
  auto ran = base::RunProcess(ctx, program, args, {.stdin_fd = in.Get(), .env = &kEnv});
  cancel();
  // Only the spawn's reason: the program's path leads the message already.
  if (ran.spawn_errno != 0) return started(base::ErrnoError(ran.spawn_errno, ""));
  if (ran.start_error) return started(ran.start_error);
  run.output = std::move(ran.output);
  run.error = ran.exit_error;
  return run;
}

}  // namespace cmd::resolvconf
