// The terminal toolkit of the command-line client: reads of standard input that a cancelled
// context interrupts, prompts, numbered menus, yes/no questions and hidden entry.
//
// Reads go one byte at a time straight from the descriptor, so whatever a read leaves on the
// line stays there for the next read, also across processes sharing the terminal. A cancelled
// or expired context is returned as the context's own error (base::ErrCanceled,
// base::ErrDeadlineExceeded), unchanged, so callers recognise it by identity.
#pragma once

#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"

namespace cli {

// The read failure at end of input (standard input exhausted or closed). Menus and questions
// return it instead of asking again.
extern const base::Error ErrEndOfInput;  // "EOF"
// An empty line where a word was expected.
extern const base::Error ErrUnexpectedNewline;  // "unexpected newline"

// What one read takes from the input.
enum class ReadShape {
  kWord,          // blanks, then a word; the character that ends the word is consumed
  kWordEndsLine,  // the same, and only blanks may follow before the line end or end of input
};

class Terminal {
 public:
  // in and out are borrowed descriptors (normally 0 and 1).
  explicit Terminal(int in = 0, int out = 1) : in_(in), out_(out) {}

  int in() const { return in_; }
  int out() const { return out_; }

  // Writes text unbuffered; a failed write to the terminal is not worth failing a command for.
  void Write(std::string_view text) const;
  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) const {
    Write(fmt::format(f, std::forward<Args>(args)...));
  }

  // Waits for input in polls of 100 ms, looking at ctx between polls; once input is ready the
  // read runs to its end.
  base::Result<std::string> ScanfWithCtx(const base::Context& ctx, ReadShape shape) const;

  // Writes prompt and ": ", reads one word.
  base::Result<std::string> PromptAndReadString(const base::Context& ctx, std::string_view prompt) const;
  // Writes prompt as it is, reads one word, and clears the prompt and the answer.
  base::Result<std::string> PromptAndReadString2(const base::Context& ctx, std::string_view prompt) const;
  // Moves the cursor to the start of the line n lines up and erases to the end of the screen.
  void ClearNLinesUp(int n) const;
  // Reads one line with echo off. Without a terminal on the input it writes the fallback
  // marker and reads one word visibly. The answer goes straight into locked, wiped memory.
  base::Result<base::SecureString> PromptAndReadHiddenString(const base::Context& ctx, std::string_view prompt) const;
  // Returns a non-empty initial value as it is; otherwise asks until an answer matches pattern.
  base::Result<std::string> EnsureInputCorrect(const base::Context& ctx, std::string_view prompt,
                                               std::string_view initial, std::string_view invalid,
                                               const std::regex& pattern) const;
  // The same with a check of the whole answer in place of the pattern.
  base::Result<std::string> EnsureInputCorrect(const base::Context& ctx, std::string_view prompt,
                                               std::string_view initial, std::string_view invalid,
                                               const std::function<bool(const std::string&)>& ok) const;
  // A numbered menu; the 1-based choice.
  base::Result<int> PickChoice(const base::Context& ctx, const std::vector<std::string>& items) const;
  // "y", "yes", "n" or "no" in any case; anything else asks again.
  base::Result<bool> AskYesNo(const base::Context& ctx, std::string_view question) const;
  // The same with the question written as it is and cleared after each answer.
  base::Result<bool> AskYesNo2(const base::Context& ctx, std::string_view question) const;

 private:
  base::Result<bool> AskYesNoWith(const base::Context& ctx, std::string_view question, bool clear) const;
  // Reads one byte; absent at end of input.
  base::Result<std::optional<char>> ReadByte() const;
  base::Result<std::string> Scan(ReadShape shape) const;

  int in_;
  int out_;
};

// True for the context's own errors, which end a question instead of asking again.
bool IsContextError(const base::Error& err);

}  // namespace cli
