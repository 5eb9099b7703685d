// skyfarrow-charon: strongSwan's charon for the daemon's IKEv2 driver.
//
// Charon runs in a mount namespace of its own in which the driver's run directory is mounted
// over /run, so its pid file and VICI socket land in that directory and never meet a charon
// the host may run. Before the driver can see the VICI socket, the CA certificates that
// authenticate the gateways are loaded into charon; only then is the socket given its final
// name. Signals SIGTERM and SIGINT are passed on; the exit status is charon's.
//
// Environment (all optional): SKYFARROW_IKEV2_DIR (run directory), SKYFARROW_CHARON (the charon
// program), SKYFARROW_CHARON_CACERTS (folder of PEM CA certificates), SKYFARROW_CHARON_KERNEL
// ("libipsec" makes charon handle ESP itself in userspace instead of the kernel).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/file.h"
#include "base/process.h"
#include "vpndri/ikev2/vici/vici.h"

namespace {

constexpr const char* kBootSocket = ".charon.vici.boot";
constexpr const char* kSocket = "charon.vici";
// How long charon has to answer on its boot socket; the driver stops waiting for the final
// socket a little earlier.
constexpr auto kStartTimeout = std::chrono::seconds(10);
// Charon's routing table and the priority of its rule, as the driver clears them.
constexpr unsigned kRoutingTable = 2220;

volatile sig_atomic_t g_child = 0;

void Forward(int sig) {
  if (g_child > 0) kill(g_child, sig);
}

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string Config(bool libipsec) {
  std::string plugins =
      "random nonce aes sha1 sha2 hmac kdf openssl pem pkcs1 pkcs8 x509 revocation constraints pubkey eap-identity "
      "eap-mschapv2";
  // The userspace IPsec backend has to come before the kernel one to take the SAs.
  if (libipsec) plugins += " kernel-libipsec";
  plugins += " kernel-netlink socket-default vici";
  // Beside a charon the host may run itself, which holds UDP 500 and 4500 on every address, this
  // one takes random local ports (the gateway is still reached on 500, then 4500), files its
  // routes in a table of its own (the driver's kCharonTable) instead of the 220 of every charon,
  // and so never takes the host's IKE packets or routes, nor removes the host's routing rule when
  // it ends.
  //
  // A request the gateway does not answer is sent four times (2, 2.8 and 3.9 s apart) and given
  // up 5.5 s after the last, about 14 s after the first, instead of six times over nearly three
  // minutes: with the driver's liveness check this ends a tunnel whose gateway went away within
  // half a minute, and a connect to an unreachable gateway fails in time for the next try.
  return fmt::format(
      "charon {{\n"
      "  load_modular = no\n"
      "  load = {}\n"
      "  install_virtual_ip = yes\n"
      "  port = 0\n"
      "  port_nat_t = 0\n"
      "  routing_table = {}\n"
      "  routing_table_prio = {}\n"
      "  retransmit_timeout = 2.0\n"
      "  retransmit_base = 1.4\n"
      "  retransmit_tries = 3\n"
      "  plugins {{\n"
      "    vici {{\n"
      "      socket = unix:///run/{}\n"
      "    }}\n"
      "  }}\n"
      "  filelog {{\n"
      "    stderr {{\n"
      "      default = 0\n"
      "    }}\n"
      "  }}\n"
      "}}\n",
      plugins, kRoutingTable, kRoutingTable, kBootSocket);
}

// Charon in its own mount namespace with dir mounted over /run, with this program's standard
// streams and arguments.
base::Result<base::Child> StartCharon(const std::string& dir, const std::string& program, char** argv) {
  base::LaunchOptions options{
      .env = base::EnvironmentWith({"STRONGSWAN_CONF=/run/strongswan.conf"}),
      .fds = {{STDIN_FILENO, STDIN_FILENO}, {STDOUT_FILENO, STDOUT_FILENO}, {STDERR_FILENO, STDERR_FILENO}},
      .death_signal = SIGTERM,
      .mount_namespace = base::MountNamespace{.bind_mounts = {{dir, "/run"}}},
  };
  for (char** a = argv + 1; *a; ++a) options.args.emplace_back(*a);
  return base::Launch(program, std::move(options));
}

// The launcher's "fork/exec PROGRAM: [STEP: ]REASON" as this program has always said it.
int ReportStartFailure(const std::string& program, const base::Error& err) {
  const std::string prefix = "fork/exec " + program + ": ";
  const std::string reason = std::strerror(base::ErrnoOf(err));
  std::string text = err.Text();
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  if (text == reason) {
    std::fprintf(stderr, "skyfarrow-charon: exec %s: %s\n", program.c_str(), reason.c_str());
    return 127;
  }
  std::fprintf(stderr, "skyfarrow-charon: %s\n", text.c_str());
  return 1;
}

int ExitCode(const base::ExitStatus& status) { return status.signal != 0 ? 128 + status.signal : status.code; }

void LoadAuthorities(vpndri::ikev2::vici::Session& session, const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 4 && (n.ends_with(".pem") || n.ends_with(".crt"))) names.push_back(n);
  }
  closedir(d);
  for (const auto& n : names) {
    const std::string data = base::ReadFile(folder + "/" + n).value_or("");
    if (data.size() > 60000) continue;  // more than one VICI value holds
    vpndri::ikev2::vici::Message m;
    m.SetText("type", "X509");
    m.SetText("flag", "CA");
    m.SetText("data", data);
    auto r = session.CommandRequest("load-cert", m);
    if (!r) {
      std::fprintf(stderr, "skyfarrow-charon: load %s: %s\n", n.c_str(), r.error().Text().c_str());
    } else if (r->Text("success") != "yes") {
      std::fprintf(stderr, "skyfarrow-charon: load %s: %s\n", n.c_str(), r->Text("errmsg").c_str());
    }
  }
}

}  // namespace

