// The progress spinner: one line "[-] message" redrawn every 50 ms by its own thread until the
// command stops it. Stop erases the line before the command writes its own output. It draws only
// on a terminal: in a pipe or a file the command's output is its result alone.
#pragma once

#include <string>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"
#include "cli/terminal.h"

namespace cli {

class Spinner {
 public:
  // Starts turning with "Working..."; silent, or an output that is not a terminal, sends
  // everything it would write nowhere.
  Spinner(const Terminal& term, bool silent, base::Clock& clock = base::SystemClock());
  // Stops it if still turning.
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // Replaces the message and redraws at once.
  void Message(std::string text);
  // Erases the line and waits for the spinner's thread to end; later calls do nothing.
  void Stop();

 private:
  void Run();

  const Terminal& term_;
  bool silent_;
  base::Clock& clock_;
  base::Channel<std::string> progress_{0};
  base::Channel<int> done_{0};
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace cli
