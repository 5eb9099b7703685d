/*
 * Turns vici messages into bytes and back, and runs a client session that exchanges them over a
 * Unix stream socket. A command passes through Encode and EncodePacket to the socket; what comes
 * back passes through DecodePacket, then Decode. A reader thread started by Session::Open does the
 * reading: it puts replies in a single slot for the waiting RoundTrip and events in the
 * subscriber's queue. Because there is one slot, call_mu admits one request at a time; it is taken
 * before mu, which guards the slot, the closed flag and the queue.
 */
#include "vpndri/ikev2/vici/vici.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/scope_guard.h"
#include "base/secret.h"
#include "base/unique_fd.h"

namespace vpndri::ikev2::vici {

namespace {

// The tag byte that starts an element on the wire. EncodeInto writes these values and Decode
// switches on them, so they must match what the peer speaks.
enum Element : uint8_t {
  kSectionStart = 1,
  kSectionEnd = 2,
  kKeyValue = 3,
  kListStart = 4,
  kListItem = 5,
  kListEnd = 6,
};

// Tells which packet types carry a length-prefixed name between type and payload. EncodePacket and
// DecodePacket both ask here, so the two directions cannot disagree.
bool IsNamed(PacketType t) {
  return t == PacketType::kCmdRequest || t == PacketType::kEventRegister || t == PacketType::kEventUnregister ||
         t == PacketType::kEvent;
}

// Every byte of an encoding goes through here: a message may carry a secret, so a buffer that
// has to grow is wiped before it is freed.
void PutByte(std::string& out, uint8_t b) {
  const char c = static_cast<char>(b);
  base::AppendWiped(out, std::string_view(&c, 1));
}

// Zeroes the whole buffer (what an earlier, longer content left included) and keeps the length.
void WipeKeepingLength(std::string& s) {
  const size_t n = s.size();
  // Growing to the capacity does not reallocate, so the bytes wiped next are the very ones that
  // held the content.
  s.resize(s.capacity());
  base::WipeMemory(s.data(), s.size());
  s.resize(n);
}

// The length is a single byte, hence the limit of 255: "log" becomes 3, 'l', 'o', 'g'. An empty
// name is refused, as Reader::Name refuses it on the way in.
base::Result<void> PutName(std::string& out, std::string_view name) {
  if (name.empty() || name.size() > 255) return base::Fail(base::Errorf("vici: invalid name length {}", name.size()));
  PutByte(out, static_cast<uint8_t>(name.size()));
  base::AppendWiped(out, name);
  return {};
}

// The length takes two bytes, high byte first: a value of 300 bytes starts with 1 and 44 (1 * 256
// + 44). An empty value is valid and is just two zero bytes.
base::Result<void> PutValue(std::string& out, std::string_view value) {
  if (value.size() > 0xffff) return base::Fail(base::Errorf("vici: value of {} bytes is too long", value.size()));
  PutByte(out, static_cast<uint8_t>(value.size() >> 8));
  PutByte(out, static_cast<uint8_t>(value.size() & 0xff));
  base::AppendWiped(out, value);
  return {};
}

// Appends the entries in order and recurses into sections, with depth 0 for the root. On failure
// the output is left half written; Encode wipes it.
base::Result<void> EncodeInto(std::string& out, const Message& msg, int depth) {
  if (depth > kMaxDepth) return base::Fail(base::NewError("vici: message nested too deep"));
  for (const auto& e : msg.Entries()) {
    switch (e.value.kind) {
      case Value::Kind::kText:
        PutByte(out, kKeyValue);
        if (auto r = PutName(out, e.key); !r) return r;
        if (auto r = PutValue(out, e.value.text); !r) return r;
        break;
      case Value::Kind::kList:
        PutByte(out, kListStart);
        if (auto r = PutName(out, e.key); !r) return r;
        for (const auto& item : e.value.list) {
          PutByte(out, kListItem);
          if (auto r = PutValue(out, item); !r) return r;
        }
        PutByte(out, kListEnd);
        break;
      case Value::Kind::kSection:
        PutByte(out, kSectionStart);
        if (auto r = PutName(out, e.key); !r) return r;
        // A section value without a message is written as an empty section, so the start and end
        // tags still pair up.
        if (e.value.section) {
          if (auto r = EncodeInto(out, *e.value.section, depth + 1); !r) return r;
        }
        PutByte(out, kSectionEnd);
        break;
    }
  }
  return {};
}

// Reads elements front to back; never recurses (sections are kept on an explicit stack).
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}

