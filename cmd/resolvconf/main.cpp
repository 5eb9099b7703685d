// skyfarrow-resolvconf: sets the host's nameservers for the daemon, through /etc/resolv.conf or
// the resolvconf tool.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/resolvconf/files.h"
#include "cmd/resolvconf/privileges.h"
#include "cmd/resolvconf/resolvconf.h"
#include "cmd/resolvconf/tool.h"

namespace {

constexpr int kNotRoot = 3;

}  // namespace

int main(int argc, char** argv) {
  // Only root and the daemon's group may use it; the whole process becomes root before anything
  // else, help output included: a caller that cannot make it root learns that and nothing more.
  auto admitted = cmd::resolvconf::CallerAdmitted();
  if (!admitted || !*admitted) {
    std::fputs(admitted ? "caller is neither root nor a member of group skyfarrow\n"
                        : (admitted.error().Text() + "\n").c_str(),
               stderr);
    return kNotRoot;
  }
  if (::setuid(0) != 0) {
    std::fputs((base::ErrnoError(errno, "setuid").Text() + "\n").c_str(), stderr);
    return kNotRoot;
  }
  if (auto reset = cmd::resolvconf::ResetProcess(); !reset) {
    std::fputs((reset.error().Text() + "\n").c_str(), stderr);
    return kNotRoot;
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  cmd::resolvconf::Files files("/");
  cmd::resolvconf::ProcessToolRunner tool;
  auto outcome = cmd::resolvconf::Run(args, {.files = files, .tool = tool, .paths = {}});
  std::fputs(outcome.out.c_str(), stdout);
  std::fputs(outcome.err.c_str(), stderr);
  return outcome.status;
}
