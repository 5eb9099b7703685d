/*
 * Asks the user for words, choices and hidden text on a pair of descriptors and checks the
 * answers. A prompt is written, ScanfWithCtx polls until input is ready or the context is done,
 * and Scan builds the word from single bytes. The questions above that layer loop until an answer
 * fits, and end early on a context error or the end of input. Hidden entry on a terminal reads its
 * line directly through ReadByte with echo off. No input is buffered in the object between calls.
 */
#include "cli/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

#include "base/scope_guard.h"
#include "base/unique_fd.h"

namespace cli {

// Callers recognise these objects through base::Is, so a read failure returns them as they are.
// The extern declarations in the header give the constants external linkage.
const base::Error ErrEndOfInput = base::NewError("EOF");
const base::Error ErrUnexpectedNewline = base::NewError("unexpected newline");

namespace {

constexpr int kPollMillis = 100;

// The line end is not a blank here: Scan treats it as the end of the answer, while a '\r' before
// it is skipped.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The answer buffer of hidden entry: wiped before it is freed or grows.
class WipedBytes {
 public:
  ~WipedBytes() { Wipe(); }
  void Push(char c) {
    if (size_ == bytes_.size()) {
      // Capacity goes 0, 64, 128 and so on. A plain push_back would free the old block with the
      // answer still in it; here the old block is wiped after the copy and before the swap hands
      // it over to be freed.
      std::vector<char> bigger(std::max<size_t>(64, bytes_.size() * 2));
      std::copy(bytes_.begin(), bytes_.end(), bigger.begin());
      Wipe();
      bytes_.swap(bigger);
    }
    bytes_[size_++] = c;
  }
  std::string_view View() const { return {bytes_.data(), size_}; }

