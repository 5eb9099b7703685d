// Writes an OpenVPN client configuration from one fixed template and starts the OpenVPN program
// with it, its standard input, output and error connected to the caller through pipes.
//
// The configuration never carries outside text that could add a directive: the server address
// must be an IP literal or a host name, DNS servers must be addresses, the device name is
// checked, single-line values hold no line break, and the certificate and the tls-auth key
// cannot close their blocks early.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace openvpnsupport::openvpn {

// The transport, "udp" or "tcp".
using Protocol = std::string;
inline const Protocol kUDP = "udp";
inline const Protocol kTCP = "tcp";

// The values the template reads.
struct Config {
  std::string Remote;
  std::string Proto;
  std::string Device;
  std::string Certificate;  // CA certificate, PEM
  std::string TLSAuth;      // OpenVPN static key, key direction 1 on this side
  bool ManagementEnabled = false;
  std::vector<std::string> DNSAddresses;
};

// The configuration text, or an error naming the value that cannot be written safely.
base::Result<std::string> RenderConfig(const Config& c);

class Process;

// A started OpenVPN process with its pipes and configuration file.
class Instance {
 public:
  Instance() = default;
  Instance(std::shared_ptr<Process> cmd, base::UniqueFd in, base::UniqueFd out, base::UniqueFd err,
           std::string config_filename);
  Instance(Instance&&) noexcept = default;
  Instance& operator=(Instance&&) noexcept = default;

  bool Valid() const { return cmd_ != nullptr; }
  base::Result<void> Signal(int sig) const;
  int Stdout() const { return stdout_.Get(); }
  int Stderr() const { return stderr_.Get(); }
  int Stdin() const { return stdin_.Get(); }
  // Waits for the process to end: none after exit status 0, else "exit status N" or
  // "signal: killed" (and the like).
  base::Result<void> Wait() const;
  // True once the process has ended, false when the limit passed first; Wait then reaps it.
  bool Exited(std::chrono::milliseconds limit) const;
  // Closes the pipes and removes the configuration file ("failed to remove temp config: ...").
  base::Result<void> Close();
  const std::string& ConfigFilename() const { return configFilename_; }
  int Pid() const;

 private:
  std::shared_ptr<Process> cmd_;
  base::UniqueFd stdin_;
  base::UniqueFd stdout_;
  base::UniqueFd stderr_;
  std::string configFilename_;
};

// A launcher value: each builder returns a changed copy.
class Launcher {
 public:
  explicit Launcher(std::string program) : program_(std::move(program)), args_{"--suppress-timestamps"} {}
  Launcher(const Launcher&) = default;
  Launcher(Launcher&&) = default;
  Launcher& operator=(const Launcher&) = default;
  Launcher& operator=(Launcher&&) = default;
  // Wipes this copy of the tls-auth key.
  ~Launcher();

  Launcher WithDevice(std::string device) const;
  Launcher WithProto(Protocol proto) const;
  Launcher WithRemote(std::string remote) const;
  Launcher WithIproute(std::string helper) const;
  Launcher WithCertificatePEM(std::string pem) const;
  Launcher WithManagementSocket(std::string path) const;
  Launcher WithDNSAddresses(std::vector<std::string> addresses) const;
  // The deployment's tls-auth key shared with the service's servers.
  Launcher WithTLSAuthKey(std::string key) const;
  // "NAME=value" entries; empty: the process inherits the daemon's environment.
  Launcher WithEnv(std::vector<std::string> env) const;

  // Writes the configuration to path (mode 0660 when created; an existing file keeps its mode
  // and is replaced) and starts the program with "--config path" added. The process is killed
  // when ctx ends before it does.
  base::Result<Instance> Launch(const base::Context& ctx, const std::string& path) const;

  const std::vector<std::string>& Args() const { return args_; }
  const Config& Values() const { return config_; }

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  Config config_;
  std::string tls_auth_key_;
};

inline Launcher NewLauncher(std::string program) { return Launcher(std::move(program)); }

}  // namespace openvpnsupport::openvpn
