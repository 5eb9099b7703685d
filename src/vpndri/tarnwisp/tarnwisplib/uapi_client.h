// The client side of the UAPI text protocol: one "set=1" transaction of device and peer lines,
// ended by an empty line and answered by "errno=<n>" and an empty line.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "vpndri/tarnwisp/tarnwisplib/tarnwisplib.h"

namespace vpndri::tarnwisp::tarnwisplib {

// A byte stream to the engine.
class Conn {
 public:
  virtual ~Conn() = default;
  // Up to buf.size() bytes; 0 at the end of the stream.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  // The whole of data, or the failure.
  virtual base::Result<void> Write(std::string_view data) = 0;
};

// One item of a transaction: the device's lines, a peer's lines, or a raw line.
using SetItem = std::variant<DeviceConfig, PeerConfig, std::string>;

// Programming errors of a caller.
extern const base::Error ErrEmptyArguments;        // "argument list is empty"
extern const base::Error ErrDeviceConfigNotFirst;  // "DeviceConfig must be first in argument list"
// The reply ended (or could not be read) before its closing empty line.
extern const base::Error ErrReplyCut;  // "reply ended before its empty line"

// One whole transaction under lock: the request, then the reply. A non-zero errno comes back as
// an errno error carrying that (negative) number.
base::Result<void> SendSetCommand(std::mutex& lock, Conn& conn, const std::vector<SetItem>& items);
base::Result<void> SendDeviceConfig(Conn& w, const DeviceConfig& config);
base::Result<void> SendPeerConfig(Conn& w, const PeerConfig& config);
base::Result<void> RecvSocketErrno(Conn& r);
// Splits at the first "=".
base::Result<std::pair<std::string, std::string>> ParseLine(std::string_view line);

// Standard base64 with padding; trailing bits that the bytes do not fill are ignored.
base::Result<std::vector<uint8_t>> DecodeBase64(std::string_view text);

}  // namespace vpndri::tarnwisp::tarnwisplib
