#include "dns/exec.h"

#include "base/process.h"
#include "dns/stdlog/stdlog.h"

namespace dns {

ExecResult DefaultExec(const std::string& program, const std::vector<std::string>& args) {
  stdlog::WithField("component", "dns")
      .WithField("procedure", "exec")
      .WithField("name", program)
      .WithField("arg", stdlog::ListText(args))
      .Trace("running cmd");

  ExecResult res;
  auto run = base::RunProcess(program, args);
  res.output = std::move(run.output);
  res.error = run.start_error ? run.start_error : run.exit_error;
  return res;
}

}  // namespace dns
