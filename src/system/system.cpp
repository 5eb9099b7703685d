/*
 * Reports facts about the host and turns process events into a login-screen signal. Events arrive
 * on the poller's thread in OnProcessChange, which finds the display manager once, maps the
 * process to a stage, checks its origin, records the time and then emits the event.
 * HasInteractiveUser combines that time with the login records, through GraphicalUserActive. Each
 * piece of shared state has its own mutex, and none is held during a guess, an emit or the wait
 * for the poller to stop. Objects come from NewSystem, which ties the poller to the System without
 * a reference cycle.
 */
#include "system/system.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#include <utmpx.h>

#include <regex>
#include <sstream>
#include <vector>

#include "base/strings.h"

namespace sys {

using namespace std::chrono_literals;

const base::Error ErrUnexpectedVersion = base::NewError("unexpected version string");

namespace {

const base::Error ErrParsing = base::NewError("error parsing");
const base::Error ErrIDNotFound = base::NewError("id not found");

std::string TrimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  // Blank input must return here, because substr from npos would throw.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// Returns the first capture group. The pattern must match the whole trimmed text, so a final
// newline does not spoil the match; a pattern without a group fails like a mismatch.
base::Result<std::string> ParseFrom(fs::FS& fsys, const std::string& path, const std::string& pattern) {
  auto content = fs::ReadFile(fsys, path);
  if (!content) return base::Fail(content.error());
  std::smatch m;
  std::string text = TrimSpace(*content);
  if (std::regex_match(text, m, std::regex(pattern)) && m.size() > 1) return m[1].str();
  return base::Fail(ErrUnexpectedVersion);
}

class Real : public Host {
 public:
  Real(std::string utmp, std::string proc) : utmp_(std::move(utmp)), proc_(std::move(proc)) {}

  base::Result<std::vector<std::string>> Users() override {
    // The login records are read with plain reads so that no process-wide utmp state is touched.
    int fd = ::open(utmp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::ErrnoError(errno, "open " + utmp_));
    std::vector<std::string> users;
    struct utmpx rec;
    for (;;) {
      ssize_t n = ::read(fd, &rec, sizeof rec);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because close may overwrite errno.
        int e = errno;
        ::close(fd);
        return base::Fail(base::ErrnoError(e, "read " + utmp_));
      }
      // Zero bytes mark the end of the file. A partial record ends the loop as well, and the users
      // found so far are kept.
      if (n != static_cast<ssize_t>(sizeof rec)) break;
      // ut_user has no terminating null when the name fills the field, so the length is bounded. A
      // user with two sessions is listed twice.
      if (rec.ut_type == USER_PROCESS) users.emplace_back(rec.ut_user, strnlen(rec.ut_user, sizeof rec.ut_user));
    }
    ::close(fd);
    return users;
  }

  base::Result<base::Duration> Uptime() override {
    auto fsys = fs::DirFS(proc_);
    auto content = fs::ReadFile(*fsys, "uptime");
    if (!content) return base::Fail(content.error());
    double secs = 0;
    std::istringstream in(*content);
    if (!(in >> secs)) return base::Fail(base::NewError("unexpected uptime: " + *content));
    // Drops the fraction: "350.72 1200.10" gives 350 s.
    return std::chrono::seconds(static_cast<int64_t>(secs));
  }

  base::Result<std::optional<uint32_t>> UserID(const std::string& name) override {
    struct passwd pw;
    struct passwd* found = nullptr;
    // The strings of the passwd entry live in this buffer. If it is too small, the look-up fails
    // with ERANGE, which is returned as an error and not as a missing account.
    std::vector<char> buf(16 * 1024);
    int err = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    // getpwnam_r returns its error number instead of setting errno.
    if (err != 0) return base::Fail(base::ErrnoError(err, "look up user " + name));
    if (!found) return std::optional<uint32_t>();
    return std::optional<uint32_t>(found->pw_uid);
  }

 private:
  std::string utmp_;
  std::string proc_;
};

}  // namespace

std::shared_ptr<Host> RealHost(std::string utmp_path, std::string proc_root) {
  return std::make_shared<Real>(std::move(utmp_path), std::move(proc_root));
}

base::Result<std::string> DistroID(fs::FS& fsys) {
  auto content = fs::ReadFile(fsys, "etc/os-release");
  if (!content) return base::Fail(content.error());
  std::optional<std::string> id;
  std::string_view rest = *content;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A final newline leaves nothing behind it, so the loop ends without an empty last line, which
    // would fail the split below.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > 64 * 1024) return base::Fail(base::NewError("bufio.Scanner: token too long"));
    auto parts = base::Split(line, "=");
    // One line that does not split into exactly two parts fails the whole look-up, even when the
    // ID was already found.
    if (parts.size() != 2) return base::Fail(ErrParsing);
    if (TrimSpace(parts[0]) == "ID") id = TrimSpace(parts[1]);
  }
  if (!id) return base::Fail(ErrIDNotFound);
  return *id;
}

