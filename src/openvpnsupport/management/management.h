// A client of OpenVPN's management interface over a Unix-domain stream socket: one command line
// at a time with its one-line reply, and the real-time notifications (lines beginning with ">")
// as typed events.
//
// The reader hands every event and every reply over without a buffer: the owner must keep
// reading Events(), and Send calls must not overlap. A reply is matched to a command only by
// order. Once the reader has ended, Events() is closed and Send fails with ErrClosed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/channel.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace openvpnsupport::management {

enum class EventType : int {
  kInfo = 0,     // HOLD and INFO notifications, UPDOWN ENV entries
  kUp = 1,       // UPDOWN UP
  kDown = 2,     // UPDOWN DOWN
  kUnknown = 3,  // every other or malformed notification
};
inline constexpr EventType EventInfo = EventType::kInfo;
inline constexpr EventType EventUp = EventType::kUp;
inline constexpr EventType EventDown = EventType::kDown;
inline constexpr EventType EventUnknown = EventType::kUnknown;

struct Event {
  EventType Type = EventType::kUnknown;
  std::string Message;
  friend bool operator==(const Event&, const Event&) = default;
};

struct Response {
  bool Success = false;
  std::string Message;
  friend bool operator==(const Response&, const Response&) = default;
};

class Command {
 public:
  virtual ~Command() = default;
  // The command line without its line end.
  virtual std::string Format() const = 0;
};

struct HoldCommand final : Command {
  explicit HoldCommand(bool release) : Release(release) {}
  std::string Format() const override { return Release ? "hold release" : "hold"; }
  bool Release;
};

// The credentials are kept only as long as the command; the formatted line is wiped after it
// was written.
struct UsernameCommand final : Command {
  explicit UsernameCommand(std::string_view name) : Name(name) {}
  ~UsernameCommand() override;
  std::string Format() const override;
  std::string Name;
};

struct PasswordCommand final : Command {
  explicit PasswordCommand(std::string_view password) : Password(password) {}
  ~PasswordCommand() override;
  std::string Format() const override;
  std::string Password;
};

// The management interface's quoting: enclosed in double quotes, a backslash before each double
// quote and backslash.
std::string Quote(std::string_view value);

Event parseEvent(std::string_view text);  // text after ">"
Event parseUpDown(std::string_view text);
Response parseResponse(std::string_view line);

extern const base::Error ErrClosed;     // "management closed"
extern const base::Error ErrLineBreak;  // "command contains a line break"

class Management {
 public:
  // Connects to the socket path, then Open.
  static base::Result<std::unique_ptr<Management>> OpenPath(const std::string& path);
  // Takes a connected stream and starts the reader.
  static std::unique_ptr<Management> Open(base::UniqueFd socket);

  ~Management();
  Management(const Management&) = delete;
  Management& operator=(const Management&) = delete;

  base::Result<Response> Send(const Command& cmd);
  const base::Channel<Event>& Events() const { return events_; }
  // Closes the stream and waits until the reader has ended.
  void Close();

 private:
  explicit Management(base::UniqueFd socket);
  void procStream();

  base::UniqueFd socket_;
  base::Channel<Event> events_{0};
  base::Channel<Response> cmdResp_{0};
  base::Channel<bool> done_{0};
  std::thread reader_;
};

}  // namespace openvpnsupport::management
