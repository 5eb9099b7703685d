/*
 * Formats commands, parses what comes back and runs the connection. Open starts one reader thread,
 * which splits the stream into lines and hands notifications to the events channel and other lines
 * to the reply channel. Send writes a command on the caller's thread and then takes the next reply
 * from that channel. When the reader stops, it closes the channels, which releases a waiting Send.
 * Close ends the stream, joins the reader and only then gives up the descriptor.
 */
#include "openvpnsupport/management/management.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "base/secret.h"
#include "openvpnsupport/management/lines.h"

namespace openvpnsupport::management {

const base::Error ErrClosed = base::NewError("management closed");
const base::Error ErrLineBreak = base::NewError("command contains a line break");

namespace {

// Two enclosing quotes plus one backslash for each character that needs it: a"b has 3 + 2 + 1 = 6
// bytes.
size_t QuotedSize(std::string_view value) {
  size_t n = value.size() + 2;
  for (char c : value) n += (c == '"' || c == '\\');
  return n;
}

// Appends within the room the caller reserved, so no partial copy of a credential is freed.
void AppendQuoted(std::string& out, std::string_view value) {
  out.push_back('"');
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// prefix and the quoted credential in one buffer, with room left for Send's line end.
std::string CredentialLine(std::string_view prefix, std::string_view value) {
  std::string out;
  // For the name alice this reserves 16 + 7 + 1 = 24 bytes: the prefix, the quoted name and the
  // newline, so the append in Send does not move the credential to another buffer.
  out.reserve(prefix.size() + QuotedSize(value) + 1);
  out.append(prefix);
  AppendQuoted(out, value);
  return out;
}

}  // namespace

std::string Quote(std::string_view value) {
  std::string out;
  out.reserve(QuotedSize(value));
  AppendQuoted(out, value);
  return out;
}

UsernameCommand::~UsernameCommand() { base::WipeString(Name); }
std::string UsernameCommand::Format() const { return CredentialLine("username \"Auth\" ", Name); }

PasswordCommand::~PasswordCommand() { base::WipeString(Password); }
std::string PasswordCommand::Format() const { return CredentialLine("password \"Auth\" ", Password); }

namespace {
std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}
}  // namespace

Event parseEvent(std::string_view text) {
  // Splits at the first colon only, so "HOLD:Waiting for hold release:0" keeps its second colon in
  // the message.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {EventType::kUnknown, "possibly invalid event"};
  std::string_view kind = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);
  if (kind == "HOLD" || kind == "INFO") return {EventType::kInfo, std::string(rest)};
  if (kind == "UPDOWN") return parseUpDown(rest);
  return {EventType::kUnknown, "unhandled event"};
}

Event parseUpDown(std::string_view text) {
  size_t comma = text.find(',');
  // Without a comma a matching start is enough for UP or DOWN; with one, only text starting with
  // ENV is accepted, and the message is what follows the first comma.
  if (comma == std::string_view::npos) {
    if (text.starts_with("UP")) return {EventType::kUp, "network interface ready"};
    if (text.starts_with("DOWN")) return {EventType::kDown, "network interface removed"};
  } else if (text.substr(0, comma).starts_with("ENV")) {
    return {EventType::kInfo, std::string(text.substr(comma + 1))};
  }
  return {EventType::kUnknown, "unknown UPDOWN event"};
}

Response parseResponse(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {false, "bad response"};
  std::string_view kind = line.substr(0, colon);
  std::string_view rest = Trim(line.substr(colon + 1));
  if (kind == "ERROR") return {false, std::string(rest)};
  if (kind == "SUCCESS") return {true, std::string(rest)};
  return {false, "unknown response"};
}

base::Result<std::unique_ptr<Management>> Management::OpenPath(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path is refused too, as the last byte is needed for the terminating zero
  // that the cleared struct supplies.
  if (path.size() >= sizeof addr.sun_path) {
    return base::Fail(base::ErrnoError(ENAMETOOLONG, "dial unix " + path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::ErrnoError(errno, "dial unix " + path));
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::ErrnoError(errno, "dial unix " + path));
  }
  return Open(std::move(fd));
}

std::unique_ptr<Management> Management::Open(base::UniqueFd socket) {
  std::unique_ptr<Management> m(new Management(std::move(socket)));
  // The thread keeps a raw pointer. It stays valid because the object lives on the heap and the
  // destructor joins the thread through Close.
  m->reader_ = std::thread([p = m.get()] { p->procStream(); });
  return m;
}

Management::Management(base::UniqueFd socket) : socket_(std::move(socket)) {}

Management::~Management() { Close(); }

void Management::procStream() {
  LineReader reader(socket_.Get());
  std::string line;
  // An over-long line ends the loop just as the end of the stream does. Skipping it could lose a
  // reply and pair later replies with the wrong commands.
  while (reader.Next(&line) == LineReader::Status::kLine) {
    if (line.empty()) continue;
    if (line[0] == '>') {
      if (!events_.Send(parseEvent(std::string_view(line).substr(1)))) break;
    } else {
      if (!cmdResp_.Send(parseResponse(line))) break;
    }
  }
  done_.Close();
  cmdResp_.Close();
  events_.Close();
}

base::Result<Response> Management::Send(const Command& cmd) {
  std::string line = cmd.Format();
  auto wipe = [&] { base::WipeString(line); };
  // Checked before the newline is added. A line break inside a value would start a second command,
  // and its reply would be taken for that of the next Send.
  if (line.find_first_of("\r\n") != std::string::npos) {
    wipe();
    return base::Fail(ErrLineBreak);
  }
  base::AppendWiped(line, "\n");
  // MSG_NOSIGNAL: a peer that went away is an error of this call, not a signal to the daemon.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::send(socket_.Get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since wiping could change errno.
      int err = errno;
      wipe();
      return base::Fail(base::ErrnoError(err, "write"));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  wipe();
  auto resp = cmdResp_.Recv();
  if (!resp) return base::Fail(ErrClosed);
  return *resp;
}

void Management::Close() {
  // Shutdown wakes a reader blocked in read while the descriptor number stays taken. It is
  // released after the join, so the reader cannot read from an unrelated file that got the same
  // number. A repeated call finds nothing to join.
  if (socket_) ::shutdown(socket_.Get(), SHUT_RDWR);
  // A reader blocked handing over an event or a reply is released by closing those channels.
  events_.Close();
  cmdResp_.Close();
  if (reader_.joinable()) reader_.join();
  socket_.Reset();
}

}  // namespace openvpnsupport::management