base::Result<std::string> KernelVersion(fs::FS& fsys, const std::string& distro_id) {
  std::string version;
  if (distro_id == "debian" || distro_id == "devuan") {
    // The greedy pattern takes the text after the last " Debian " up to the last space: "... SMP
    // Debian 6.1.55-1 (x)" gives "6.1.55-1". A failure here is not returned; it leads to the
    // general case below.
    if (auto v = ParseFrom(fsys, "proc/version", ".* Debian (.*) .*$")) version = *v;
  } else if (distro_id == "ubuntu") {
    if (auto v = ParseFrom(fsys, "proc/version_signature", "^Ubuntu .* (.*)$")) version = *v;
  }
  if (version.empty()) {
    auto content = fs::ReadFile(fsys, "proc/version");
    if (!content) return base::Fail(content.error());
    auto pieces = base::Split(*content, " ");
    if (pieces.size() < 3) return base::Fail(ErrUnexpectedVersion);
    // "Linux version 6.1.0-13-amd64 ..." gives "6.1.0-13-amd64", which the cut at the first dash
    // makes "6.1.0".
    version = pieces[2];
  }
  if (auto dash = version.find('-'); dash != std::string::npos && dash != 0) version.resize(dash);
  return version;
}

// The clock is kept by reference and must outlive this object.
System::System(std::shared_ptr<event::Interface> events, std::shared_ptr<fs::FS> fsys, logging::LoggerPtr l,
               std::shared_ptr<Host> host, base::Clock& clock)
    : events_(std::move(events)), fs_(std::move(fsys)), l_(std::move(l)), host_(std::move(host)), clock_(clock) {}

std::shared_ptr<System> NewSystem(const base::Context& ctx, proctrace::ProcTraceFactory factory,
                                  std::shared_ptr<event::Interface> events, std::shared_ptr<fs::FS> fsys,
                                  std::shared_ptr<proclist::Interface> list, logging::LoggerPtr l,
                                  std::shared_ptr<Host> host, base::Clock& clock) {
  std::shared_ptr<System> s(new System(std::move(events), fsys, l, std::move(host), clock));
  // The System owns the tracer and the tracer owns this callback, so a shared pointer here would
  // keep both alive for good. Locking it keeps the System alive for the length of one callback.
  std::weak_ptr<System> weak = s;
  auto trace = factory(
      ctx,
      [weak](const proctrace::Process& p, proctrace::StartOrExit ev, bool initial) {
        if (auto self = weak.lock()) self->OnProcessChange(p, ev, initial);
      },
      fsys, std::move(list), l);
  // The poller may already be calling OnProcessChange, hence the lock. Events that come before
  // this store find no tracer and are dropped.
  std::lock_guard lk(s->proc_trace_mu_);
  s->proc_trace_ = std::move(trace);
  return s;
}

void System::Close() {
  std::shared_ptr<proctrace::ProcTraceIntf> trace;
  {
    std::lock_guard lk(proc_trace_mu_);
    // Copied out so that the mutex is free during Close: the poller's callback takes the same
    // mutex, and waiting for its thread while holding it would deadlock.
    trace = proc_trace_;
  }
  if (trace) trace->Close();
}

void System::OnProcessChange(const proctrace::Process& p, proctrace::StartOrExit ev, bool initial) {
  std::shared_ptr<proctrace::ProcTraceIntf> trace;
  {
    std::lock_guard lk(proc_trace_mu_);
    trace = proc_trace_;
  }
  std::shared_ptr<const proctrace::DeskEnv> de;
  {
    std::lock_guard lk(desk_env_mu_);
    de = desk_env_;
  }
  if (!de) {
    if (!trace) return;
    auto guessed = trace->GuessDeskEnv(base::Background());
    if (!guessed) {
      // A host without a desktop never has a display manager to find: that is no fault.
      std::call_once(guess_failure_logged_, [&] {
        if (base::Is(guessed.error(), proctrace::ErrUnknownDeskEnv)) {
          l_->Info(logging::kInfo, guessed.error().Text());
        } else {
          l_->Error(guessed.error());
        }
      });
      // desk_env_ stays empty, so the next event asks again; the tracer itself limits how often
      // that lists processes.
      return;
    }
    de = *guessed;
    std::lock_guard lk(desk_env_mu_);
    desk_env_ = de;
  }
  auto screen = de->Matches(p, ev, initial);
  if (!screen) {
    l_->Error(screen.error());
    return;
  }
  // Stages 0 and 5 fall outside the range and leave the recorded time alone.
  if (*screen >= proctrace::kGreeter && *screen <= proctrace::kSubmitPassword) {
    if (auto genuine = Unforged(*de, p, *screen); !genuine) {
      std::call_once(forged_logged_, [&] {
        l_->WithField("pid", p.Pid)
            ->WithField("stage", proctrace::ScreenString(*screen))
            ->WithField("reason", genuine.error().Text())
            ->Info(logging::kDebug, "not the display manager's process, ignored");
      });
      return;
    }
    l_->Info(logging::kDebug, "login screen");
    {
      std::lock_guard lk(last_login_screen_mu_);
      // Recorded before the event goes out, so a listener that asks at once already sees the new
      // time.
      last_login_screen_ = clock_.Now();
    }
    events_->Emit("system_user_change");
  }
}

