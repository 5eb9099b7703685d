/*
 * Draws an animated line from a worker thread that owns the message and the frame counter. The
 * caller reaches it only through channels: Message sends text on progress_, and Stop closes that
 * channel. The worker then erases the line and answers on done_, so the line is gone before Stop
 * returns.
 */
#include "cli/spinner.h"

#include <unistd.h>

#include <chrono>
#include <string_view>

namespace cli {

namespace {

constexpr std::string_view kAnimation = "-\\|/-\\|/";
constexpr auto kTick = std::chrono::milliseconds(50);

}  // namespace

// The thread starts inside the initializer list, so all that Run uses must be declared before
// thread_.
Spinner::Spinner(const Terminal& term, bool silent, base::Clock& clock)
    : term_(term), silent_(silent || ::isatty(term.out()) != 1), clock_(clock), thread_(&Spinner::Run, this) {}

Spinner::~Spinner() { Stop(); }

void Spinner::Message(std::string text) { progress_.Send(std::move(text)); }

void Spinner::Stop() {
  if (stopped_) return;
  stopped_ = true;
  progress_.Close();
  done_.Recv();
  thread_.join();
}

void Spinner::Run() {
  std::string message = "Working...";
  size_t counter = 0;
  auto write = [&](std::string_view text) {
    if (!silent_) term_.Write(text);
  };
  for (;;) {
    base::Select sel;
    const int got = sel.OnRecv(progress_);
    sel.OnTimeout(clock_, kTick);
    if (sel.Wait() == got) {
      auto text = sel.TakeRecv<std::string>(got);
      if (!text) break;  // closed
      message = std::move(*text);
    } else {
      ++counter;
    }
    write(fmt::format("\r\033[2K[{}] {}", kAnimation[counter % kAnimation.size()], message));
  }
  write("\r\033[2K");
  done_.Send(0);
}

}  // namespace cli
