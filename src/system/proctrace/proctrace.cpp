/*
 * Reports process starts and exits and holds the rules that read login and lock screens from them.
 * A ProcTrace thread polls the process list, compares it with the processes it knows and passes
 * each difference to the callback. GuessDeskEnv picks the rules of GDM, SDDM or LightDM from the
 * running display manager and the installed files. Matches then maps an event to a screen, and
 * OriginOf with CheckOrigin tells whether the process is one that may stand for it. Poller and
 * guess share cycle numbers under guess_mu_, which keep a failed guess from being repeated
 * needlessly.
 */
#include "system/proctrace/proctrace.h"

#include <algorithm>
#include <mutex>

namespace sys::proctrace {

// The definite answer of a guess, told apart from errors such as a failed listing: GuessDeskEnv
// decides by it when to try again.
const base::Error ErrUnknownDeskEnv = base::NewError("unknown desktop environment");

// Fixed rather than taken from PATH. The list serves both the search for installed programs and
// the check of where a running one lies; entries have no trailing slash because both uses add it.
const char* const kProgramDirs[8] = {
    "/bin",           "/sbin",           "/usr/bin",     "/usr/sbin",
    "/usr/local/bin", "/usr/local/sbin", "/usr/libexec", "/usr/lib/x86_64-linux-gnu/libexec"};

std::string ScreenString(int screen) {
  switch (screen) {
    case kUnknown: return "unknown";
    case kGreeter: return "greeter";
    case kLockScreen: return "lock screen";
    case kEnterPassword: return "enter password";
    case kSubmitPassword: return "submit password";
    case kStartDesktop: return "start desktop";
    default: return "undefined";
  }
}

namespace {
bool StartsWith(const std::string& s, std::string_view p) { return s.starts_with(p); }

// The part after the last "/" of the text before the first blank.
std::string FirstWordName(const std::string& cmd) {
  // The cut at the blank must come first: in "gdm-session-worker [pam/gdm-password]" the last
  // slash belongs to the argument. Unlike Process::Basename, an empty text gives an empty name and
  // trailing slashes are not removed.
  std::string first = cmd.substr(0, cmd.find(' '));
  auto slash = first.rfind('/');
  return slash == std::string::npos ? first : first.substr(slash + 1);
}

bool InProgramDir(std::string_view exe, std::string_view program) {
  return std::any_of(std::begin(kProgramDirs), std::end(kProgramDirs), [&](std::string_view dir) {
    // The exact length rules out subdirectories and keeps the index in range. For "/usr/bin" and
    // "sddm-greeter" it is 8 + 1 + 12 = 21, so "/usr/bin/x/sddm-greeter" with 23 does not match.
    return exe.size() == dir.size() + 1 + program.size() && exe.starts_with(dir) && exe[dir.size()] == '/' &&
           exe.ends_with(program);
  });
}
}  // namespace

// These are the names Guess looks for, and the two must stay in step: a manager missing here would
// not reopen guessing after a definite failure.
bool NamedLikeDisplayManager(const Process& p) {
  std::string name = FirstWordName(p.Cmd);
  return name == "gdm" || name == "gdm3" || name == "sddm" || name == "lightdm";
}

base::Result<void> CheckOrigin(const Origin& origin, const Process& p, const Owners& owners) {
  // A process whose status could not be read has this flag false as well and is refused here.
  if (!p.HostPidNamespace) return base::Fail(base::NewError("not in the host's PID namespace"));
  // Hidden from a reader without the right to inspect the process: the owner alone decides.
  if (!p.ExeHidden && !InProgramDir(p.Exe, origin.program)) {
    return base::Fail(base::Errorf("executable {:?} is not {} in a program directory", p.Exe, origin.program));
  }
  if (!p.Uid) return base::Fail(base::NewError("owner unknown"));
  // Root passes whatever owner the origin asks for, but only after the namespace and executable
  // checks.
  if (*p.Uid == 0) return {};
  bool allowed = false;
  // With manager 120 and logged-in user 1000, a kLoggedInUser program passes for 1000 and fails
  // for 120. kRoot admits nobody beyond the user ID 0 accepted above.
  switch (origin.owner) {
    case Owner::kRoot: break;
    case Owner::kManagerAccount: allowed = owners.manager == p.Uid; break;
    case Owner::kLoggedInUser:
      allowed = std::find(owners.logged_in.begin(), owners.logged_in.end(), *p.Uid) != owners.logged_in.end();
      break;
  }
  if (!allowed) return base::Fail(base::Errorf("owner {} may not run {}", *p.Uid, origin.program));
  return {};
}

base::Result<Screen> GDM::Matches(const Process& p, StartOrExit ev, bool initial) const {
  if (ev == kStart) {
    if (StartsWith(p.Cmd, "gdm-session-worker [pam/gdm-launch-environment]")) return kGreeter;
    // A password worker already there in the first pass does not show that a prompt has just
    // opened, so it is not reported as one.
    if (StartsWith(p.Cmd, "gdm-session-worker [pam/gdm-password]") && !initial) return kEnterPassword;
    if (p.Cmd.find("nautilus") != std::string::npos) return kStartDesktop;
  } else if (ev == kExit) {
    if (StartsWith(p.Cmd, "gdm-session-worker [pam/gdm-password]")) return kSubmitPassword;
  }
  // An event that means nothing to these rules is a normal result, not an error.
  return kUnknown;
}

// kStartDesktop has no origin, so there is nothing to hand to CheckOrigin for it.
std::optional<Origin> GDM::OriginOf(Screen s) const {
  if (s == kGreeter || s == kEnterPassword || s == kSubmitPassword)
    return Origin{"gdm-session-worker", Owner::kRoot, ""};
  return std::nullopt;
}

base::Result<Screen> LightDM::Matches(const Process& p, StartOrExit ev, bool) const {
  if (ev == kStart) {
    if (StartsWith(p.Cmd, "/usr/sbin/lightdm-gtk-greeter")) return kGreeter;
    if (StartsWith(p.Cmd, "/usr/libexec/xfce4-screensaver-dialog")) return kLockScreen;
  } else if (ev == kExit) {
    // The greeter going away is taken as the session starting; these rules have no password
    // screens.
    if (StartsWith(p.Cmd, "/usr/sbin/lightdm-gtk-greeter")) return kStartDesktop;
  }
  return kUnknown;
}

std::optional<Origin> LightDM::OriginOf(Screen s) const {
  // An account is named only where the owner is kManagerAccount.
  if (s == kGreeter) return Origin{"lightdm-gtk-greeter", Owner::kManagerAccount, "lightdm"};
  if (s == kLockScreen) return Origin{"xfce4-screensaver-dialog", Owner::kLoggedInUser, ""};
  return std::nullopt;
}

base::Result<Screen> SDDM::Matches(const Process& p, StartOrExit ev, bool) const {
  // Compares the name alone, so the directory does not matter here; InProgramDir looks at that,
  // through CheckOrigin.
  std::string base = p.Basename();
  if (ev == kStart) {
    if (base == "sddm-greeter") return kGreeter;
    if (base == "kscreenlocker_greet") return kLockScreen;
    if (base == "kcheckpass") return kEnterPassword;
  } else if (ev == kExit) {
    // One kcheckpass run spans one password: its start means entering, its exit submitting.
    if (base == "kcheckpass") return kSubmitPassword;
    if (base == "sddm-greeter" || base == "kscreenlocker_greet") return kStartDesktop;
  }
  return kUnknown;
}

std::optional<Origin> SDDM::OriginOf(Screen s) const {
  if (s == kGreeter) return Origin{"sddm-greeter", Owner::kManagerAccount, "sddm"};
  if (s == kLockScreen) return Origin{"kscreenlocker_greet", Owner::kLoggedInUser, ""};
  if (s == kEnterPassword || s == kSubmitPassword) return Origin{"kcheckpass", Owner::kLoggedInUser, ""};
  return std::nullopt;
}

ProcTrace::ProcTrace(const base::Context& ctx, ProcessCallback cb, std::shared_ptr<fs::FS> fs,
                     std::shared_ptr<proclist::Interface> list, logging::LoggerPtr l, base::Clock& clock)
    : fs_(std::move(fs)), list_(std::move(list)), l_(std::move(l)), on_process_change_(std::move(cb)), clock_(clock) {
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  // Started last, because Run uses the members at once and may call the callback before the
  // constructor returns.
  thread_ = std::thread([this] { Run(); });
}

// Must not run on the poller: Close would skip the join there, and destroying a joinable
// std::thread terminates the program.
ProcTrace::~ProcTrace() { Close(); }

// Waits for the poller unless called on it (from a callback): then the poller ends right after
// and its owner's Close, from another thread, is the one that joins it.
void ProcTrace::Close() {
  cancel_();
  std::lock_guard lk(join_mu_);
  // After the first join the thread is no longer joinable, so closing again does nothing.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ProcTrace::Run() {
  using namespace std::chrono_literals;
  base::Duration backoff = 1s;
  // True during the first pass only, whether or not its listing succeeds.
  bool initial = true;
  // The waits run to their end even when the context is cancelled; the loop checks it first.
  const base::Context never = base::Background();
  while (!ctx_.Done()) {
    auto listed = list_->Processes(ctx_, *l_);
    if (!listed) {
      l_->Error(listed.error());
      clock_.Sleep(never, backoff);
      // Failures in a row wait 1, 2, 4, 8, 16 and then 30 seconds; a successful listing starts
      // again at 1.
      backoff = std::min<base::Duration>(backoff * 2, 30s);
      initial = false;
      continue;
    }
    backoff = 1s;
    uint64_t cycle = 0;
    {
      std::lock_guard lk(guess_mu_);
      // Counts successful listings only, and before the callbacks, so a guess made from one of
      // them already sees the new cycle.
      cycle = ++cycle_;
    }
    // Starts are reported before exits, in order of identifier. A process that comes and goes
    // between two listings is not seen at all.
    for (const auto& [pid, p] : *listed) {
      if (procs_.contains(pid)) continue;
      procs_.emplace(pid, p);
      if (NamedLikeDisplayManager(p)) {
        // Released before the callback, which may call GuessDeskEnv and so take the same mutex.
        std::lock_guard lk(guess_mu_);
        manager_cycle_ = cycle;
      }
      on_process_change_(p, kStart, initial);
    }
    for (auto it = procs_.begin(); it != procs_.end();) {
      if (listed->contains(it->first)) {
        ++it;
        continue;
      }
      // The listing no longer has this process, so the kept copy is reported, and erased only
      // afterwards.
      on_process_change_(it->second, kExit, initial);
      it = procs_.erase(it);
    }
    clock_.Sleep(never, 500ms);
    initial = false;
  }
}

bool ProcTrace::AllExist(std::initializer_list<const char*> files) {
  for (const char* f : files) {
    auto st = fs_->Stat(f);
    // Only a certain absence counts: a file that Stat cannot examine for another reason, such as
    // missing rights, is taken as present.
    if (!st && fs::IsNotExist(st.error())) {
      l_->WithField("file", f)->Info(logging::kDebug, "not found");
      return false;
    }
  }
  return true;
}

bool ProcTrace::AllExistInPath(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // One directory is enough for each name. Here any failure of Stat counts as not found in that
    // directory.
    bool found = std::any_of(std::begin(kProgramDirs), std::end(kProgramDirs),
                             [&](const char* dir) { return fs_->Stat(std::string(dir) + "/" + name).has_value(); });
    if (!found) {
      l_->WithField("bin", name)->Info(logging::kDebug, "not found");
      return false;
    }
  }
  return true;
}

