// The program's command words and flags.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace cmd::resolvconf {

inline constexpr std::string_view kProgram = "skyfarrow-resolvconf";
inline constexpr std::string_view kResolverFileMechanism = "/etc/resolv.conf";
inline constexpr std::string_view kToolMechanism = "resolvconf";

enum class Action { kHelp, kSetNameservers, kSave, kRevert };

struct Invocation {
  Action action = Action::kHelp;
  std::string help;  // the text to print for kHelp
  // Exactly "resolvconf" selects the resolvconf tool; any other value the resolver file.
  std::string mechanism = std::string(kResolverFileMechanism);
  std::string intf;
  std::vector<std::string> addresses;  // the words after "set nameservers"

  bool UsesTool() const { return mechanism == kToolMechanism; }
};

// Parses the words after the program name. Flags may stand anywhere; "--" ends them.
base::Result<Invocation> ParseCommandLine(std::span<const std::string> args);

}  // namespace cmd::resolvconf