  bool AtEnd() const { return pos_ >= d_.size(); }

  base::Result<uint8_t> Byte() {
    if (pos_ >= d_.size()) return base::Fail(Truncated());
    return static_cast<uint8_t>(d_[pos_++]);
  }
  base::Result<std::string> Name() {
    auto n = Byte();
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(base::NewError("vici: empty name"));
    return Take(*n);
  }
  base::Result<std::string> Val() {
    // pos_ never passes the end, so this subtraction cannot wrap around. Adding to pos_ is not
    // needed before the check.
    if (d_.size() - pos_ < 2) return base::Fail(Truncated());
    size_t n = (static_cast<uint8_t>(d_[pos_]) << 8) | static_cast<uint8_t>(d_[pos_ + 1]);
    pos_ += 2;
    return Take(n);
  }

 private:
  static base::Error Truncated() { return base::NewError("vici: message truncated"); }
  base::Result<std::string> Take(size_t n) {
    // The length comes from the peer and is checked against what is left before anything is
    // copied.
    if (d_.size() - pos_ < n) return base::Fail(Truncated());
    std::string s(d_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  std::string_view d_;
  size_t pos_ = 0;
};

}  // namespace

// Renders the value for people: a list of "a" and "b" gives "[a b]". Nothing is quoted or escaped,
// so the text cannot be parsed back.
std::string Value::DebugText() const {
  switch (kind) {
    case Kind::kText: return text;
    case Kind::kList: {
      std::string s = "[";
      for (size_t i = 0; i < list.size(); ++i) {
        if (i) s += " ";
        s += list[i];
      }
      return s + "]";
    }
    case Kind::kSection: return section ? section->DebugText() : "{}";
  }
  return {};
}

std::string Message::DebugText() const {
  std::string s = "{";
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i) s += " ";
    s += entries_[i].key + ": " + entries_[i].value.DebugText();
  }
  return s + "}";
}

// Finds the value under the key or appends an empty one. A key set again keeps its first position,
// and so its place in the encoding. Use the reference before adding another entry.
Value& Message::Slot(std::string_view key) {
  for (auto& e : entries_) {
    if (e.key == key) return e.value;
  }
  entries_.push_back(Entry{std::string(key), Value{}});
  return entries_.back().value;
}

void Message::SetText(std::string_view key, std::string value) {
  Value& v = Slot(key);
  // Resetting first drops a list or section that the key held before, so only the member matching
  // the kind is filled.
  v = Value{};
  v.kind = Value::Kind::kText;
  v.text = std::move(value);
}

void Message::SetList(std::string_view key, std::vector<std::string> items) {
  Value& v = Slot(key);
  v = Value{};
  v.kind = Value::Kind::kList;
  v.list = std::move(items);
}

Message& Message::SetSection(std::string_view key, Message section) {
  Value& v = Slot(key);
  v = Value{};
  v.kind = Value::Kind::kSection;
  // The section lives in its own heap object, so the returned reference survives later additions
  // to this message. Decode relies on that when it keeps pointers to open sections.
  v.section = std::make_shared<Message>(std::move(section));
  return *v.section;
}

