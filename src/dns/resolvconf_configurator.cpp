/*
 * Changes and restores the host's name servers by building argument lists for the helper and
 * turning a failed run into a config error. For the plain file, SetDNS reads the current servers,
 * stops if they match, saves the original unless a backup is held, and then asks for the rewrite;
 * Reset and RevertLeftover ask for the revert. Two flags steer this: one says there is a rewrite
 * to undo, the other that the backup is the host's file, and a marker file carries the second
 * across restarts. The resolvconf variant keeps no such state and runs the helper on each call.
 */
#include "dns/resolvconf_configurator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/unique_fd.h"
#include "log/stdlog/stdlog.h"

namespace dns {
namespace {

// Serves both as the --mechanism value given to the helper and as the prefix of the error text, so
// a change here alters both.
constexpr char kEtcMessage[] = "/etc/resolv.conf";
constexpr char kToolMessage[] = "resolvconf";
// 65536 bytes; a line of exactly that length still passes.
constexpr size_t kMaxLine = 64 * 1024;

logging::stdlog::Entry EtcLog(const char* procedure) {
  return logging::stdlog::WithField("component", "etc_resolv_conf_dns").WithField("procedure", procedure);
}

logging::stdlog::Entry ToolLog(const char* procedure) {
  return logging::stdlog::WithField("component", "resolv_conf_tool_dns").WithField("procedure", procedure);
}

std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// The result points into the argument's storage and is valid only as long as that is.
std::string_view TrimSpace(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

void AppendServers(std::vector<std::string>& args, const std::vector<IP>& servers) {
  for (const auto& s : servers) args.push_back(s.String());
}

}  // namespace

bool EqualIPs(const std::vector<IP>& a, const std::vector<IP>& b) { return a == b; }

EtcResolvConfConfigurator::EtcResolvConfConfigurator(Exec exec, std::string etc_dir, std::string helper,
                                                     std::string held_marker)
    : exec_(std::move(exec)),
      etc_dir_(std::move(etc_dir)),
      helper_(std::move(helper)),
      held_marker_(std::move(held_marker)) {
  struct stat st {};
  // Only the marker's existence counts, not its content, and a failing lstat is taken as no
  // marker.
  if (!held_marker_.empty() && ::lstat(held_marker_.c_str(), &st) == 0) {
    backup_holds_original_ = true;
    updated_ = true;
  }
}

// A marker that cannot be written or removed leaves the state in memory for this run; the error
// is logged, and the worst outcome is the old behaviour after a restart.
void EtcResolvConfConfigurator::SetHeld(bool held) {
  backup_holds_original_ = held;
  if (held_marker_.empty()) return;
  if (held) {
    // Nothing is written: an existing marker is accepted as it is, and a symlink at this path
    // makes the open fail.
    base::UniqueFd fd(::open(held_marker_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) EtcLog("set_dns").Error(base::ErrnoError(errno, "create " + held_marker_));
  } else if (::unlink(held_marker_.c_str()) != 0 && errno != ENOENT) {
    EtcLog("reset").Error(base::ErrnoError(errno, "remove " + held_marker_));
  }
}

base::Result<std::vector<IP>> EtcResolvConfConfigurator::parseConfig() const {
  std::ifstream in(etc_dir_ + "/resolv.conf", std::ios::binary);
  if (!in) return base::Fail(base::ErrnoError(errno, "open resolv.conf"));
  std::vector<IP> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) return base::Fail(base::NewError("bufio.Scanner: token too long"));
    auto t = TrimSpace(line);
    if (t.empty() || t.front() == '#' || t.front() == ';') continue;
    auto words = Fields(t);
    // A bare "nameserver" and other words such as "nameservers" are passed over, not treated as
    // errors.
    if (words.size() < 2 || words[0] != "nameserver") continue;
    for (size_t i = 1; i < words.size(); ++i) {
      auto ip = base::ParseAddr(words[i]);
      // One bad address discards the servers read so far, so SetDNS sees an error and not a
      // partial list that might happen to match.
      if (!ip) return base::Fail(ip.error());
      out.push_back(std::move(*ip));
    }
  }
  if (in.bad()) return base::Fail(base::ErrnoError(errno, "read resolv.conf"));
  return out;
}

base::Result<> EtcResolvConfConfigurator::Run(const std::vector<std::string>& args, const char* procedure) {
  auto res = exec_(helper_, args);
  if (!res.error) return {};
  EtcLog(procedure).Trace(res.output);
  return base::Fail(NewConfigError(res.error, kEtcMessage));
}

base::Result<> EtcResolvConfConfigurator::SetDNS(const NetIface&, const std::vector<IP>& servers, bool) {
  auto current = parseConfig();
  if (!current) {
    // After any read error the code goes on to the rewrite; a missing file is an ordinary case and
    // is not logged.
    if (base::ErrnoOf(current.error()) != ENOENT) EtcLog("set_dns").Error(current.error());
  } else if (EqualIPs(*current, servers)) {
    // While the backup holds the host's file, this one is a rewrite of ours that Reset must undo.
    if (backup_holds_original_) updated_ = true;
    return {};
  }
  // Save only while the file still holds the host's own servers: after a rewrite (reverted or
  // not) it may hold the tunnel's, and saving those would lose the original for good.
  if (!backup_holds_original_) {
    if (auto r = Run({"save"}, "set_dns"); !r) return r;
    // Recorded before the rewrite starts, so a process killed during the set leaves the marker
    // behind, and a retry after a failed set does not save again.
    SetHeld(true);
  }
  std::vector<std::string> args = {"--mechanism", kEtcMessage, "set", "nameservers"};
  AppendServers(args, servers);
  if (auto r = Run(args, "set_dns"); !r) return r;
  updated_ = true;
  return {};
}

base::Result<> EtcResolvConfConfigurator::Reset(const NetIface&) {
  if (!updated_) return {};
  updated_ = false;  // a failed revert is not repeated by the next Reset
  // On failure the backup stays marked as held, which keeps the next SetDNS from saving over it.
  if (auto r = Run({"revert"}, "reset"); !r) return r;
  SetHeld(false);
  return {};
}

base::Result<> EtcResolvConfConfigurator::RevertLeftover() {
  if (!backup_holds_original_) return {};
  EtcLog("revert_leftover").Info("restoring /etc/resolv.conf left rewritten by an earlier run");
  // Unlike Reset, this clears updated_ only after success, so when the revert fails here the next
  // Reset tries it again.
  if (auto r = Run({"revert"}, "revert_leftover"); !r) return r;
  updated_ = false;
  SetHeld(false);
  return {};
}

ResolvConfToolConfigurator::ResolvConfToolConfigurator(Exec exec, std::string helper)
    : exec_(std::move(exec)), helper_(std::move(helper)) {}

base::Result<> ResolvConfToolConfigurator::Run(const std::vector<std::string>& args, const char* procedure) {
  auto res = exec_(helper_, args);
  if (!res.error) return {};
  // Logged as an error, while the file variant logs the helper's output at trace level.
  ToolLog(procedure).Error(res.output);
  return base::Fail(NewConfigError(res.error, kToolMessage));
}

base::Result<> ResolvConfToolConfigurator::SetDNS(const NetIface& iface, const std::vector<IP>& servers, bool) {
  std::vector<std::string> args = {"--mechanism", kToolMessage, "--intf", iface.Name, "set", "nameservers"};
  AppendServers(args, servers);
  return Run(args, "set_dns");
}

base::Result<> ResolvConfToolConfigurator::Reset(const NetIface& iface) {
  return Run({"--mechanism", kToolMessage, "--intf", iface.Name, "revert"}, "reset");
}

}  // namespace dns
