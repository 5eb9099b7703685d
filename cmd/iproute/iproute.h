// skyfarrow-ip: ip-style link, address and route commands, each turned into one IPRoute call
// that the daemon carries out. OpenVPN runs it in place of the ip program.
#pragma once

#include <functional>
#include <ostream>
#include <span>
#include <string>

#include "base/error.h"
#include "ipc/iproute.pb.h"

namespace cmd::iproute {

inline constexpr std::string_view kProgram = "skyfarrow-ip";
inline constexpr std::string_view kDefaultSocket = "/run/skyfarrow/skyfarrow.sock";

// Refusals of the command words; the texts are what the user sees.
extern const base::Error ErrIncompleteArguments;  // "incomplete arguments"
extern const base::Error ErrLinkAction;           // "link action must be either up or down"
extern const base::Error ErrLinkSetting;          // "additional link setting invalid"
extern const base::Error ErrMTU;                  // "MTU must be a non-zero numerical value"
extern const base::Error ErrNotEnoughArguments;   // "not enough arguments"

// The words after "addr add" or "addr del", flags removed.
base::Result<AddrRequest> AddrRequestFrom(AddrAction action, std::span<const std::string> words, bool ipv6);
// The words after "link set dev".
base::Result<LinkSetRequest> LinkSetRequestFrom(std::span<const std::string> words);
// The words after "route add" or "route del".
base::Result<TableRequest> TableRequestFrom(TableAction action, std::span<const std::string> words, bool ipv6);

// What one run takes from its surroundings.
struct Environment {
  std::string socket;                                      // SKYFARROW_SOCKET, "" when unset
  std::function<base::Result<std::string>()> working_dir;  // for a relative socket path
  std::ostream& out;
  std::ostream& err;
};

// Runs one command line (without the program name) and returns the exit status.
int Run(std::span<const std::string> args, const Environment& env);

// The socket path made absolute against `working_dir` and cleaned of ".", ".." and doubled
// slashes; an absolute path is kept as given.
base::Result<std::string> SocketPath(const Environment& env);

}  // namespace cmd::iproute
