// The built program in a real terminal: a tmux server of the test's own, keys sent as a user
// types them, and the whole screen (scrollback included) read back. A scripted run waits for
// each prompt with a deadline, types its answer, and returns the transcript and exit status.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"
#include "cmd/cli/testing_replies.h"
#include "testing/stubdaemon/stub_daemon.h"

namespace cmd::cli::testing {

// Standard output of a shell command.
inline std::string Capture(const std::string& cmd) {
  auto child =
      base::Launch("/bin/sh", {.args = {"-c", cmd}, .fds = {{STDERR_FILENO, STDERR_FILENO}}, .stdout_pipe = true});
  if (!child) return "";
  std::string out = base::ReadAll(child->Stdout().Get()).value_or("");
  base::IgnoreError(child->Wait(), "only the output counts");
  return out;
}

inline bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

inline size_t Occurrences(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) ++n;
  return n;
}

// A tmux server of this test's own, so parallel runs never meet.
class Tmux {
 public:
  Tmux() {
    static std::atomic<int> next{0};
    name_ = "sf-cli-test-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
  }
  ~Tmux() { Capture(Base() + " kill-server 2>/dev/null"); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // UTF-8 whatever the test's locale.
  std::string Base() const { return "tmux -u -L " + name_ + " -f /dev/null"; }
  void Start(const std::string& shell_command) {
    Capture(Base() + " new-session -d -x 150 -y 30 '" + shell_command + "'");
  }
  // The visible pane.
  std::string Pane() const { return Capture(Base() + " capture-pane -p"); }
  // Everything the pane has shown, wrapped lines joined, trailing blank lines dropped.
  std::string Transcript() const {
    std::string t = Capture(Base() + " capture-pane -p -J -S -");
    while (t.size() >= 2 && t.ends_with("\n\n")) t.pop_back();
    return t;
  }
  // Keys as tmux names them ("C-c", "Enter"), or words typed as they are.
  void Keys(const std::string& keys) { Capture(Base() + " send-keys " + keys); }
  // Waits (bounded) until read() satisfies pred; the last reading either way.
  std::string WaitFor(const std::function<bool(const std::string&)>& pred, bool whole = false) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string seen;
    do {
      seen = whole ? Transcript() : Pane();
      if (pred(seen)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return seen;
  }

 private:
  std::string name_;
};

// The advice a command with the full preamble writes first: this test runs as root or not,
// never under sudo (the program runs without SUDO_USER).
inline std::string RootAdvice() {
  if (::geteuid() != 0) return "";
  return "Please add user to group skyfarrow. skyfarrow should never be run as root:\n\nsudo usermod -a -G "
         "skyfarrow $(whoami)\n\nFor more info: https://skyfarrow.com/download/linux\n\n";
}

// text with every "{name}" replaced by its value.
inline std::string Fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    const std::string key = "{" + name + "}";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// One step of a scripted run: wait until the transcript shows `text` for the `nth` time, then
// send `keys`.
struct Step {
  std::string text;
  std::string keys;
  size_t nth = 1;
};

struct ScreenRun {
  int status = -1;         // -1: the program did not end in time
  std::string transcript;  // without the exit line
};

// Runs "program --socket <stub> args" in a fresh tmux pane (with env, e.g. "HOME=/x", before
// it) and plays steps. The shell ignores SIGINT; the program gets the default action back.
inline ScreenRun RunScreens(const std::string& program, const ::testing::stubdaemon::StubDaemon& daemon,
                            const std::string& args, const std::vector<Step>& steps, const std::string& env = "") {
  Tmux tmux;
  tmux.Start("trap : INT; env -u SUDO_USER " + env + " " + program + " --socket " + daemon.socket_path() + " " + args +
             "; s=$?; echo; echo exit=$s; sleep 60");
  for (const auto& s : steps) {
    std::string seen =
        tmux.WaitFor([&](const std::string& t) { return Occurrences(t, s.text) >= s.nth || Has(t, "\nexit="); }, true);
    if (Occurrences(seen, s.text) < s.nth) {
      ADD_FAILURE() << "never showed \"" << s.text << "\" (" << s.nth << ")\n" << seen;
      return {-1, seen};
    }
    tmux.Keys(s.keys);
  }
  ScreenRun run;
  run.transcript = tmux.WaitFor([](const std::string& t) { return Has(t, "\nexit="); }, true);
  const size_t at = run.transcript.rfind("\nexit=");
  if (at == std::string::npos) {
    ADD_FAILURE() << "the program did not end\n" << run.transcript;
    return run;
  }
  run.status = std::stoi(run.transcript.substr(at + 6));
  // Less the line end the shell wrote before the exit line.
  run.transcript.resize(at);
  return run;
}

// One scripted run: the daemon's answers, the command line, the keys, and what the user then
// sees. In screen, "{advice}" stands for RootAdvice(), "{home}" for the home folder, and other
// names for the pieces RunCases is given.
struct ScreenCase {
  std::string name;
  Script script;
  std::string args;
  std::vector<Step> steps;
  int status;
  std::string screen;
  // Checks of the requests and of the home folder, when the case has any.
  std::function<void(const ::testing::stubdaemon::StubDaemon&, const std::filesystem::path& home)> check;
};

// Runs each case against a fresh stub daemon, with HOME a folder holding "Downloads".
inline void RunCases(const std::string& program, const std::vector<ScreenCase>& cases,
                     std::vector<std::pair<std::string, std::string>> pieces = {}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto daemon = ::testing::stubdaemon::StubDaemon::Start();
    ASSERT_TRUE(daemon) << daemon.error().Text();
    const auto home = std::filesystem::path((*daemon)->socket_path()).parent_path() / "home";
    std::filesystem::create_directories(home / "Downloads");
    Apply(**daemon, c.script);
    auto run = RunScreens(program, **daemon, c.args, c.steps, "HOME=" + home.string());
    EXPECT_EQ(run.status, c.status);
    auto values = pieces;
    values.insert(values.end(), {{"advice", RootAdvice()}, {"home", home.string()}});
    EXPECT_EQ(run.transcript, Fill(c.screen, values));
    if (c.check) c.check(**daemon, home);
  }
}

}  // namespace cmd::cli::testing
