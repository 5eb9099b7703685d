// The WireGuard UAPI text protocol ("get=1" and "set=1" requests of key=value lines, answered by
// an "errno=" line) through which the engine's owner configures and inspects a device.
//
// The protocol code works on UapiDevice, the narrow set of operations a request reads and
// changes, so that the parsing, the error codes and the dump order stay in one place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "engine/device/allowedips.h"
#include "engine/device/logger.h"
#include "engine/device/noise_types.h"

namespace engine::device {

class Peer;

// Negative Linux errno numbers carried by the "errno=" reply line.
inline constexpr int64_t ipcErrorIO = -5;          // EIO
inline constexpr int64_t ipcErrorInvalid = -22;    // EINVAL
inline constexpr int64_t ipcErrorUnknown = -55;    // anything that is not an IPCError
inline constexpr int64_t ipcErrorProtocol = -71;   // EPROTO
inline constexpr int64_t ipcErrorPortInUse = -98;  // EADDRINUSE

class IPCError : public base::ErrorBase {
 public:
  IPCError(int64_t code, base::Error err) : code_(code), err_(std::move(err)) {}
  // "IPC error <code>: <wrapped>"
  std::string Text() const override;
  std::vector<base::Error> Causes() const override { return {err_}; }
  int64_t ErrorCode() const { return code_; }
  const base::Error& Unwrap() const { return err_; }

 private:
  int64_t code_;
  base::Error err_;
};

base::Error NewIPCError(int64_t code, base::Error err);
// The code of the IPCError in err's chain; 0 when there is none.
int64_t IPCErrorCode(const base::Error& err);
// err when it is an IPCError; otherwise err wrapped as one with the code ipcErrorUnknown.
base::Error AsIPCError(base::Error err);

// What one get dump shows of the device.
struct UapiDeviceState {
  NoisePrivateKey private_key;
  uint16_t listen_port = 0;
  uint32_t fwmark = 0;
};

// What one get dump shows of a peer (its allowed IPs come from the device's table).
struct UapiPeerState {
  const Peer* peer = nullptr;
  NoisePublicKey public_key;
  NoisePresharedKey preshared_key;
  std::string endpoint;  // empty: no endpoint
  int64_t last_handshake_nano = 0;
  uint64_t tx_bytes = 0;
  uint64_t rx_bytes = 0;
  uint32_t persistent_keepalive_interval = 0;
};

// The operations a UAPI request performs on a device. A throw-away peer record (a section for
// the device's own key, or one continued after "remove" or "update_only") is a Peer that
// belongs to no device; the protocol code never hands one to the peer operations below except
// SetEndpoint, which must then only parse.
class UapiDevice {
 public:
  virtual ~UapiDevice() = default;

  // Set requests take it exclusively, get requests shared.
  virtual std::shared_mutex& IpcMutex() = 0;
  virtual const Logger& Log() const = 0;
  virtual bool IsUp() const = 0;

  virtual void SetPrivateKey(const NoisePrivateKey& key) = 0;
  // Stores the port and re-opens the sockets.
  virtual base::Result<void> SetListenPort(uint16_t port) = 0;
  virtual base::Result<void> SetFwmark(uint32_t mark) = 0;
  virtual void RemoveAllPeers() = 0;
  // Compared under the static identity's read lock.
  virtual bool IsOwnPublicKey(const NoisePublicKey& pk) const = 0;

  virtual std::shared_ptr<Peer> LookupPeer(const NoisePublicKey& pk) = 0;
  virtual base::Result<std::shared_ptr<Peer>> NewPeer(const NoisePublicKey& pk) = 0;
  virtual void RemovePeer(const NoisePublicKey& pk) = 0;
  virtual AllowedIPs& AllowedIps() = 0;

  // Parses text as the bind does; stores the result as the peer's endpoint unless throwaway.
  // The error is the parser's.
  virtual base::Result<void> SetEndpoint(Peer& peer, bool throwaway, std::string_view text) = 0;
  // Stores the interval atomically and answers the old one.
  virtual uint32_t SwapPersistentKeepaliveInterval(Peer& peer, uint32_t seconds) = 0;
  virtual void SendKeepalive(Peer& peer) = 0;
  virtual void SendStagedPackets(Peer& peer) = 0;

  // Calls device once and then peer for every peer, all under the read locks that keep the
  // dump consistent.
  virtual void VisitConfiguration(const std::function<void(const UapiDeviceState&)>& device,
                                  const std::function<void(const UapiPeerState&)>& peer) = 0;
};

// A byte stream the protocol reads requests from.
class UapiReader {
 public:
  virtual ~UapiReader() = default;
  // Reads up to buf.size() bytes; 0 at the end of the stream.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// A byte stream the protocol writes replies to.
class UapiWriter {
 public:
  virtual ~UapiWriter() = default;
  virtual base::Result<void> Write(std::string_view data) = 0;
};

// A reader with a 4096-byte buffer, shared by the connection loop and the set operation so that
// no bytes are lost between them.
class UapiBufferedReader {
 public:
  explicit UapiBufferedReader(UapiReader& r) : r_(r) {}

  // The next byte; an error at the end of the stream (base::Is ErrUapiEOF).
  base::Result<uint8_t> ReadByte();
  // One line with its line feed; at the end of the stream the bytes read so far without one,
  // or ErrUapiEOF when there were none. A line of max bytes or more without a line feed gives
  // ErrUapiLineTooLong.
  base::Result<std::string> ReadLine(size_t max);

 private:
  base::Result<bool> Fill();

  UapiReader& r_;
  uint8_t buf_[4096];
  size_t start_ = 0;
  size_t end_ = 0;
};

extern const base::Error ErrUapiEOF;          // "EOF"
extern const base::Error ErrUapiLineTooLong;  // "token too long"

// The longest set line, without its line end, plus one.
inline constexpr size_t kUapiMaxLine = 64 * 1024;

// Serves requests on a connected stream until reading fails or an unknown operation arrives,
// then closes it.
void IpcHandle(UapiDevice& dev, base::UniqueFd conn);
// The same over any reader and writer (the writer is flushed after every request).
void IpcHandleStream(UapiDevice& dev, UapiReader& in, UapiWriter& out);

// Writes the get dump; the error is an IPCError.
base::Result<void> IpcGetOperation(UapiDevice& dev, UapiWriter& w);
// Applies set lines up to a blank line or the end of input; the error is an IPCError.
base::Result<void> IpcSetOperation(UapiDevice& dev, UapiBufferedReader& r);

// The same two operations over in-memory text.
base::Result<std::string> IpcGet(UapiDevice& dev);
base::Result<void> IpcSet(UapiDevice& dev, std::string_view config);

}  // namespace engine::device
