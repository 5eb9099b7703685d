// The browser proxy export (`settings swg`): the screens of the command, visible to its tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/frame.h"
#include "cli/terminal.h"
#include "fs/fs.h"
#include "ipc/settings.pb.h"
#include "proxy/proxy.h"

namespace cli {

// The proxy servers of the first Combo setting "proxyservers", grouped by gateway in the
// daemon's order; empty when there is none.
std::vector<proxy::Config> parseProxies(const std::vector<Setting>& settings);

// Lists the servers under their gateways and asks for one; kProxyServerIndex is the 0-based
// index of the choice.
class ProxyServersFrame final : public Frame {
 public:
  ProxyServersFrame(const Terminal& term, std::vector<proxy::Config> servers)
      : term_(term), servers_(std::move(servers)) {}
  base::Result<FrameResult> Enter(const base::Context& ctx) override;

 private:
  const Terminal& term_;
  std::vector<proxy::Config> servers_;
};

// Shows host name and user name, and the password on request.
class ProxyCredentialsFrame final : public Frame {
 public:
  ProxyCredentialsFrame(const Terminal& term, bool allow_go_back, proxy::Config config)
      : term_(term), allow_go_back_(allow_go_back), config_(std::move(config)) {}
  base::Result<FrameResult> Enter(const base::Context& ctx) override;

 private:
  const Terminal& term_;
  bool allow_go_back_;
  proxy::Config config_;
};

// Writes the import file of the chosen extension into the directory of fsys, or points to the
// manual set-up guide.
class ProxyConfigFrame final : public Frame {
 public:
  ProxyConfigFrame(const Terminal& term, bool allow_go_back, proxy::Config config, std::shared_ptr<fs::FS> fsys)
      : term_(term), allow_go_back_(allow_go_back), config_(std::move(config)), fs_(std::move(fsys)) {}
  base::Result<FrameResult> Enter(const base::Context& ctx) override;

 private:
  const Terminal& term_;
  bool allow_go_back_;
  proxy::Config config_;
  std::shared_ptr<fs::FS> fs_;
};

// The loop of the command: server, credentials, configuration; going back from either of the
// last two shows the servers again.
class ProxyFrame final : public Frame {
 public:
  ProxyFrame(const Terminal& term, std::vector<proxy::Config> servers, std::shared_ptr<fs::FS> fsys)
      : term_(term), servers_(std::move(servers)), fs_(std::move(fsys)) {}
  base::Result<FrameResult> Enter(const base::Context& ctx) override;

 private:
  const Terminal& term_;
  std::vector<proxy::Config> servers_;
  std::shared_ptr<fs::FS> fs_;
};

// Opens name in fsys for writing the export: created or truncated, never through a link,
// only a regular file, and mode 0600 also when it already existed.
base::Result<std::unique_ptr<fs::File>> OpenExportFile(fs::FS& fsys, const std::string& name);

}  // namespace cli
