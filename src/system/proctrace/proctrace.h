// Watches the process list for started and exited processes, recognises the display manager
// and maps its processes to login-screen stages.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <mutex>
#include <thread>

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

// A display manager.
class DeskEnv {
 public:
  virtual ~DeskEnv() = default;
  virtual base::Result<Screen> Matches(const Process& p, StartOrExit ev, bool initial) const = 0;
  virtual std::string Name() const = 0;
};
class GDM : public DeskEnv {
 public:
  base::Result<Screen> Matches(const Process& p, StartOrExit ev, bool initial) const override;
  std::string Name() const override { return "gdm"; }
};
class LightDM : public DeskEnv {
 public:
  base::Result<Screen> Matches(const Process& p, StartOrExit ev, bool initial) const override;
  std::string Name() const override { return "lightdm"; }
};
class SDDM : public DeskEnv {
 public:
  base::Result<Screen> Matches(const Process& p, StartOrExit ev, bool initial) const override;
  std::string Name() const override { return "sddm"; }
};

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
class ProcTrace : public ProcTraceIntf {
 public:
  ProcTrace(const base::Context& ctx, ProcessCallback cb, std::shared_ptr<fs::FS> fs,
            std::shared_ptr<proclist::Interface> list, logging::LoggerPtr l, base::Clock& clock);
  ~ProcTrace() override;

  void Close() override;
  base::Result<std::shared_ptr<const DeskEnv>> GuessDeskEnv(const base::Context& ctx) override;

 private:
  void Run();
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
  std::mutex join_mu_;
  std::thread thread_;
};

// Makes a ProcTrace and starts its poller at once.
std::shared_ptr<ProcTraceIntf> NewProcTrace(const base::Context& ctx, ProcessCallback cb, std::shared_ptr<fs::FS> fs,
                                            std::shared_ptr<proclist::Interface> list, logging::LoggerPtr l,
                                            base::Clock& clock = base::SystemClock());

}  // namespace sys::proctrace
