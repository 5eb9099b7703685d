/*
 * Runs the helper programs behind DNS changes with a time limit and folds the outcome into one
 * output and one error. ExecWithin binds a limit of the caller's choice, while DefaultExec uses
 * kHelperDeadline.
 */
#include "dns/exec.h"

#include "base/context.h"
#include "base/process.h"
#include "log/stdlog/stdlog.h"

namespace dns {

ExecResult RunWithin(std::chrono::milliseconds bound, const std::string& program,
                     const std::vector<std::string>& args) {
  auto log = logging::stdlog::WithField("component", "dns").WithField("procedure", "exec").WithField("name", program);
  log.WithField("arg", logging::stdlog::ListText(args)).Trace("running cmd");

  auto [ctx, cancel] = base::WithTimeout(base::Background(), bound);
  const std::vector<std::string> env = base::ChildEnvironment();
  auto run = base::RunProcess(ctx, program, args, {.env = &env});
  cancel();
  ExecResult res;
  res.output = std::move(run.output);
  // A program that did not start has no useful exit status, so the start error goes first.
  res.error = run.start_error ? run.start_error : run.exit_error;
  // Only a timeout is logged here; other failures are just returned to the caller.
  if (base::Is(run.exit_error, base::ErrDeadlineExceeded)) log.Error(res.error);
  return res;
}

Exec ExecWithin(std::chrono::milliseconds bound) {
  return [bound](const std::string& program, const std::vector<std::string>& args) {
    return RunWithin(bound, program, args);
  };
}

ExecResult DefaultExec(const std::string& program, const std::vector<std::string>& args) {
  return RunWithin(kHelperDeadline, program, args);
}

}  // namespace dns
