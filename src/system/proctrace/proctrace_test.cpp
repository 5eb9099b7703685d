/*
 * Runs the process poller against scripted listings and a fake clock, so a long polling history
 * passes without real waiting. The clock's sleep hook steers each run: whenever the poller goes to
 * wait, the hook supplies the next listing or cancels the context. Callbacks fill plain local
 * variables on the poller's thread, so the tests read them after the tracer's scope has closed and
 * joined that thread. The stage table and the guess tests need no polling and call the matchers or
 * GuessDeskEnv directly.
 */
#include "system/proctrace/proctrace.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include <fmt/format.h>

#include "testing/fakeclock/fake_clock.h"
#include "testing/tempdir/temp_dir.h"

namespace sys::proctrace {
namespace {

using namespace std::chrono_literals;
using ProcMap = std::map<int32_t, Process>;

// Hands out scripted listings; nullopt stands for a failed listing.
class ScriptedList : public proclist::Interface {
 public:
  explicit ScriptedList(std::deque<std::optional<ProcMap>> script) : script_(std::move(script)) {}
  // Uses up one script entry per call. Once the script is empty it repeats the last good listing,
  // so a further poll sees no change and reports no events. A scripted failure leaves that last
  // listing as it was.
  base::Result<ProcMap> Processes(const base::Context&, const logging::Logger&) override {
    std::lock_guard lk(mu_);
    if (script_.empty()) return last_;
    auto next = script_.front();
    script_.pop_front();
    if (!next) return base::Fail(base::NewError("listing failed"));
    last_ = *next;
    return *next;
  }
  bool Exhausted() {
    std::lock_guard lk(mu_);
    return script_.empty();
  }

 private:
  std::mutex mu_;
  std::deque<std::optional<ProcMap>> script_;
  ProcMap last_;
};

struct Event {
  Process p;
  StartOrExit ev;
  bool initial;
};

// Plays the script to its end and returns the events in the order reported. The clock belongs to
// the caller, who can read the recorded waits afterwards.
std::vector<Event> RunScript(std::deque<std::optional<ProcMap>> script, fakeclock::FakeClock& clock) {
  auto list = std::make_shared<ScriptedList>(std::move(script));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Every wait returns at once; the poller is cancelled once the script is used up.
  clock.SleepReturnsAtOnce([list, cancel = cancel] {
    if (list->Exhausted()) cancel();
  });
  // Declared outside the tracer's scope so that it outlives the poller thread that appends to it.
  // It has no lock and may be read only after the join.
  std::vector<Event> events;
  {
    ProcTrace trace(
        ctx,
        [&](const Process& p, StartOrExit ev, bool initial) {
          events.push_back({p, ev, initial});
        },
        fs::DirFS("/"), list, logging::Nop(), clock);
    ctx.Wait();  // the poller cancels itself once the script is used up
  }              // joins the poller
  return events;
}

TEST(ProcTrace, BackoffDoublesToThirtySecondsAndResets) {
  fakeclock::FakeClock clock;
  std::deque<std::optional<ProcMap>> script(7, std::nullopt);
  script.push_back(ProcMap{{1, {1, "init"}}});
  script.push_back(std::nullopt);
  RunScript(script, clock);
  // Seven failures double the wait from 1 s, with 32 s capped at 30 s. The good listing brings
  // back the normal 500 ms, and the failure after it starts again at 1 s. Nine script entries thus
  // give nine waits.
  const std::vector<base::Duration> want = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 500ms, 1s};
  EXPECT_EQ(clock.Waits(), want);
}

TEST(ProcTrace, FailedFirstListingUsesUpInitialPass) {
  fakeclock::FakeClock clock;
  auto events = RunScript({std::nullopt, ProcMap{{7, {7, "gdm-session-worker [pam/gdm-password]"}}}}, clock);
  ASSERT_EQ(events.size(), 1u);
  // The flag matters to the matcher: the same GDM password worker gives kUnknown on an initial
  // start but kEnterPassword on a later one.
  EXPECT_FALSE(events[0].initial);
  EXPECT_EQ(GDM().Matches(events[0].p, events[0].ev, events[0].initial).value(), kEnterPassword);
}

TEST(ProcTrace, ReportsStartsThenExits) {
  fakeclock::FakeClock clock;
  // Between the two listings process 1 goes, 3 comes and 2 stays. Process 2 must cause no second
  // event, and the start of 3 must come before the exit of 1.
  auto events = RunScript({ProcMap{{1, {1, "a"}}, {2, {2, "b"}}}, ProcMap{{2, {2, "b"}}, {3, {3, "c"}}}}, clock);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[0].initial && events[1].initial);
  EXPECT_EQ(events[2].p.Pid, 3);
  EXPECT_EQ(events[2].ev, kStart);
  EXPECT_FALSE(events[2].initial);
  EXPECT_EQ(events[3].p.Pid, 1);
  EXPECT_EQ(events[3].ev, kExit);
}

