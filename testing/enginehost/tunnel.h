// Two engines in two network namespaces joined through a third, routing namespace: each side
// reaches the other's underlay address only through its default route. Each engine runs as an
// engine_host process configured over its Unix socket. Used by the end-to-end tests and the
// throughput benchmark; everything it makes goes with the object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/time.h"
#include "testing/netns/netns.h"

namespace testing::enginehost {

// A child process whose standard output is read line by line.
class Process {
 public:
  static base::Result<std::unique_ptr<Process>> Start(const std::vector<std::string>& argv);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The next line, or none when the process closed its output or timeout passed first.
  std::optional<std::string> ReadLine(base::Duration timeout);
  // The first line that starts with prefix; lines before it are skipped.
  std::optional<std::string> WaitFor(std::string_view prefix, base::Duration timeout);
  // SIGTERM, then waits; the exit status (128 + signal when killed).
  int Stop();
  pid_t pid() const { return pid_; }

 private:
  Process() = default;
  pid_t pid_ = -1;
  base::Child child_;
  int out_ = -1;
  bool stopped_ = false;
  int status_ = -1;
  base::Channel<std::string> lines_{4096};
  std::thread reader_;
};

// Sends one configuration request to the socket and answers the reply up to its blank line.
base::Result<std::string> UapiRequest(const std::string& socket_path, std::string_view request);

// The path of a program built beside the tests (under SF_BINARY_DIR, else the build directory
// this library was built in).
std::string BuiltProgram(std::string_view relative);

struct TunnelOptions {
  int mtu_a = 1420;
  int mtu_b = 1420;
  bool start_a = true;  // false: A's underlay exists for a client of the test's own
  bool start_b = true;  // false: B's underlay exists but no engine answers there
  bool verbose = false;
  int workers = 0;         // crypto workers of each kind; 0: the engine's default
  bool offloads_a = true;  // false: A's TUN device passes one packet per read and write
  bool offloads_b = true;
  std::string engine_host;  // the engine program to run; empty: the one built beside the tests
};

class Tunnel {
 public:
  // Underlay: A 10.0.1.2 -- 10.0.1.1 R 10.0.2.1 -- 10.0.2.2 B; tunnel: A 10.200.0.1, B 10.200.0.2.
  static base::Result<std::unique_ptr<Tunnel>> Create(const TunnelOptions& options = {});
  ~Tunnel();

  // Keys, ports, endpoints and allowed IPs for both sides (only A when B has no engine).
  base::Result<void> Configure();

  testing::netns::Netns& a() { return *a_; }
  testing::netns::Netns& r() { return *r_; }
  testing::netns::Netns& b() { return *b_; }
  Process& engine_a() { return *engine_a_; }
  Process* engine_b() { return engine_b_.get(); }
  const std::string& uapi_a() const { return uapi_a_; }
  const std::string& uapi_b() const { return uapi_b_; }
  // Standard base64 of each engine's public key, as the state lines carry it.
  const std::string& public_a() const { return pub_a_b64_; }
  const std::string& public_b() const { return pub_b_b64_; }
  // Lower-case hex of each public key, as configuration requests carry it.
  const std::string& public_a_hex() const { return pub_a_hex_; }
  const std::string& public_b_hex() const { return pub_b_hex_; }

 private:
  Tunnel() = default;
  base::Result<void> Build(const TunnelOptions& options);

  std::optional<testing::netns::Netns> a_, r_, b_;
  std::string dir_;
  std::string uapi_a_, uapi_b_;
  std::string priv_a_hex_, priv_b_hex_, pub_a_hex_, pub_b_hex_, pub_a_b64_, pub_b_b64_;
  std::unique_ptr<Process> engine_a_, engine_b_;
};

}  // namespace testing::enginehost
