#include "vpndri/process_record.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/file.h"
#include "base/unique_fd.h"

namespace vpndri {
namespace {

// The start time of the process in clock ticks after boot (field 22 of /proc/PID/stat); the
// fields are counted after the command name's closing parenthesis, which may hold blanks.
std::optional<uint64_t> StartTime(pid_t pid) {
  auto stat = base::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // After ")": state is field 3, so the start time is the 20th field from here.
  int field = 2;
  size_t at = 0;
  while (at < rest.size()) {
    while (at < rest.size() && rest[at] == ' ') ++at;
    size_t end = rest.find(' ', at);
    if (end == std::string_view::npos) end = rest.size();
    if (++field == 22) {
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(rest.data() + at, rest.data() + end, v);
      if (ec != std::errc() || p != rest.data() + end) return std::nullopt;
      return v;
    }
    at = end;
  }
  return std::nullopt;
}

struct Record {
  pid_t pid;
  uint64_t start;
};

std::optional<Record> ParseRecord(const std::string& text) {
  long pid = 0;
  unsigned long long start = 0;
  if (std::sscanf(text.c_str(), "%ld %llu", &pid, &start) != 2 || pid <= 1) return std::nullopt;
  return Record{static_cast<pid_t>(pid), start};
}

}  // namespace

base::Result<void> RecordProcess(const std::string& path, pid_t pid) {
  auto start = StartTime(pid);
  if (!start) return base::Fail(base::Errorf("record process {}: no start time", pid));
  const std::string tmp = path + ".new";
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(base::ErrnoError(errno, "open " + tmp));
  if (auto r = base::WriteAll(fd.Get(), fmt::format("{} {}\n", pid, *start)); !r) return r;
  if (auto r = fd.Close(); !r) return r;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::Fail(base::ErrnoError(errno, "rename " + tmp));
  return {};
}

void ForgetProcess(const std::string& path) { ::unlink(path.c_str()); }

std::optional<pid_t> RecordedProcess(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  auto record = ParseRecord(*text);
  if (!record) return std::nullopt;
  auto now = StartTime(record->pid);
  if (!now || *now != record->start) return std::nullopt;
  return record->pid;
}

base::Result<bool> EndRecordedProcess(const std::string& path, std::chrono::milliseconds limit) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::ErrnoOf(text.error()) == ENOENT) return false;
    return base::Fail(text.error());
  }
  ForgetProcess(path);
  auto record = ParseRecord(*text);
  if (!record) return false;
  const pid_t pid = record->pid;
  const uint64_t start = record->start;
  // The descriptor holds on to this process: once it is open, the number cannot move on.
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!pidfd) return false;
  auto now = StartTime(static_cast<pid_t>(pid));
  if (!now || *now != start) return false;
  // A process that leads its own group takes what it started with it (charon behind its
  // wrapper).
  const bool leads_group = ::getpgid(static_cast<pid_t>(pid)) == static_cast<pid_t>(pid);
  auto send = [&](int sig) {
    bool sent = ::syscall(SYS_pidfd_send_signal, pidfd.Get(), sig, nullptr, 0) == 0;
    if (sent && leads_group && sig == SIGKILL) ::killpg(static_cast<pid_t>(pid), sig);
    return sent;
  };
  if (!send(SIGTERM)) return true;
  pollfd p{.fd = pidfd.Get(), .events = POLLIN, .revents = 0};
  int r;
  while ((r = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {}
  if (r == 0) send(SIGKILL);
  return true;
}

}  // namespace vpndri