TEST(LoginScreen, StagesByDisplayManager) {
  struct Case {
    const DeskEnv& de;
    std::string cmd;
    StartOrExit ev;
    bool initial;
    Screen want;
  };
  GDM gdm;
  LightDM lightdm;
  SDDM sddm;
  // The GDM password worker shows why event and flag both count: a live start is stage 3, a start
  // in the first pass is stage 0 and an exit is stage 4. A trailing slash does not hide a
  // program's name, and an empty command line gives stage 0, not an error.
  const Case cases[] = {
      {gdm, "gdm-session-worker [pam/gdm-launch-environment]", kStart, true, kGreeter},
      {gdm, "gdm-session-worker [pam/gdm-password]", kStart, false, kEnterPassword},
      {gdm, "gdm-session-worker [pam/gdm-password]", kStart, true, kUnknown},
      {gdm, "/usr/bin/nautilus --gapplication-service", kStart, false, kStartDesktop},
      {gdm, "gdm-session-worker [pam/gdm-password]", kExit, true, kSubmitPassword},
      {lightdm, "/usr/sbin/lightdm-gtk-greeter", kStart, false, kGreeter},
      {lightdm, "/usr/libexec/xfce4-screensaver-dialog --x", kStart, false, kLockScreen},
      {lightdm, "/usr/sbin/lightdm-gtk-greeter", kExit, false, kStartDesktop},
      {sddm, "/usr/bin/sddm-greeter --socket x", kStart, false, kGreeter},
      {sddm, "/usr/lib/x86_64-linux-gnu/libexec/kscreenlocker_greet", kStart, false, kLockScreen},
      {sddm, "kcheckpass", kStart, false, kEnterPassword},
      {sddm, "kcheckpass", kExit, false, kSubmitPassword},
      {sddm, "/usr/bin/sddm-greeter/", kExit, false, kStartDesktop},
      {sddm, "", kExit, false, kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.de.Matches({1, c.cmd}, c.ev, c.initial).value(), c.want) << c.de.Name() << " " << c.cmd;
  }
  EXPECT_EQ(ScreenString(3), "enter password");
  EXPECT_EQ(ScreenString(9), "undefined");
  EXPECT_EQ(Process({1, ""}).Basename(), ".");
}

// The same listing each time, counted; the first waits until the test lets it go.
class CountingList : public proclist::Interface {
 public:
  base::Result<ProcMap> Processes(const base::Context&, const logging::Logger&) override {
    // Once opened, the gate lets every later call through at once. The 10 s limit turns a gate
    // that is never opened into a failed listing instead of a hang.
    if (gate_.valid() && gate_.wait_for(10s) != std::future_status::ready) return base::Fail(base::NewError("gate"));
    std::lock_guard lk(mu_);
    ++listings_;
    return current_;
  }
  void Set(ProcMap m) {
    std::lock_guard lk(mu_);
    current_ = std::move(m);
  }
  int Listings() {
    std::lock_guard lk(mu_);
    return listings_;
  }
  std::promise<void> open;

 private:
  // Members are initialised in declaration order, so the promise must stay declared above this
  // future.
  std::shared_future<void> gate_ = open.get_future().share();
  std::mutex mu_;
  ProcMap current_;
  int listings_ = 0;
};

