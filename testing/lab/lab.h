// The local lab (scripts/lab/lab) from C++ tests: brings a lab up for one protocol under an id
// of this process's own, runs commands beside its daemon or in its gateway, and takes it down
// with the object. The owner of the lab is this process, so a crashed test run leaves nothing
// that the next lab command does not clear.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace testing::lab {

// The lab's fixed addresses (see scripts/lab/lib.sh).
inline constexpr const char* kGatewayIP = "10.77.2.2";
inline constexpr const char* kTestHost = "10.77.100.1";  // in the gateway namespace, only through a tunnel
// Outside the private ranges that a kill switch always lets through: one behind the gateway,
// reachable only through a tunnel, and one on the router, reachable only without.
inline constexpr const char* kPublicTestHost = "198.51.100.1";
inline constexpr const char* kInternetHost = "203.0.113.1";
// The client's link to the router, and the router's address on it.
inline constexpr const char* kClientLink = "c0";
inline constexpr const char* kRouterIP = "10.77.1.1";
inline constexpr const char* kOrganization = "lab";
inline constexpr const char* kEmail = "member@lab.test";
inline constexpr const char* kGatewayID = "lab-gw";

struct Options {
  std::string protocol = "tarnwisp";
  std::string id;  // empty: "<protocol prefix>-<pid>"
  int log_level = 4;
  // The time the daemon waits for each backend request past its burst ("200ms"); empty: the
  // built-in spacing.
  std::string backend_refill;
  // The root a package was installed under: the lab runs that package's daemon, client and
  // helpers from their installed paths instead of the build's. Empty: the build's.
  std::string installed;
};

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  bool timed_out = false;
  std::string out;
  std::string err;
};

// The text without its lines that hold marker.
std::string WithoutLines(const std::string& text, const std::string& marker);

// Runs argv (a path, or a name looked up in PATH) with input on its standard input; killed
// after the limit.
Outcome RunCommand(const std::vector<std::string>& argv, const std::string& input = "",
                   std::chrono::milliseconds limit = std::chrono::seconds(120));

// A command left running in the background, its standard output and error in a file; killed
// with the object when still running.
class Background {
 public:
  static base::Result<std::unique_ptr<Background>> Start(const std::vector<std::string>& argv,
                                                         const std::string& output);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Waits until the output holds the text; false when the command ended or the limit passed first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const;
  // Sends the signal and waits for the end, with SIGKILL after the limit; the exit status, or
  // 128 + signal.
  int Stop(int signal, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::string Output() const;

 private:
  Background() = default;
  base::Child child_;
  std::string output_;
};

class Lab {
 public:
  static base::Result<std::unique_ptr<Lab>> Up(const Options& options);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // A command in the client's network and mount namespaces, as root. `skyfarrow` is the built one
  // run as the lab's member of group skyfarrow, as a user runs it; CliProgram() runs it as root.
  Outcome Client(const std::vector<std::string>& argv, const std::string& input = "",
                 std::chrono::milliseconds limit = std::chrono::seconds(120)) const;
  // A command in the gateway's or the router's network namespace.
  Outcome Gateway(const std::vector<std::string>& argv) const;
  Outcome Router(const std::vector<std::string>& argv) const;
  // `skyfarrow login` with the organisation's member and password (the method chosen on stdin).
  Outcome Login() const;
  // A command in the client's namespaces left running, its output in the file.
  base::Result<std::unique_ptr<Background>> StartClient(const std::vector<std::string>& argv,
                                                        const std::string& output) const;
  // A command in the router's network namespace left running, its output in the file.
  base::Result<std::unique_ptr<Background>> StartRouter(const std::vector<std::string>& argv,
                                                        const std::string& output) const;
  // The daemon alone: signalled ("TERM", "INT" or "KILL") and awaited, its exit status printed as
  // "daemon exit status N" (a normal shut-down gives 0, the shut-down watchdog 1); started again.
  Outcome DaemonStop(const std::string& signal = "TERM") const;
  Outcome DaemonStart() const;

  // Polls `skyfarrow status` until a line of it reads `line` (true), or the limit passes (false;
  // the last output in *last). `skyfarrow disconnect` returns once the daemon took the request,
  // before the tunnel's teardown has ended with the status "Disconnected".
  bool AwaitStatus(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(30),
                   std::string* last = nullptr) const;

  // Polls a file of the state directory until its text from byte `from` on holds `text` (true), or
  // the limit passes (false).
  bool AwaitStateFile(const std::string& name, const std::string& text, size_t from,
                      std::chrono::milliseconds limit) const;

  // Every backend request is answered with 500 while on.
  Outcome BackendFail(bool on) const;
  // The link between the router and the gateway: down, the gateway is gone for the client.
  Outcome GatewayLink(bool up) const;

  // The built `skyfarrow` by its path: through Client it runs as root.
  std::string CliProgram() const { return build_ + "/cmd/cli/skyfarrow"; }
  // The build folder the lab runs its programs from.
  const std::string& build() const { return build_; }

  // The client's network namespace as the host names it (/run/netns/<name>).
  std::string ClientNetns() const { return "sflab-" + id_ + "-client"; }

  // The daemon's IPC socket as the host sees it.
  std::string Socket() const { return state_ + "/client/run-skyfarrow/skyfarrow.sock"; }
  // The host folders the daemon sees as /run/skyfarrow, /var/lib/skyfarrow and /etc/skyfarrow.
  std::string RunDir() const { return state_ + "/client/run-skyfarrow"; }
  std::string VarLibDir() const { return state_ + "/client/var-lib-skyfarrow"; }
  std::string EtcDir() const { return state_ + "/client/etc-skyfarrow"; }

  const std::string& id() const { return id_; }
  // The lab's state directory (logs: daemon.log, backend.log; gateway/ of the plug-in).
  const std::string& state() const { return state_; }
  // The text of a file in the state directory ("" when missing).
  std::string StateFile(const std::string& name) const;

 private:
  Lab() = default;
  std::vector<std::string> Base() const;
  // The lab command that runs argv in a namespace ("exec-client", "exec-router", "exec-gateway").
  std::vector<std::string> Exec(const char* where, const std::vector<std::string>& argv) const;
  std::string id_, state_, script_, build_;
};

}  // namespace testing::lab