const Value* Message::Get(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

// A missing key and a key holding a list or section both give an empty string; a caller that must
// tell them apart from empty text needs Get.
std::string Message::Text(std::string_view key) const {
  const Value* v = Get(key);
  return v && v->kind == Value::Kind::kText ? v->text : std::string();
}

const Message* Message::Section(std::string_view key) const {
  const Value* v = Get(key);
  return v && v->kind == Value::Kind::kSection ? v->section.get() : nullptr;
}

// Clears texts and list items in this message and its nested sections. Keys, lengths and structure
// stay as they are.
void Message::Wipe() {
  // Sections are visited from an explicit stack: a message read from the socket may nest deep.
  std::vector<Message*> pending{this};
  while (!pending.empty()) {
    Message* m = pending.back();
    pending.pop_back();
    for (auto& e : m->entries_) {
      Value& v = e.value;
      WipeKeepingLength(v.text);
      for (auto& item : v.list) WipeKeepingLength(item);
      if (v.section) pending.push_back(v.section.get());
    }
  }
}

// On success the caller owns the buffer and must wipe it if the message held a secret, as
// CommandRequest does.
base::Result<std::string> Encode(const Message& msg) {
  std::string out;
  if (auto r = EncodeInto(out, msg, 0); !r) {
    base::WipeString(out);
    return base::Fail(r.error());
  }
  return out;
}

base::Result<Message> Decode(std::string_view data) {
  Message root;
  // The top is the section being filled and the root stays at the bottom, so the size is one more
  // than the number of open sections.
  std::vector<Message*> stack{&root};
  Reader r(data);
  while (!r.AtEnd()) {
    auto type = r.Byte();
    if (!type) return base::Fail(type.error());
    switch (*type) {
      case kSectionStart: {
        auto name = r.Name();
        if (!name) return base::Fail(name.error());
        // Checked before the push: with kMaxDepth sections open the size is kMaxDepth + 1 and
        // another is refused, the same limit EncodeInto applies.
        if (static_cast<int>(stack.size()) > kMaxDepth)
          return base::Fail(base::NewError("vici: message nested too deep"));
        stack.push_back(&stack.back()->SetSection(*name));
        break;
      }
      case kSectionEnd:
        // Only the root is left here; popping it would leave later elements with no message to go
        // into.
        if (stack.size() == 1) return base::Fail(base::NewError("vici: unexpected end of section"));
        stack.pop_back();
        break;
      case kKeyValue: {
        auto name = r.Name();
        if (!name) return base::Fail(name.error());
        auto value = r.Val();
        if (!value) return base::Fail(value.error());
        stack.back()->SetText(*name, std::move(*value));
        break;
      }
      case kListStart: {
        auto name = r.Name();
        if (!name) return base::Fail(name.error());
        std::vector<std::string> items;
        // Lists are flat: until the end tag only items may follow, and running out of data is an
        // error.
        for (;;) {
          auto t = r.Byte();
          if (!t) return base::Fail(t.error());
          if (*t == kListEnd) break;
          if (*t != kListItem) return base::Fail(base::Errorf("vici: unexpected element {} in list", *t));
          auto item = r.Val();
          if (!item) return base::Fail(item.error());
          items.push_back(std::move(*item));
        }
        stack.back()->SetList(*name, std::move(items));
        break;
      }
      default: return base::Fail(base::Errorf("vici: unknown element type {}", *type));
    }
  }
  // The data ended with a section still open.
  if (stack.size() != 1) return base::Fail(base::NewError("vici: message truncated"));
  return root;
}

base::Result<std::string> EncodePacket(const Packet& p) {
  const bool named = IsNamed(p.type);
  if (named && (p.name.empty() || p.name.size() > 255)) {
    return base::Fail(base::Errorf("vici: invalid name length {}", p.name.size()));
  }
  // Counts type, name and payload but not the four length bytes themselves. Registering "log"
  // gives 1 + 1 + 3 = 5, so nine bytes are sent.
  const size_t n = 1 + (named ? 1 + p.name.size() : 0) + p.payload.size();
  if (n > kMaxPacket) return base::Fail(base::NewError("vici: packet too large"));
  // Sized up front: the payload is copied once, into the buffer that is sent.
  std::string out;
  // A buffer that grew during the appends below would free a copy of the payload that RoundTrip's
  // wipe cannot reach.
  out.reserve(4 + n);
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.push_back(static_cast<char>(p.type));
  if (named) {
    out.push_back(static_cast<char>(p.name.size()));
    out.append(p.name);
  }
  out.append(p.payload);
  return out;
}

// Takes the packet without its length prefix, which ReadLoop has already consumed.
base::Result<Packet> DecodePacket(std::string_view body) {
  Reader r(body);
  auto type = r.Byte();
  if (!type) return base::Fail(type.error());
  // This takes kEvent as the highest type; a new type numbered above it would be refused here.
  if (*type > static_cast<uint8_t>(PacketType::kEvent))
    return base::Fail(base::Errorf("vici: unknown packet type {}", *type));
  Packet p;
  p.type = static_cast<PacketType>(*type);
  size_t used = 1;
  if (IsNamed(p.type)) {
    auto name = r.Name();
    if (!name) return base::Fail(name.error());
    p.name = std::move(*name);
    used += 1 + p.name.size();
  }
  p.payload = std::string(body.substr(used));
  return p;
}

// --- Session ---------------------------------------------------------------------------------

struct Session::Impl {
  base::UniqueFd fd;
  std::mutex call_mu;  // one command or registration at a time

  std::mutex mu;
  std::condition_variable cv;
  // A reply is matched to its request only by being the next one to arrive, which holds because
  // call_mu keeps a single request outstanding.
  std::optional<Packet> reply;
  bool closed = false;
  // Empty until Subscribe; events that arrive before that are discarded.
  std::optional<base::Channel<Event>> events;
  // Ends a wait for room in the event queue when the session closes.
  std::pair<base::Context, base::CancelFunc> closing = base::WithCancel(base::Background());

  std::thread reader;

  base::Result<void> WriteAll(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      // send may take only part of the data, so the loop advances by what it accepted.
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE.
      ssize_t n = ::send(fd.Get(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::ErrnoError(errno, "vici: write"));
      }
      off += static_cast<size_t>(n);
    }
    return {};
  }

  // Runs on the reader thread until the socket ends or a packet is malformed. Each way out reaches
  // the code after the loop, which wakes a waiting RoundTrip and closes the queue.
  void ReadLoop() {
    for (;;) {
      unsigned char hdr[4];
      if (!base::ReadFull(fd.Get(), hdr, 4)) break;
      uint32_t n = (uint32_t{hdr[0]} << 24) | (uint32_t{hdr[1]} << 16) | (uint32_t{hdr[2]} << 8) | hdr[3];
      if (n == 0 || n > kMaxPacket) break;  // a peer that breaks framing ends the session
      std::string body(n, '\0');
      if (!base::ReadFull(fd.Get(), body.data(), n)) break;
      auto p = DecodePacket(body);
      if (!p) break;
      if (p->type == PacketType::kEvent) {
        // An event whose payload does not decode is skipped and the session goes on, unlike a
        // malformed packet, which ends it.
        auto msg = Decode(p->payload);
        std::optional<base::Channel<Event>> q;
        {
          std::lock_guard lk(mu);
          // The channel handle is copied so that mu is free during a Send that may block.
          q = events;
        }
        if (msg && q) {
          Event e{p->name, std::move(*msg)};
          // Charon's log lines can outrun a busy subscriber: they are offered and dropped when the
          // queue is full. A state change waits for room (until the session closes): dropped, it
          // would leave a tunnel that came up looking stuck until its connect timed out.
          if (e.name == "log") {
            q->TrySend(std::move(e));
          } else {
            // While this waits, no reply is read either. The thread that drains the queue must
            // therefore not be the one waiting in CommandRequest.
            q->Send(closing.first, std::move(e));
          }
        }
        continue;
      }
      std::lock_guard lk(mu);
      reply = std::move(*p);
      cv.notify_all();
    }
    std::optional<base::Channel<Event>> q;
    {
      std::lock_guard lk(mu);
      // Setting the flag and reading the queue under one lock pairs with Subscribe: either it sees
      // closed and closes its queue, or its queue is seen here and closed below.
      closed = true;
      q = events;
      cv.notify_all();
    }
    if (q) q->Close();
  }

  // Sends one packet and waits for the reply packet the reader hands over.
  base::Result<Packet> RoundTrip(const Packet& req) {
    // The caller must hold call_mu.
    auto data = EncodePacket(req);
    if (!data) return base::Fail(data.error());
    {
      std::lock_guard lk(mu);
      if (closed) {
        base::WipeString(*data);
        return base::Fail(base::NewError("vici: session closed"));
      }
      // Must come before the write: cleared afterwards, it could throw away the answer to this
      // very request.
      reply.reset();
    }
    auto w = WriteAll(*data);
    // Wiped before the result is looked at, so a failed write leaves no copy either.
    base::WipeString(*data);
    if (!w) return base::Fail(w.error());
    std::unique_lock lk(mu);
    // There is no timeout: only a reply or the end of the session ends the wait.
    cv.wait(lk, [&] { return reply.has_value() || closed; });
    // The reply is tested rather than closed, so an answer that arrived just before the session
    // ended is still returned.
    if (!reply) return base::Fail(base::NewError("vici: session closed"));
    Packet p = std::move(*reply);
    reply.reset();
    return p;
  }
};