base::Result<std::shared_ptr<const DeskEnv>> ProcTrace::GuessDeskEnv(const base::Context& ctx) {
  // Static, so the message appears once per program run, not once per ProcTrace.
  static std::once_flag logged;
  std::call_once(logged, [this] { l_->Info(logging::kInfo, "determine desktop environment"); });
  {
    std::lock_guard lk(guess_mu_);
    // After a failure in cycle 5, further calls in cycle 5 fail at once. From cycle 6 on, a
    // failure that was not definite is tried again, while a definite one waits until a display
    // manager has started in a later cycle.
    if (failed_cycle_ && (cycle_ == *failed_cycle_ || (!retry_ && manager_cycle_ <= *failed_cycle_))) {
      return base::Fail(ErrUnknownDeskEnv);
    }
  }
  // Done without the lock, so the poller is not held up while processes and files are looked at.
  auto guessed = Guess(ctx);
  if (!guessed) {
    std::lock_guard lk(guess_mu_);
    failed_cycle_ = cycle_;
    retry_ = !base::Is(guessed.error(), ErrUnknownDeskEnv);
  }
  return guessed;
}

base::Result<std::shared_ptr<const DeskEnv>> ProcTrace::Guess(const base::Context& ctx) {
  auto listed = list_->Processes(ctx, *l_);
  if (!listed) return base::Fail(listed.error());
  // The first display manager in order of identifier decides: if its files are missing the guess
  // fails, even if another manager runs.
  for (const auto& [pid, p] : *listed) {
    std::string name = FirstWordName(p.Cmd);
    if (name == "gdm" || name == "gdm3") {
      // Both PAM services occur in the titles GDM::Matches looks for, and nautilus is its sign of
      // a started desktop.
      if (AllExist({"/etc/pam.d/gdm-launch-environment", "/etc/pam.d/gdm-password"}) && AllExistInPath({"nautilus"}))
        return std::shared_ptr<const DeskEnv>(std::make_shared<GDM>());
      return base::Fail(ErrUnknownDeskEnv);
    }
    if (name == "sddm") {
      if (AllExistInPath({"sddm-greeter", "kscreenlocker_greet"}))
        return std::shared_ptr<const DeskEnv>(std::make_shared<SDDM>());
      return base::Fail(ErrUnknownDeskEnv);
    }
    if (name == "lightdm") {
      if (AllExist({"/etc/pam.d/lightdm-greeter"}) && AllExistInPath({"xfce4-screensaver-dialog"}))
        return std::shared_ptr<const DeskEnv>(std::make_shared<LightDM>());
      return base::Fail(ErrUnknownDeskEnv);
    }
  }
  return base::Fail(ErrUnknownDeskEnv);
}

// The poller is already running on return, so whatever cb uses must be ready before this call.
std::shared_ptr<ProcTraceIntf> NewProcTrace(const base::Context& ctx, ProcessCallback cb, std::shared_ptr<fs::FS> fs,
                                            std::shared_ptr<proclist::Interface> list, logging::LoggerPtr l,
                                            base::Clock& clock) {
  return std::make_shared<ProcTrace>(ctx, std::move(cb), std::move(fs), std::move(list), std::move(l), clock);
}

}  // namespace sys::proctrace
