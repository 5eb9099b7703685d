// What the daemon knows of its host: distribution and kernel, whether an interactive user is
// present, whether it is a server, its uptime; and login-screen activity, announced as the
// event "system_user_change".
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "fs/fs.h"
#include "log/logger.h"
#include "system/proclist/proclist.h"
#include "system/proctrace/proctrace.h"

namespace sys {

extern const base::Error ErrUnexpectedVersion;  // "unexpected version string"

// The distribution's ID from etc/os-release.
base::Result<std::string> DistroID(fs::FS& fsys);
// The kernel's version number.
base::Result<std::string> KernelVersion(fs::FS& fsys, const std::string& distro_id);

// Logged-in users and uptime.
class Host {
 public:
  virtual ~Host() = default;
  // The user-process entries of the login records (their user names).
  virtual base::Result<std::vector<std::string>> Users() = 0;
  virtual base::Result<base::Duration> Uptime() = 0;
  // The user ID of an account name; nullopt when there is no such account.
  virtual base::Result<std::optional<uint32_t>> UserID(const std::string& name) = 0;
};
// utmp_path: the login records (normally /var/run/utmp); proc_root for the uptime.
std::shared_ptr<Host> RealHost(std::string utmp_path = "/var/run/utmp", std::string proc_root = "/proc");

class Interface {
 public:
  virtual ~Interface() = default;
  virtual base::Result<bool> HasInteractiveUser(const base::Context& ctx) = 0;
  virtual base::Result<bool> IsServer(const base::Context& ctx) = 0;
  virtual base::Result<base::Duration> Uptime(const base::Context& ctx) = 0;
};

class System : public Interface {
 public:
  base::Result<bool> HasInteractiveUser(const base::Context& ctx) override;
  base::Result<bool> IsServer(const base::Context& ctx) override;
  base::Result<base::Duration> Uptime(const base::Context& ctx) override;

  // Stops the process poller and waits for its thread, so that it never holds the last reference
  // to this object (or its own) once the owner lets go.
  void Close();

  // Runs on the poller's thread for each started or exited process.
  void OnProcessChange(const proctrace::Process& p, proctrace::StartOrExit ev, bool initial);

 private:
  friend std::shared_ptr<System> NewSystem(const base::Context&, proctrace::ProcTraceFactory,
                                           std::shared_ptr<event::Interface>, std::shared_ptr<fs::FS>,
                                           std::shared_ptr<proclist::Interface>, logging::LoggerPtr,
                                           std::shared_ptr<Host>, base::Clock&);
  System(std::shared_ptr<event::Interface> events, std::shared_ptr<fs::FS> fsys, logging::LoggerPtr l,
         std::shared_ptr<Host> host, base::Clock& clock);
  base::Result<bool> GraphicalUserActive();
  // Fails unless the process may show the stage (see CheckOrigin in proctrace).
  base::Result<void> Unforged(const proctrace::DeskEnv& de, const proctrace::Process& p, proctrace::Screen s);

  std::shared_ptr<event::Interface> events_;
  std::shared_ptr<fs::FS> fs_;
  logging::LoggerPtr l_;
  std::shared_ptr<Host> host_;
  base::Clock& clock_;

  std::mutex proc_trace_mu_;
  std::shared_ptr<proctrace::ProcTraceIntf> proc_trace_;
  std::mutex initial_login_mu_;
  bool initial_login_ = false;
  std::mutex last_login_screen_mu_;
  base::Time last_login_screen_;
  std::mutex desk_env_mu_;
  std::shared_ptr<const proctrace::DeskEnv> desk_env_;
  std::mutex unknown_desk_env_log_mu_;
  base::Time unknown_desk_env_log_;
  std::once_flag guess_failure_logged_;
  std::once_flag forged_logged_;
};

// Builds the System and its process poller (which starts at once).
std::shared_ptr<System> NewSystem(const base::Context& ctx, proctrace::ProcTraceFactory factory,
                                  std::shared_ptr<event::Interface> events, std::shared_ptr<fs::FS> fsys,
                                  std::shared_ptr<proclist::Interface> list, logging::LoggerPtr l,
                                  std::shared_ptr<Host> host = RealHost(), base::Clock& clock = base::SystemClock());

}  // namespace sys
