// The command-line client's commands. One process runs one command: the entry point (cmd/cli)
// parses the command line and calls one operation of CLI with the values of the options.
//
// Each command dials the daemon, runs the preamble (app-version notice, then sudo advice) and
// makes its calls; results, prompts, notices and advice go to standard output (Term), errors
// are returned to the entry point, which prints them on standard error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "cli/local_network.h"
#include "cli/root_check.h"
#include "cli/terminal.h"

namespace rpc {
class Client;
}

namespace cli {

struct CLI {
  std::shared_ptr<LocalNetwork> Net;
  std::shared_ptr<RootCheckIntf> RootCheck;
  Terminal Term;
  // Paces the connection poll.
  base::Clock* Clock = &base::SystemClock();
  // The version this program was built as.
  std::string BuildVersion;

  // Commands.
  base::Result<> Status(const base::Context& ctx, const std::string& socket, bool silent) const;
  base::Result<> Connect(const base::Context& ctx, const std::string& socket, bool silent,
                         const std::string& gateway_id) const;
  base::Result<> Disconnect(const base::Context& ctx, const std::string& socket, bool silent) const;
  base::Result<> Gateways(const base::Context& ctx, const std::string& socket, bool silent,
                          const std::string& format) const;
  base::Result<> Click(const base::Context& ctx, const std::string& socket, const std::string& link) const;
  base::Result<> DSP(const base::Context& ctx, const std::string& socket, bool silent) const;
  base::Result<> AlwaysOn(const base::Context& ctx, const std::string& socket, bool silent) const;
  base::Result<> Version(const base::Context& ctx, const std::string& socket) const;
  base::Result<> Logout(const base::Context& ctx, const std::string& socket) const;
  base::Result<> SettingsList(const base::Context& ctx, const std::string& socket, bool silent) const;
  base::Result<> SettingsGet(const base::Context& ctx, const std::string& socket, bool silent,
                             const std::string& id) const;
  base::Result<> SettingsSet(const base::Context& ctx, const std::string& socket, bool silent,
                             const std::string& id) const;
  base::Result<> SettingsNetworks(const base::Context& ctx, const std::string& socket, bool silent) const;
  // Interactive login; organization, email and password are the options' values (empty when
  // not given). The caller owns password and wipes it when this returns.
  base::Result<> Login(const base::Context& ctx, const std::string& socket, bool silent,
                       const std::string& organization, const std::string& email,
                       const base::SecureString& password) const;
  // `settings 2fa`: the two-factor methods to enable or disable.
  base::Result<> TwoFactorSettings(const base::Context& ctx, const std::string& socket, bool silent) const;
  // `settings swg`: exports a Secure Web Gateway proxy for a browser extension into dir (empty:
  // "$HOME/Downloads").
  base::Result<> SettingsSWG(const base::Context& ctx, const std::string& socket, bool silent,
                             const std::string& dir) const;

  // Completion look-ups: each ends within 2 seconds, and any failure gives no candidates.
  std::vector<std::string> AutocompleteGateways(const base::Context& ctx, const std::string& socket,
                                                const std::string& prefix) const;
  std::vector<std::string> AutocompleteSettings(const base::Context& ctx, const std::string& socket, bool mutable_only,
                                                const std::string& prefix) const;

  // The shared preamble.
  // Dials the daemon at socket (made absolute against the working directory).
  base::Result<rpc::Client> GetRpcClient(const std::string& socket) const;
  // Writes the app-version notice; the caller decides whether its failure matters.
  base::Result<> CheckAppVersion(const base::Context& ctx, const rpc::Client& client) const;
  // Writes the sudo or root advice; never fails.
  void CheckSudo(const base::Context& ctx) const;
  // Dial, notice (its failure ignored), advice.
  base::Result<rpc::Client> DialWithPreamble(const base::Context& ctx, const std::string& socket) const;
};

// The address of the product's Linux download page, named by the sudo and root advice.
inline constexpr std::string_view kDownloadPage = "https://skyfarrow.com/download/linux";

}  // namespace cli
