/*
 * Builds test networks by running the ip tool, and deletes each namespace when its owning object
 * goes. Commands pass through RunCommand, which reports the exit status as data, or through Run,
 * which turns a non-zero status into an error. Create first sweeps namespaces whose process has
 * died, since a killed test never runs its destructors. Only Enter makes a system call to switch
 * namespace, and it affects just the calling thread.
 */
#include "testing/netns/netns.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/process.h"

namespace testing::netns {
namespace {

constexpr std::string_view kPrefix = "sft-";

// Signal 0 delivers nothing and only checks the target. EPERM means that the process exists but
// belongs to another user, so its namespace must be kept.
bool ProcessAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Removes namespaces of ours whose creating process no longer runs.
void SweepStale() {
  DIR* dir = ::opendir("/run/netns");
  if (!dir) return;
  // Names are collected first and deleted after the directory is closed, because deleting changes
  // the directory being read.
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kPrefix)) continue;
    // sft-<tag>-<pid>-<n>: the pid is the second field from the end.
    auto last = name.rfind('-');
    if (last == std::string_view::npos || last == 0) continue;
    // Searching from the end allows dashes in the tag: "sft-a-b-123-0" still gives 123.
    auto before = name.rfind('-', last - 1);
    if (before == std::string_view::npos) continue;
    std::string_view pid_text = name.substr(before + 1, last - before - 1);
    pid_t pid = 0;
    auto [ptr, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    // The whole field must be a positive number. For kill, 0 and negative values address groups of
    // processes, so they would say nothing about one creator.
    if (ec != std::errc() || ptr != pid_text.data() + pid_text.size() || pid <= 0) continue;
    if (!ProcessAlive(pid)) stale.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : stale)
    base::IgnoreError(RunCommand({"ip", "netns", "delete", name}), "a namespace already gone is fine");
}

}  // namespace

base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail(base::NewError("run: no program"));
  auto child = base::Launch(argv[0], {.args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                                      .search_path = true,
                                      .stdout_pipe = true,
                                      .stderr_pipe = true});
  if (!child) {
    return base::Fail(base::ErrnoError(base::ErrnoOf(child.error()), fmt::format("run {}", argv[0])));
  }

  CommandResult result;
  // Both pipes are polled together. Reading one to its end first could hang, with the child
  // blocked on writing to the other once it is full.
  std::array<pollfd, 2> fds{pollfd{child->Stdout().Get(), POLLIN, 0}, pollfd{child->Stderr().Get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips entries with a negative descriptor, so a finished pipe no longer wakes the
        // loop. The child object still owns the real descriptor.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Waiting comes after the pipes are drained, since a child blocked on a full pipe would never
  // exit.
  auto status = child->Wait();
  if (!status) return base::Fail(base::ErrnoError(base::ErrnoOf(status.error()), "waitpid"));
  // A child killed by signal 9 reports 137, as in a shell.
  result.status = status->signal != 0 ? 128 + status->signal : status->code;
  return result;
}

base::Result<std::string> Run(const std::vector<std::string>& argv) {
  auto r = RunCommand(argv);
  if (!r) return base::Fail(r.error());
  if (r->status != 0) {
    return base::Fail(base::Errorf("{}: exit {}: {}", fmt::join(argv, " "), r->status, r->err));
  }
  return std::move(r->out);
}

base::Result<Netns> Netns::Create(std::string_view tag) {
  static std::atomic<int> counter{0};
  SweepStale();
  // The pid separates test processes running at once, and the atomic counter separates namespaces
  // within one process, even when threads create them together.
  std::string name = fmt::format("{}{}-{}-{}", kPrefix, tag, ::getpid(), counter.fetch_add(1));
  if (auto r = Run({"ip", "netns", "add", name}); !r) return base::Fail(r.error());
  // The object takes ownership before the loopback is set up, so a failure there deletes the
  // namespace on return.
  Netns ns(name);
  if (auto r = Run({"ip", "-n", name, "link", "set", "lo", "up"}); !r) return base::Fail(r.error());
  return ns;
}

Netns& Netns::operator=(Netns&& other) noexcept {
  // Without this test, a self-move would delete the namespace the object still names.
  if (this != &other) {
    if (!name_.empty())
      base::IgnoreError(RunCommand({"ip", "netns", "delete", name_}), "a namespace already gone is fine");
    name_ = std::exchange(other.name_, std::string());
  }
  return *this;
}

Netns::~Netns() {
  // An empty name marks a moved-from object, which owns nothing to delete.
  if (!name_.empty())
    base::IgnoreError(RunCommand({"ip", "netns", "delete", name_}), "a namespace already gone is fine");
}

base::Error Netns::Enter() const {
  int fd = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError(errno, "open " + path());
  int rc = ::setns(fd, CLONE_NEWNET);
  // close may change errno, so the setns result is saved before it.
  int saved = errno;
  ::close(fd);
  if (rc != 0) return base::ErrnoError(saved, "setns " + name_);
  return {};
}

base::Result<std::string> Netns::Exec(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
  return Run(argv);
}

// Unlike Exec, this hands a non-zero exit back as a result, so a test can examine a command that
// is expected to fail.
base::Result<CommandResult> Netns::ExecCommand(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
  return RunCommand(argv);
}

base::Result<void> AddVethPair(const Netns& a, std::string_view name_a, const Netns& b, std::string_view name_b) {
  // The peer is created directly inside b, so no separate step has to move it there.
  if (auto r = Run({"ip", "-n", a.name(), "link", "add", std::string(name_a), "type", "veth", "peer", "name",
                    std::string(name_b), "netns", b.name()});
      !r) {
    return base::Fail(r.error());
  }
  if (auto r = Run({"ip", "-n", a.name(), "link", "set", std::string(name_a), "up"}); !r) return base::Fail(r.error());
  if (auto r = Run({"ip", "-n", b.name(), "link", "set", std::string(name_b), "up"}); !r) return base::Fail(r.error());
  return {};
}

base::Result<void> AddAddress(const Netns& ns, std::string_view link, std::string_view prefix) {
  // nodad: an IPv6 address is usable at once instead of after duplicate detection.
  std::vector<std::string> argv{"ip", "-n", ns.name(), "addr", "add", std::string(prefix), "dev", std::string(link)};
  // A colon marks an IPv6 prefix; IPv4 addresses do not go through this detection and get no flag.
  if (prefix.find(':') != std::string_view::npos) argv.push_back("nodad");
  if (auto r = Run(argv); !r) return base::Fail(r.error());
  return {};
}

base::Result<void> AddLink(const Netns& ns, std::string_view link) {
  // Linux limits interface names to 15 bytes, so the added "p" leaves 14 for the link.
  std::string peer = std::string(link) + "p";
  if (auto r = Run({"ip", "-n", ns.name(), "link", "add", std::string(link), "type", "veth", "peer", "name", peer});
      !r) {
    return base::Fail(r.error());
  }
  // A veth end has carrier only while its peer is up too, so both are raised.
  for (const auto& name : {std::string(link), peer}) {
    if (auto r = Run({"ip", "-n", ns.name(), "link", "set", name, "up"}); !r) return base::Fail(r.error());
  }
  return {};
}

}  // namespace testing::netns