 private:
  void Wipe() {
    // Writes through volatile cannot be dropped as dead stores just before the memory is freed.
    volatile char* p = bytes_.data();
    for (size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
  }
  std::vector<char> bytes_;
  size_t size_ = 0;
};

}  // namespace

bool IsContextError(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

void Terminal::Write(std::string_view text) const {
  base::IgnoreError(base::WriteAll(out_, text), "a closed terminal has no one to tell");
}

base::Result<std::optional<char>> Terminal::ReadByte() const {
  for (;;) {
    char c = 0;
    ssize_t n = ::read(in_, &c, 1);
    if (n == 1) return c;
    if (n == 0) return std::nullopt;
    if (errno == EINTR) continue;
    return base::Fail(base::ErrnoError(errno, "read"));
  }
}

// With the input "  5 x", kWord gives "5" and leaves "x" unread; kWordEndsLine fails on the "x",
// which is then consumed, and what follows it stays for the next read.
base::Result<std::string> Terminal::Scan(ReadShape shape) const {
  std::optional<char> c;
  for (;;) {
    auto r = ReadByte();
    if (!r) return base::Fail(r.error());
    c = *r;
    if (!c) return base::Fail(ErrEndOfInput);
    if (*c == '\n') return base::Fail(ErrUnexpectedNewline);
    if (!IsBlank(*c)) break;
  }
  std::string word(1, *c);
  for (;;) {
    auto r = ReadByte();
    if (!r) return base::Fail(r.error());
    c = *r;
    if (!c || *c == '\n' || IsBlank(*c)) break;
    word.push_back(*c);
  }
  if (shape == ReadShape::kWord || !c || *c == '\n') return word;
  for (;;) {
    auto r = ReadByte();
    if (!r) return base::Fail(r.error());
    c = *r;
    if (!c || *c == '\n') return word;
    if (!IsBlank(*c)) return base::Fail(base::NewError("expected newline"));
  }
}

base::Result<std::string> Terminal::ScanfWithCtx(const base::Context& ctx, ReadShape shape) const {
  // Poll vouches only for the first byte, and Scan goes on to read more. On a non-blocking
  // descriptor a pause inside the word would come back as an error from read instead of a wait.
  if (int flags = ::fcntl(in_, F_GETFL); flags >= 0 && (flags & O_NONBLOCK)) {
    ::fcntl(in_, F_SETFL, flags & ~O_NONBLOCK);
  }
  for (;;) {
    pollfd p{.fd = in_, .events = POLLIN, .revents = 0};
    int n = ::poll(&p, 1, kPollMillis);
    if (n > 0) return Scan(shape);
    if (n == 0) {
      // The context is looked at only after a poll without input, so input that is ready is read
      // even when the context is already done.
      if (ctx.Done()) return base::Fail(ctx.Err());
      continue;
    }
    if (errno == EINTR) continue;
    return base::Fail(base::ErrnoError(errno, "poll"));
  }
}

base::Result<std::string> Terminal::PromptAndReadString(const base::Context& ctx, std::string_view prompt) const {
  Write(prompt);
  Write(": ");
  return ScanfWithCtx(ctx, ReadShape::kWord);
}

base::Result<std::string> Terminal::PromptAndReadString2(const base::Context& ctx, std::string_view prompt) const {
  Write(prompt);
  auto answer = ScanfWithCtx(ctx, ReadShape::kWord);
  // A CTRL-c or the end of input leaves the cursor on the prompt's last line, where no line end
  // was typed; without one the clearing would also take the line above the prompt.
  if (!answer && !base::Is(answer.error(), ErrUnexpectedNewline)) Write("\n");
  // Enter has put the cursor one line below the prompt, hence the 1: "Line one\nSure? " has one
  // line end, so the cursor goes up two lines.
  ClearNLinesUp(static_cast<int>(std::count(prompt.begin(), prompt.end(), '\n')) + 1);
  return answer;
}

void Terminal::ClearNLinesUp(int n) const {
  Printf("\033[{}F\033[0J", n);
  ::fsync(out_);  // a terminal ignores it; what matters is that nothing is buffered
}

base::Result<base::SecureString> Terminal::PromptAndReadHiddenString(const base::Context& ctx,
                                                                     std::string_view prompt) const {
  Write(prompt);
  Write(": ");
  termios old{};
  if (::tcgetattr(in_, &old) != 0) {
    Write("[! Fallback (not hidden) mode !]");
    Write(": ");
    auto word = ScanfWithCtx(ctx, ReadShape::kWord);
    if (!word) return base::Fail(word.error());
    base::SecureString secret(*word);
    std::fill(word->begin(), word->end(), '\0');
    return secret;
  }
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHONL);  // not even the line end is echoed
  if (::tcsetattr(in_, TCSANOW, &quiet) != 0) return base::Fail(base::ErrnoError(errno, "tcsetattr"));
  // Each return below passes through this guard, so the echo comes back on errors as well. It uses
  // old by reference, and old outlives it because it is declared first.
  base::ScopeGuard restore([&] { ::tcsetattr(in_, TCSANOW, &old); });
  WipedBytes line;
  for (;;) {
    auto c = ReadByte();
    if (!c) return base::Fail(c.error());
    if (!*c) {
      // Characters typed before the end of input count as the answer; only an untouched line is an
      // error. A bare Enter gives an empty secret.
      if (line.View().empty()) return base::Fail(ErrEndOfInput);
      break;
    }
    if (**c == '\n') break;
    line.Push(**c);
  }
  std::string_view text = line.View();
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return base::SecureString(text);
}

base::Result<std::string> Terminal::EnsureInputCorrect(const base::Context& ctx, std::string_view prompt,
                                                       std::string_view initial, std::string_view invalid,
                                                       const std::regex& pattern) const {
  return EnsureInputCorrect(ctx, prompt, initial, invalid,
                            [&pattern](const std::string& answer) { return std::regex_match(answer, pattern); });
}

base::Result<std::string> Terminal::EnsureInputCorrect(const base::Context& ctx, std::string_view prompt,
                                                       std::string_view initial, std::string_view invalid,
                                                       const std::function<bool(const std::string&)>& ok) const {
  if (!initial.empty()) return std::string(initial);
  for (;;) {
    auto answer = PromptAndReadString(ctx, prompt);
    if (!answer) {
      // Other failures, such as an empty line, count as a wrong answer: the invalid text is
      // written and the prompt repeated.
      if (IsContextError(answer.error()) || base::Is(answer.error(), ErrEndOfInput)) return answer;
    } else if (ok(*answer)) {
      return answer;
    }
    Write(invalid);
    Write("\n");
  }
}

base::Result<int> Terminal::PickChoice(const base::Context& ctx, const std::vector<std::string>& items) const {
  for (;;) {
    for (size_t i = 0; i < items.size(); ++i) Printf("{}: {}\n", i + 1, items[i]);
    Write("\nSelect [number]: ");
    auto word = ScanfWithCtx(ctx, ReadShape::kWordEndsLine);
    if (!word) {
      if (IsContextError(word.error()) || base::Is(word.error(), ErrEndOfInput)) return base::Fail(word.error());
      Write("\nCannot be blank:\n");
      continue;
    }
    long long n = 0;
    const char* end = word->data() + word->size();
    const char* start = word->data();
    if (end - start > 1 && *start == '+') ++start;  // from_chars takes only the minus sign
    auto [ptr, ec] = std::from_chars(start, end, n);
    if (ec != std::errc() || ptr != end) {
      Write("\nEnter a valid number:\n");
      continue;
    }
    // An empty list leaves no number in range, so the menu then ends only through the context or
    // the end of input.
    if (n < 1 || n > static_cast<long long>(items.size())) {
      Write("\nSelection out of range:\n");
      continue;
    }
    return static_cast<int>(n);
  }
}

base::Result<bool> Terminal::AskYesNoWith(const base::Context& ctx, std::string_view question, bool clear) const {
  for (;;) {
    auto answer = clear ? PromptAndReadString2(ctx, question) : PromptAndReadString(ctx, question);
    if (!answer) {
      if (IsContextError(answer.error()) || base::Is(answer.error(), ErrEndOfInput)) return base::Fail(answer.error());
      continue;
    }
    std::string lower = *answer;
    // tolower is undefined for negative values other than EOF, so each char goes through unsigned
    // char first.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "y" || lower == "yes") return true;
    if (lower == "n" || lower == "no") return false;
  }
}

base::Result<bool> Terminal::AskYesNo(const base::Context& ctx, std::string_view question) const {
  return AskYesNoWith(ctx, question, false);
}

base::Result<bool> Terminal::AskYesNo2(const base::Context& ctx, std::string_view question) const {
  return AskYesNoWith(ctx, question, true);
}

}  // namespace cli