base::Result<void> System::Unforged(const proctrace::DeskEnv& de, const proctrace::Process& p, proctrace::Screen s) {
  auto origin = de.OriginOf(s);
  if (!origin) return base::Fail(base::NewError("no program of the display manager gives this stage"));
  proctrace::Owners owners;
  // Root's processes need no look-up.
  if (p.Uid && *p.Uid != 0) {
    if (origin->owner == proctrace::Owner::kManagerAccount) {
      auto uid = host_->UserID(std::string(origin->account));
      if (!uid) return base::Fail(uid.error());
      owners.manager = *uid;
    } else if (origin->owner == proctrace::Owner::kLoggedInUser) {
      auto users = host_->Users();
      if (!users) return base::Fail(users.error());
      for (const auto& name : *users) {
        auto uid = host_->UserID(name);
        // A name that cannot be resolved is passed over, so one bad record does not shut out the
        // other users. A failed look-up of the manager's account, in contrast, fails the check.
        if (uid && *uid) owners.logged_in.push_back(**uid);
      }
    }
  }
  return proctrace::CheckOrigin(*origin, p, owners);
}

base::Result<bool> System::GraphicalUserActive() {
  {
    std::lock_guard lk(desk_env_mu_);
    if (!desk_env_) return base::Fail(proctrace::ErrUnknownDeskEnv);
  }
  base::Time last;
  {
    std::lock_guard lk(last_login_screen_mu_);
    last = last_login_screen_;
  }
  // While no login screen has been seen, the user counts as active. After one, exactly 300 s is
  // still inactive and 301 s is active.
  if (last.IsZero()) return true;
  return clock_.Now().Sub(last) > 300s;
}

base::Result<bool> System::HasInteractiveUser(const base::Context&) {
  auto users = host_->Users();
  if (!users) return base::Fail(users.error());
  {
    std::lock_guard lk(initial_login_mu_);
    // Until a user first appears, the login records alone decide. The first call that finds one
    // returns true whatever the login screen shows, and later calls go on to the graphical check.
    if (!initial_login_) {
      if (users->empty()) return false;
      initial_login_ = true;
      return true;
    }
  }
  auto active = GraphicalUserActive();
  if (active) return *active;
  if (base::Is(active.error(), proctrace::ErrUnknownDeskEnv)) {
    base::Time now = clock_.Now();
    bool log = false;
    {
      std::lock_guard lk(unknown_desk_env_log_mu_);
      log = now.Sub(unknown_desk_env_log_) > 1h;
      unknown_desk_env_log_ = now;
    }
    if (log) l_->Error(active.error());
  } else {
    l_->Error(active.error());
  }
  // Without a usable graphical answer, any login record counts as an interactive user.
  return !users->empty();
}

base::Result<bool> System::IsServer(const base::Context&) {
  auto docker = fs_->Stat("/.dockerenv");
  if (docker) {
    l_->Info(logging::kDebug, "running on docker");
    return true;
  }
  // Only a missing file means "not in a container"; another error leaves the question open and is
  // returned.
  if (!fs::IsNotExist(docker.error())) return base::Fail(docker.error());
  auto tcp = fs::ReadFile(*fs_, "/proc/net/tcp");
  if (!tcp) return base::Fail(tcp.error());
  std::istringstream in(*tcp);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first, local;
    if (!(fields >> first >> local)) continue;
    auto parts = base::Split(local, ":");
    // Eight hex digits fit in 32 bits, so strtoul cannot overflow. Empty text is refused here
    // because it would pass the end check below as port 0.
    if (parts.size() != 2 || parts[1].empty() || parts[1].size() > 8) continue;
    char* end = nullptr;
    unsigned long port = std::strtoul(parts[1].c_str(), &end, 16);
    // The port is in hex: "0100007F:0016" has port 0x16, which is 22. The end check refuses text
    // with other characters after the digits.
    if (*end == '\0' && port == 22) return true;
  }
  return false;
}

base::Result<base::Duration> System::Uptime(const base::Context&) { return host_->Uptime(); }

}  // namespace sys