int main(int, char** argv) {
  const std::string dir = Env("SKYFARROW_IKEV2_DIR", "/run/skyfarrow/.ikev2");
  const std::string program = Env("SKYFARROW_CHARON", "/usr/lib/ipsec/charon");
  const std::string cacerts = Env("SKYFARROW_CHARON_CACERTS", "/etc/skyfarrow/ipsec.d/cacerts");
  const bool libipsec = Env("SKYFARROW_CHARON_KERNEL", "") == "libipsec";

  const std::string conf_path = dir + "/strongswan.conf";
  {
    int fd = open(conf_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      std::fprintf(stderr, "skyfarrow-charon: %s: %s\n", conf_path.c_str(), std::strerror(errno));
      return 1;
    }
    std::string conf = Config(libipsec);
    bool ok = write(fd, conf.data(), conf.size()) == static_cast<ssize_t>(conf.size());
    close(fd);
    if (!ok) {
      std::fprintf(stderr, "skyfarrow-charon: write %s failed\n", conf_path.c_str());
      return 1;
    }
  }
  const std::string boot = dir + "/" + kBootSocket;
  unlink(boot.c_str());

  struct sigaction sa {};
  sa.sa_handler = Forward;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);

  auto child = StartCharon(dir, program, argv);
  if (!child) return ReportStartFailure(program, child.error());
  g_child = child->Pid();

  // Wait, bounded, until charon answers on the boot socket, load the authorities and hand the
  // socket over under its final name. Charon binds the socket before it listens on it, so a
  // socket that is there but refuses connections is waited for like a missing one: giving up on
  // it would expose a charon that trusts no gateway, and every connection would fail at IKE_AUTH.
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  bool handed_over = false;
  base::Error last;
  for (;;) {
    auto ended = child->WaitFor(std::chrono::milliseconds(0));
    if (!ended) return 1;
    if (*ended) return ExitCode(**ended);
    struct stat st {};
    if (stat(boot.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      auto s = vpndri::ikev2::vici::Session::Open(boot);
      if (s) {
        LoadAuthorities(**s, cacerts);
        if (rename(boot.c_str(), (dir + "/" + kSocket).c_str()) != 0) {
          std::fprintf(stderr, "skyfarrow-charon: rename socket: %s\n", std::strerror(errno));
        }
        handed_over = true;
        break;
      }
      last = s.error();
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    // A short wait that also ends when charon does.
    auto gone = child->WaitFor(std::chrono::milliseconds(10));
    if (!gone) return 1;
    if (*gone) return ExitCode(**gone);
  }
  if (!handed_over) {
    std::fprintf(stderr, "skyfarrow-charon: charon did not answer on %s: %s\n", boot.c_str(),
                 last ? last.Text().c_str() : "no socket");
    base::IgnoreError(child->Signal(SIGKILL), "charon may have ended on its own");
    base::IgnoreError(child->Wait(), "the start failed already");
    return 1;
  }

  auto status = child->Wait();
  if (!status) return 1;
  return ExitCode(*status);
}