// A host without a known display manager: 1,000 processes, then 100 short-lived ones start
// and end, then a display manager starts, then 50 more. The callback asks for a guess at every
// event while none is known, as the host inspection does. Guessing lists every process, so it
// may do so once at the start and once more after the display manager appeared, not per event.
TEST(ProcTrace, GuessListsOncePerCycleAndAgainOnlyAfterADisplayManagerStarts) {
  ProcMap base;
  for (int32_t pid = 100; pid < 1100; ++pid) base[pid] = {pid, fmt::format("/usr/bin/worker --n {}", pid)};
  // Builds on the 1,000 base processes, so moving from one cycle to the next changes only the
  // short-lived ones and the manager.
  auto with = [&](int32_t from, int32_t n, bool manager) {
    ProcMap m = base;
    for (int32_t pid = from; pid < from + n; ++pid) m[pid] = {pid, fmt::format("short-lived {}", pid)};
    if (manager) m[5000] = {5000, "/usr/sbin/gdm3"};
    return m;
  };
  const std::vector<ProcMap> cycles = {base, with(2000, 100, false), base, with(0, 0, true), with(3000, 50, true)};
  // Without the files the guess after gdm3's start fails too, and the 50 starts that follow must
  // not cause another listing. Both runs therefore expect the same count.
  for (bool gdm_files : {false, true}) {
    SCOPED_TRACE(gdm_files ? "GDM's files present" : "no GDM files");
    ::testing::tempdir::TempDir root;
    if (gdm_files) {
      for (const char* f : {"etc/pam.d/gdm-launch-environment", "etc/pam.d/gdm-password", "usr/bin/nautilus"})
        root.Write(f, "");
    }
    auto list = std::make_shared<CountingList>();
    list->Set(cycles[0]);
    fakeclock::FakeClock clock;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // Listing 0 is already set, so the hook goes on from 1. After the fifth listing it cancels.
    size_t next = 1;
    clock.SleepReturnsAtOnce([&, cancel = cancel] {
      if (next < cycles.size()) list->Set(cycles[next++]);
      else cancel();
    });
    // The callback needs the tracer's address, but the poller thread starts before the constructor
    // has returned it.
    std::atomic<ProcTrace*> self{nullptr};
    std::shared_ptr<const DeskEnv> known;
    int events = 0, known_after_events = -1;
    {
      ProcTrace trace(
          ctx,
          [&](const Process&, StartOrExit, bool) {
            ++events;
            if (known) return;
            if (auto de = self.load()->GuessDeskEnv(base::Background())) {
              known = *de;
              known_after_events = events;
            }
          },
          fs::DirFS(root.path()), list, logging::Nop(), clock);
      // Store the address before opening the gate: the first listing waits there, so no callback
      // can load a null pointer.
      self = &trace;
      list->open.set_value();
      ctx.Wait();
    }
    EXPECT_EQ(events, 1000 + 100 + 100 + 1 + 50);
    // One listing per poll cycle, one guess at the first event, one after gdm3 started.
    EXPECT_EQ(list->Listings(), static_cast<int>(cycles.size()) + 2);
    if (gdm_files) {
      ASSERT_TRUE(known);
      EXPECT_EQ(known->Name(), "gdm");
      EXPECT_EQ(known_after_events, 1000 + 100 + 100 + 1);  // at gdm3's own start
    } else {
      EXPECT_FALSE(known);
    }
  }
}

class GuessTest : public ::testing::Test {
 protected:
  void Touch(const std::string& rel) { root_.Write(rel.substr(1), ""); }
  // Makes a new tracer for each guess, so an earlier failure is not remembered and cannot suppress
  // the next listing. The files in root_ do stay from one call to the next within a test.
  base::Result<std::shared_ptr<const DeskEnv>> Guess(ProcMap procs) {
    fakeclock::FakeClock clock;
    clock.SleepReturnsAtOnce();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();  // no polling; only the guess
    ProcTrace trace(
        ctx, [](auto&, auto, auto) {}, fs::DirFS(root_.path()),
        std::make_shared<ScriptedList>(std::deque<std::optional<ProcMap>>{procs}), logging::Nop(), clock);
    // Needs a context of its own, as the tracer's is already cancelled.
    return trace.GuessDeskEnv(base::Background());
  }
  ::testing::tempdir::TempDir root_;
};

TEST_F(GuessTest, RecognisesDisplayManagerOnlyWithItsFiles) {
  ProcMap gdm = {{10, {10, "/usr/sbin/gdm3"}}};
  EXPECT_TRUE(base::Is(Guess(gdm).error(), ErrUnknownDeskEnv));
  Touch("/etc/pam.d/gdm-launch-environment");
  Touch("/etc/pam.d/gdm-password");
  EXPECT_TRUE(base::Is(Guess(gdm).error(), ErrUnknownDeskEnv));  // no nautilus yet
  Touch("/usr/bin/nautilus");
  EXPECT_EQ(Guess(gdm).value()->Name(), "gdm");

  // GDM's files are still present here, so this also shows that files without a matching process
  // do not select a display manager.
  ProcMap sddm = {{11, {11, "/usr/bin/sddm"}}};
  Touch("/usr/bin/sddm-greeter");
  EXPECT_TRUE(base::Is(Guess(sddm).error(), ErrUnknownDeskEnv));
  Touch("/usr/lib/x86_64-linux-gnu/libexec/kscreenlocker_greet");
  EXPECT_EQ(Guess(sddm).value()->Name(), "sddm");

  EXPECT_TRUE(base::Is(Guess({{1, {1, "/sbin/init"}}}).error(), ErrUnknownDeskEnv));
}

}  // namespace
}  // namespace sys::proctrace
