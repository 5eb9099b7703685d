// A client of charon's VICI protocol: the message codec and a session over a Unix socket.
//
// Wire format. A packet is a 32-bit big-endian length (of what follows), a one-byte packet type,
// for the named types a one-byte name length and the name, then the message. A message is a
// sequence of elements, each a one-byte type: section start (named), section end, key-value
// (named, then a 16-bit big-endian value length and the value), list start (named), list item
// (16-bit length and value), list end. Names are at most 255 bytes, values at most 65535.
//
// Everything read from the socket is bounded: a packet is at most kMaxPacket bytes and sections
// and lists nest at most kMaxDepth deep; anything else is an error, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"

namespace vpndri::ikev2::vici {

inline constexpr size_t kMaxPacket = 512 * 1024;
inline constexpr int kMaxDepth = 32;

class Message;

// One value of a message: a text, a list of texts or a section.
struct Value {
  enum class Kind { kText, kList, kSection };
  Kind kind = Kind::kText;
  std::string text;
  std::vector<std::string> list;
  std::shared_ptr<Message> section;  // set for kSection

  std::string DebugText() const;  // for logs: text, "[a b]" or "{k: v ...}"
};

// An ordered list of keys with their values; keys keep the order they were added or read in.
class Message {
 public:
  struct Entry {
    std::string key;
    Value value;
  };

  // Setters keep the order of first insertion; setting a key again replaces its value.
  void SetText(std::string_view key, std::string value);
  void SetList(std::string_view key, std::vector<std::string> items);
  Message& SetSection(std::string_view key, Message section = {});

  const Value* Get(std::string_view key) const;
  // The text under key, or "" when absent or not a text.
  std::string Text(std::string_view key) const;
  const Message* Section(std::string_view key) const;
  const std::vector<Entry>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }

  std::string DebugText() const;

  // Overwrites every value (texts, list items, those of nested sections) with zero bytes, keeping
  // the lengths; keys stay. For a message that carried a secret, before it goes away.
  void Wipe();

 private:
  Value& Slot(std::string_view key);
  std::vector<Entry> entries_;
};

// The message as its wire elements; fails on a name over 255 bytes or a value over 65535. The
// text is built without leaving partial copies behind, so a caller that wipes the result (with
// base::WipeString) leaves no value of the message on the heap.
base::Result<std::string> Encode(const Message& msg);
// The wire elements back into a message; malformed, truncated or too deep input is an error.
base::Result<Message> Decode(std::string_view data);

enum class PacketType : uint8_t {
  kCmdRequest = 0,
  kCmdResponse = 1,
  kCmdUnknown = 2,
  kEventRegister = 3,
  kEventUnregister = 4,
  kEventConfirm = 5,
  kEventUnknown = 6,
  kEvent = 7,
};

struct Packet {
  PacketType type = PacketType::kCmdRequest;
  std::string name;     // for the named types
  std::string payload;  // encoded message (possibly empty)
};

// A whole packet with its length prefix, made in one allocation (wipe it as Encode's result).
base::Result<std::string> EncodePacket(const Packet& p);
// A packet body (without the length prefix).
base::Result<Packet> DecodePacket(std::string_view body);

struct Event {
  std::string name;
  Message message;
};

// A session with charon. Commands are serialised; one reader thread routes replies to the
// waiting command and events to the event queue (see Subscribe for a full queue). When the
// connection ends the queue is closed and every pending or later command fails.
class Session {
 public:
  // Connects to the Unix socket at path.
  static base::Result<std::unique_ptr<Session>> Open(const std::string& path);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends a command and waits for its reply. Every buffer that held the encoded command is wiped
  // before it is freed; msg stays as it is (its owner wipes it when it holds a secret).
  base::Result<Message> CommandRequest(std::string_view name, const Message& msg);

  // Asks charon to deliver the named events; they go to queue (set once, before the first
  // registration). "log" events are dropped while the queue is full; any other event waits for
  // room until the session closes.
  base::Result<void> Subscribe(const base::Channel<Event>& queue, const std::vector<std::string>& names);

  // Ends the connection; the reader closes the event queue.
  void Close();

  struct Impl;

 private:
  explicit Session(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vpndri::ikev2::vici
