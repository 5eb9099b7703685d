#include "cmd/resolvconf/resolvconf.h"

#include <fmt/format.h>

#include "cmd/resolvconf/command_line.h"

namespace cmd::resolvconf {
namespace {

base::Result<void> RunTool(const Dependencies& deps, const Invocation& inv, std::string_view flag,
                           std::string_view input, std::string& err) {
  // The name becomes an argument of a root program and the name of its record: nothing that
  // reads as an option separator, a path or a line may pass.
  if (!IsInterfaceName(inv.intf)) return base::Fail(base::Errorf("invalid interface name {:?}", inv.intf));
  ToolRun run = deps.tool.Run(deps.paths.tool, {std::string(flag), inv.intf}, input);
  if (run.error) {
    err += run.output + "\n";
    return base::Fail(run.error);
  }
  return {};
}

base::Result<void> SetNameservers(const Dependencies& deps, const Invocation& inv, std::string& err) {
  std::vector<base::IPAddr> addresses;
  for (const auto& word : inv.addresses) {
    auto addr = ParseNameserver(word);
    if (!addr) return base::Fail(addr.error());
    addresses.push_back(*addr);
  }
  std::string content = NameserverLines(addresses);
  if (inv.UsesTool()) return RunTool(deps, inv, "-a", content, err);
  return deps.files.Replace(deps.paths.resolver_file, content, {.must_exist = true});
}

// Reads the whole source before the target is touched, so a missing or unreadable source leaves
// the target as it was.
base::Result<void> Copy(const Files& files, const std::string& source, const std::string& target, ReplaceOptions opts) {
  auto content = files.Read(source);
  if (!content) return base::Fail(content.error());
  return files.Replace(target, *content, opts);
}

base::Result<void> Save(const Dependencies& deps, const Invocation& inv) {
  if (inv.UsesTool()) return {};
  // The backup is root's alone, whatever the copied file allowed.
  return Copy(deps.files, deps.paths.resolver_file, deps.paths.backup, {.must_exist = false, .mode = 0600});
}

base::Result<void> Revert(const Dependencies& deps, const Invocation& inv, std::string& err) {
  if (inv.UsesTool()) return RunTool(deps, inv, "-d", "", err);
  return Copy(deps.files, deps.paths.backup, deps.paths.resolver_file, {.must_exist = false, .create_mode = 0644});
}

}  // namespace

std::string NameserverLines(std::span<const base::IPAddr> addresses) {
  std::string out;
  for (const auto& a : addresses) out += fmt::format("nameserver {}\n", a.String());
  return out;
}

Outcome Run(std::span<const std::string> args, const Dependencies& deps) {
  Outcome outcome;
  auto inv = ParseCommandLine(args);
  base::Result<void> done;
  if (!inv) {
    done = base::Fail(inv.error());
  } else {
    switch (inv->action) {
      case Action::kHelp: outcome.out = inv->help; break;
      case Action::kSetNameservers: done = SetNameservers(deps, *inv, outcome.err); break;
      case Action::kSave: done = Save(deps, *inv); break;
      case Action::kRevert: done = Revert(deps, *inv, outcome.err); break;
    }
  }
  if (!done) {
    outcome.err += done.error().Text() + "\n";
    outcome.status = 1;
  }
  return outcome;
}

}  // namespace cmd::resolvconf