Session::Session(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Session>> Session::Open(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too: on Linux sun_path has 108 bytes, so the longest path is
  // 107.
  if (path.size() >= sizeof(addr.sun_path)) return base::Fail(base::Errorf("vici: socket path too long: {}", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::ErrnoError(errno, "vici: socket"));
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return base::Fail(base::ErrnoError(errno, fmt::format("dial unix {}", path)));
  }
  auto impl = std::make_shared<Impl>();
  impl->fd = std::move(fd);
  // The descriptor is in place before the thread starts. The raw pointer is enough because the
  // destructor joins the thread before releasing impl_; a shared one would let the thread keep its
  // own state alive.
  impl->reader = std::thread([raw = impl.get()] { raw->ReadLoop(); });
  return std::unique_ptr<Session>(new Session(std::move(impl)));
}

Session::~Session() {
  // Without this the join could wait forever on a reader blocked in a read or in a full queue.
  Close();
  if (impl_->reader.joinable()) impl_->reader.join();
}

void Session::Close() {
  // Cancelling frees a reader waiting for queue room; the shutdown below ends one waiting on the
  // socket. The descriptor stays open, so its number cannot be reused while the reader still holds
  // it.
  impl_->closing.second();
  if (impl_->fd) ::shutdown(impl_->fd.Get(), SHUT_RDWR);
}

// Success means only that a response arrived and decoded. A "success: no" inside it is left for
// the caller to check.
base::Result<Message> Session::CommandRequest(std::string_view name, const Message& msg) {
  auto payload = Encode(msg);
  if (!payload) return base::Fail(payload.error());
  Packet req{PacketType::kCmdRequest, std::string(name), std::move(*payload)};
  // Covers each return below; RoundTrip wipes the framed copy it makes itself.
  base::ScopeGuard wipe([&] { base::WipeString(req.payload); });
  std::lock_guard call(impl_->call_mu);
  auto p = impl_->RoundTrip(req);
  if (!p) return base::Fail(p.error());
  if (p->type == PacketType::kCmdUnknown) return base::Fail(base::Errorf("unknown command {}", name));
  if (p->type != PacketType::kCmdResponse)
    return base::Fail(base::Errorf("vici: unexpected packet type {}", static_cast<int>(p->type)));
  return Decode(p->payload);
}

base::Result<void> Session::Subscribe(const base::Channel<Event>& queue, const std::vector<std::string>& names) {
  std::lock_guard call(impl_->call_mu);
  {
    std::lock_guard lk(impl_->mu);
    // Installed before the first registration, so an event sent right after the confirmation
    // already has a queue. If a later name fails, the queue and the earlier registrations stay.
    impl_->events = queue;
    if (impl_->closed) queue.Close();
  }
  for (const auto& name : names) {
    auto p = impl_->RoundTrip(Packet{PacketType::kEventRegister, name, {}});
    if (!p) return base::Fail(p.error());
    if (p->type == PacketType::kEventUnknown) return base::Fail(base::Errorf("unknown event {}", name));
    if (p->type != PacketType::kEventConfirm)
      return base::Fail(base::Errorf("vici: unexpected packet type {}", static_cast<int>(p->type)));
  }
  return {};
}

}  // namespace vpndri::ikev2::vici
