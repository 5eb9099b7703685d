// Watches the process list for started and exited processes, recognises the display manager
// and maps its processes to login-screen stages.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "fs/fs.h"
#include "log/logger.h"
#include "system/proclist/proclist.h"

namespace sys::proctrace {

using proclist::Process;

enum StartOrExit { kStart = 1, kExit = 2 };

enum Screen { kUnknown = 0, kGreeter = 1, kLockScreen = 2, kEnterPassword = 3, kSubmitPassword = 4, kStartDesktop = 5 };
std::string ScreenString(int screen);

extern const base::Error ErrUnknownDeskEnv;  // "unknown desktop environment"

// Who may run a login-screen program.
//
// A process chooses its own command line: any local user can start one that reads
// "gdm-session-worker [pam/gdm-launch-environment]" (bash's exec -a), and a login-screen stage
// turns the kill switch off for 300 s. So a stage that Matches finds counts only when the process
// also has what it cannot choose: its real user ID, its executable (/proc/PID/exe: the named
// program in one of kProgramDirs, which only root can write) and its PID namespace (the host's,
// not a container's, whose root is uid 0 and whose files sit at any path it likes).
// The login records, the accounts and the program directories are root's to write, so trusted.
//
//   display manager  program                   stages   real user ID
//   GDM              gdm-session-worker        1, 3, 4  root (the session workers run as root)
//   LightDM          lightdm-gtk-greeter       1        root or the account "lightdm"
//                    xfce4-screensaver-dialog  2        root or a user with a login record
//   SDDM             sddm-greeter              1        root or the account "sddm"
//                    kscreenlocker_greet       2        root or a user with a login record
//                    kcheckpass                3, 4     root or a user with a login record
//
// Stage 5 (and 0) changes nothing, so it needs no check. Who can then lift the kill switch:
// - root, which can delete the table anyway, and the display manager's own account;
// - through a lock screen, which runs as the session's user: a user with a login record
//   (console, graphical or ssh) running the real lock-screen program as themselves. Nothing
//   tells that from the session's own lock screen, and refusing user-owned lock screens would
//   end the lock-screen signal; so it is accepted. GDM has no such stage.
// - not: nobody, service accounts, users without a login record, anything in a container, nor
//   a root or account process of another program (a shell, an interpreter).
// The executable check needs the right to inspect the process (/proc/PID/exe): under its service
// unit the daemon has no CAP_SYS_PTRACE, so it cannot read the executable of another user's
// process nor of a root process with more capabilities than its own (GDM's workers). Where the
// kernel refuses it, the real user ID and the namespace decide alone, which still keeps every
// user but root, the display manager's account and, for lock screens, the logged-in users out;
// what is lost is only the check against another program of those same owners. An executable
// that the kernel shows must be the program (not "... (deleted)" after an upgrade replaced it:
// that process does not count until it is started anew, which leaves the kill switch in force).
enum class Owner { kRoot, kManagerAccount, kLoggedInUser };

struct Origin {
  std::string_view program;  // the executable's file name
  Owner owner;
  std::string_view account;  // for kManagerAccount
};

// The user IDs that may own a process besides root, as far as the host says.
struct Owners {
  std::optional<uint32_t> manager;  // the display manager's account
  std::vector<uint32_t> logged_in;  // users with a login record
};

// Fails, saying why, unless the process may show a stage with this origin.
base::Result<void> CheckOrigin(const Origin& origin, const Process& p, const Owners& owners);

// A display manager.
class DeskEnv {
 public:
  virtual ~DeskEnv() = default;
  virtual base::Result<Screen> Matches(const Process& p, StartOrExit ev, bool initial) const = 0;
  virtual std::string Name() const = 0;
  // The program behind a stage of 1 to 4 that Matches gives, and who may run it.
  virtual std::optional<Origin> OriginOf(Screen s) const = 0;
};
class GDM : public DeskEnv {
 public:
  base::Result<Screen> Matches(const Process& p, StartOrExit ev, bool initial) const override;
  std::string Name() const override { return "gdm"; }
  std::optional<Origin> OriginOf(Screen s) const override;
};
class LightDM : public DeskEnv {
 public:
  base::Result<Screen> Matches(const Process& p, StartOrExit ev, bool initial) const override;
  std::string Name() const override { return "lightdm"; }
  std::optional<Origin> OriginOf(Screen s) const override;
};
class SDDM : public DeskEnv {
 public:
  base::Result<Screen> Matches(const Process& p, StartOrExit ev, bool initial) const override;
  std::string Name() const override { return "sddm"; }
  std::optional<Origin> OriginOf(Screen s) const override;
};

// Whether the process's first word names a display manager that GuessDeskEnv looks for.
bool NamedLikeDisplayManager(const Process& p);

class ProcTraceIntf {
 public:
  virtual ~ProcTraceIntf() = default;
  virtual void Close() = 0;
  virtual base::Result<std::shared_ptr<const DeskEnv>> GuessDeskEnv(const base::Context& ctx) = 0;
};

// Called on the poller's thread for each started or exited process; the flag marks the first pass.
using ProcessCallback = std::function<void(const Process&, StartOrExit, bool initial)>;

using ProcTraceFactory =
    std::function<std::shared_ptr<ProcTraceIntf>(const base::Context&, ProcessCallback, std::shared_ptr<fs::FS>,
                                                 std::shared_ptr<proclist::Interface>, logging::LoggerPtr)>;

// Program directories searched for executables, in order.
extern const char* const kProgramDirs[8];

// Polls the process list every 0.5 s on its own thread until its context ends.
//
// GuessDeskEnv lists every process, and the callback asks it at every process event while no
// display manager is known. After a failed guess it answers "unknown desktop environment"
// without listing until a process named like a display manager has started in a later poll
// cycle: the failed guess's own listing came after this cycle's and saw the same display
// managers, so at most one listing per cycle is spent on guessing.
class ProcTrace : public ProcTraceIntf {
 public:
  ProcTrace(const base::Context& ctx, ProcessCallback cb, std::shared_ptr<fs::FS> fs,
            std::shared_ptr<proclist::Interface> list, logging::LoggerPtr l, base::Clock& clock);
  ~ProcTrace() override;

  void Close() override;
  base::Result<std::shared_ptr<const DeskEnv>> GuessDeskEnv(const base::Context& ctx) override;

 private:
  void Run();
  base::Result<std::shared_ptr<const DeskEnv>> Guess(const base::Context& ctx);
  bool AllExist(std::initializer_list<const char*> files);
  bool AllExistInPath(std::initializer_list<const char*> names);

  std::shared_ptr<fs::FS> fs_;
  std::shared_ptr<proclist::Interface> list_;
  logging::LoggerPtr l_;
  ProcessCallback on_process_change_;
  base::Clock& clock_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::map<int32_t, Process> procs_;  // only the poller thread touches it
  std::mutex guess_mu_;
  uint64_t cycle_ = 0;                    // successful listings of the poller
  uint64_t manager_cycle_ = 0;            // the last cycle in which a display-manager name started
  std::optional<uint64_t> failed_cycle_;  // the cycle of the last failed guess
  bool retry_ = false;                    // that guess could not list: try in the next cycle
  std::mutex join_mu_;
  std::thread thread_;
};

// Makes a ProcTrace and starts its poller at once.
std::shared_ptr<ProcTraceIntf> NewProcTrace(const base::Context& ctx, ProcessCallback cb, std::shared_ptr<fs::FS> fs,
                                            std::shared_ptr<proclist::Interface> list, logging::LoggerPtr l,
                                            base::Clock& clock = base::SystemClock());

}  // namespace sys::proctrace
