/*
 * Serves a line-based configuration protocol: a set request changes the device and its peers, a
 * get request dumps them as text. IpcHandleStream reads requests through one buffered reader and
 * answers them with an errno line and a blank line; IpcSet and IpcGet run the same operations on
 * strings. A set feeds its key=value lines one by one to a SetOperation, where a public_key line
 * opens a peer's section and later lines apply to it. Lines take effect as they are read, so an
 * error leaves earlier ones in place. A set holds the IPC mutex exclusively, a get shares it.
 */
#include "engine/device/uapi.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>

#include "base/hex.h"
#include "base/netip.h"
#include "base/quote.h"
#include "engine/device/peer.h"

namespace engine::device {

// Kept apart from read failures, because the end of input ends a set normally.
const base::Error ErrUapiEOF = base::NewError("EOF");
const base::Error ErrUapiLineTooLong = base::NewError("token too long");

std::string IPCError::Text() const { return fmt::format("IPC error {}: {}", code_, err_.Text()); }

base::Error NewIPCError(int64_t code, base::Error err) { return base::Make<IPCError>(code, std::move(err)); }

// Gives 0 for an error without a code, and 0 means success on the wire, so errors go through
// AsIPCError first.
int64_t IPCErrorCode(const base::Error& err) {
  const auto* e = base::As<IPCError>(err);
  return e ? e->ErrorCode() : 0;
}

base::Error AsIPCError(base::Error err) {
  if (base::As<IPCError>(err)) return err;
  return NewIPCError(ipcErrorUnknown, base::WrapWithText(err, "other UAPI error: " + err.Text()));
}

namespace {

// The quoted form that the protocol's error texts use for client input: plain ASCII.
std::string Quote(std::string_view s) { return base::QuoteEscaped(s, base::HighBytes::kEscape); }

// A single byte quoted as a character literal.
std::string QuoteByte(uint8_t b) {
  switch (b) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case 0: return "'\\x00'";
    default:
      if (b >= 0x20 && b < 0x7f) return fmt::format("'{}'", static_cast<char>(b));
      return fmt::format("'\\x{:02x}'", b);
  }
}

// A decimal unsigned number of at most bits bits, with the number parser's error texts.
template <typename T>
base::Result<T> ParseUnsigned(std::string_view s) {
  if (s.empty()) return base::Fail(base::Errorf("parsing {}: invalid syntax", Quote(s)));
  // Parsed at 64 bits whatever T is, so that 65536 for a 16-bit field is reported as out of range
  // below and not cut to 0.
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec == std::errc::result_out_of_range) {
    return base::Fail(base::Errorf("parsing {}: value out of range", Quote(s)));
  }
  // The second test rejects trailing text such as 80x. A sign is a syntax error too, as from_chars
  // takes none for unsigned types.
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return base::Fail(base::Errorf("parsing {}: invalid syntax", Quote(s)));
  }
  if (v > std::numeric_limits<T>::max()) return base::Fail(base::Errorf("parsing {}: value out of range", Quote(s)));
  return static_cast<T>(v);
}

void AppendHex(std::string& out, std::string_view key, std::span<const uint8_t> b) {
  out.reserve(out.size() + key.size() + 1 + b.size() * 2 + 1);
  out += key;
  out += '=';
  base::AppendHex(out, b);
  out += '\n';
}

base::Error Invalid(base::Error err) { return NewIPCError(ipcErrorInvalid, std::move(err)); }

base::Error InvalidText(std::string text) { return Invalid(base::NewError(std::move(text))); }

base::Error InvalidWrap(const base::Error& cause, std::string_view prefix) {
  return Invalid(base::WrapWithText(cause, fmt::format("{}{}", prefix, cause.Text())));
}

// The state of the section that a "public_key" line opened.
struct SetPeer {
  // Null before the first public_key line, which is how Line tells device keys from peer keys.
  std::shared_ptr<Peer> peer;
  bool dummy = false;    // a throw-away record that belongs to no device
  bool created = false;  // the section's "public_key" line created the peer
};

// The null device keeps the record apart, so the rest of a section can still be checked and
// written somewhere without touching the configuration.
std::shared_ptr<Peer> ThrowAway(const NoisePublicKey& pk) { return std::make_shared<Peer>(nullptr, pk); }

// Applies one set request line by line, remembering the section it is in. It takes no lock for
// that: IpcSetOperation holds the IPC mutex for as long as the object is in use.
class SetOperation {
 public:
  explicit SetOperation(UapiDevice& dev) : dev_(dev) {}

  base::Result<void> Line(std::string_view key, std::string_view value) {
    if (key == "public_key") {
      // Closes the previous section before peer_ is replaced, while its peer is still at hand.
      PostConfig();
      return PublicKeyLine(value);
    }
    // Once a section is open there is no way back to the device: listen_port after a public_key
    // fails as an invalid peer key.
    if (!peer_.peer) return DeviceLine(key, value);
    return PeerLine(key, value);
  }

  // Sends what queued up for the section's peer while it was being configured.
  void PostConfig() {
    if (peer_.peer && !peer_.dummy && dev_.IsUp()) dev_.SendStagedPackets(*peer_.peer);
  }

 private:
  const Logger& log() const { return dev_.Log(); }

  base::Result<void> DeviceLine(std::string_view key, std::string_view value) {
    if (key == "private_key") {
      NoisePrivateKey sk;
      if (auto r = sk.FromMaybeZeroHex(value); !r)
        return base::Fail(InvalidWrap(r.error(), "failed to set private_key: "));
      log().Verbosef("UAPI: Updating private key");
      dev_.SetPrivateKey(sk);
      return {};
    }
    if (key == "listen_port") {
      auto port = ParseUnsigned<uint16_t>(value);
      if (!port) return base::Fail(InvalidWrap(port.error(), "failed to parse listen_port: "));
      log().Verbosef("UAPI: Updating listen port");
      if (auto r = dev_.SetListenPort(*port); !r) {
        return base::Fail(NewIPCError(ipcErrorPortInUse,
                                      base::WrapWithText(r.error(), "failed to set listen_port: " + r.error().Text())));
      }
      return {};
    }
    if (key == "fwmark") {
      auto mark = ParseUnsigned<uint32_t>(value);
      if (!mark) return base::Fail(InvalidWrap(mark.error(), "invalid fwmark: "));
      log().Verbosef("UAPI: Updating fwmark");
      if (auto r = dev_.SetFwmark(*mark); !r) {
        return base::Fail(NewIPCError(ipcErrorPortInUse,
                                      base::WrapWithText(r.error(), "failed to update fwmark: " + r.error().Text())));
      }
      return {};
    }
    if (key == "replace_peers") {
      if (value != "true")
        return base::Fail(InvalidText(fmt::format("failed to set replace_peers, invalid value: {}", value)));
      log().Verbosef("UAPI: Removing all peers");
      // Happens at once, so peers named later in the same request are kept.
      dev_.RemoveAllPeers();
      return {};
    }
    return base::Fail(InvalidText(fmt::format("invalid UAPI device key: {}", key)));
  }

  base::Result<void> PublicKeyLine(std::string_view value) {
    NoisePublicKey pk;
    if (auto r = pk.FromHex(value); !r) return base::Fail(InvalidWrap(r.error(), "failed to get Peer by public key: "));
    // Drops the flags of the previous section; a stale dummy flag would keep this one from taking
    // effect.
    peer_ = SetPeer{};
    // A section for the device's own key configures nothing: a device never peers with itself.
    if (dev_.IsOwnPublicKey(pk)) {
      peer_.peer = ThrowAway(pk);
      peer_.dummy = true;
      return {};
    }
    peer_.peer = dev_.LookupPeer(pk);
    if (!peer_.peer) {
      // Created at once, although an update_only line may follow; that line then takes the peer
      // away again.
      auto created = dev_.NewPeer(pk);
      if (!created) return base::Fail(InvalidWrap(created.error(), "failed to create new Peer: "));
      peer_.peer = *created;
      peer_.created = true;
      log().Verbosef("{} - UAPI: Created", peer_.peer->String());
    }
    return {};
  }

  base::Result<void> PeerLine(std::string_view key, std::string_view value) {
    Peer& peer = *peer_.peer;
    // A copy, because update_only and remove replace peer_.peer, which may destroy the object that
    // peer refers to. After that the peer reference must not be used.
    const NoisePublicKey pk = peer.PublicKey();
    if (key == "update_only") {
      if (value != "true")
        return base::Fail(InvalidText(fmt::format("failed to set update only, invalid value: {}", value)));
      // An existing peer needs nothing here. One made by this section is removed with whatever
      // earlier lines gave it, and the rest of the section goes to a throw-away record.
      if (peer_.created && !peer_.dummy) {
        dev_.RemovePeer(pk);
        peer_.peer = ThrowAway(pk);
        peer_.dummy = true;
      }
      return {};
    }
    if (key == "remove") {
      if (value != "true")
        return base::Fail(InvalidText(fmt::format("failed to set remove, invalid value: {}", value)));
      if (!peer_.dummy) {
        log().Verbosef("{} - UAPI: Removing", peer.String());
        dev_.RemovePeer(pk);
      }
      // Later lines of the section are still parsed, so a malformed number fails the request, but
      // they no longer change the removed peer.
      peer_.peer = ThrowAway(pk);
      peer_.dummy = true;
      return {};
    }
    if (key == "preshared_key") {
      log().Verbosef("{} - UAPI: Updating preshared key", peer.String());
      NoisePresharedKey key;
      if (auto r = key.FromHex(value); !r) {
        return base::Fail(InvalidWrap(r.error(), "failed to set preshared key: "));
      }
      // Needs no dummy test: a throw-away record just takes the key itself.
      peer.SetPresharedKey(key);
      return {};
    }
    if (key == "endpoint") {
      log().Verbosef("{} - UAPI: Updating endpoint", peer.String());
      if (auto r = dev_.SetEndpoint(peer, peer_.dummy, value); !r) {
        return base::Fail(InvalidWrap(r.error(), fmt::format("failed to set endpoint {}: ", value)));
      }
      return {};
    }
    if (key == "persistent_keepalive_interval") {
      log().Verbosef("{} - UAPI: Updating persistent keepalive interval", peer.String());
      auto secs = ParseUnsigned<uint16_t>(value);
      if (!secs) return base::Fail(InvalidWrap(secs.error(), "failed to set persistent keepalive interval: "));
      if (peer_.dummy) return {};
      // The old value comes back from the swap, so going from 0 to 25 sends a keepalive and going
      // from 25 to 10 does not.
      uint32_t old = dev_.SwapPersistentKeepaliveInterval(peer, *secs);
      // Starting keepalives sends the first one now instead of after a whole interval.
      if (old == 0 && *secs != 0 && dev_.IsUp()) dev_.SendKeepalive(peer);
      return {};
    }
    if (key == "replace_allowed_ips") {
      log().Verbosef("{} - UAPI: Removing all allowedips", peer.String());
      if (value != "true")
        return base::Fail(InvalidText(fmt::format("failed to replace allowedips, invalid value: {}", value)));
      // Works on what is there now: entries from allowed_ip lines before this one are dropped too,
      // those after it stay.
      if (!peer_.dummy) dev_.AllowedIps().RemoveByPeer(peer);
      return {};
    }
    if (key == "allowed_ip") {
      log().Verbosef("{} - UAPI: Adding allowedip", peer.String());
      auto prefix = base::ParsePrefix(value);
      if (!prefix) return base::Fail(InvalidWrap(prefix.error(), "failed to set allowed ip: "));
      if (peer_.dummy) return {};
      base::IPPrefix net = prefix->Masked();
      // The 16-byte form keeps an IPv4 address in its last four bytes, 12 to 15, and the table
      // gets just those. The array must outlive the span taken from it.
      auto bytes16 = net.Addr().As16();
      std::span<const uint8_t> ip =
          net.Addr().Is4() ? std::span<const uint8_t>(bytes16).subspan(12, 4) : std::span<const uint8_t>(bytes16);
      if (auto r = dev_.AllowedIps().Insert(ip, static_cast<uint8_t>(net.Bits()), peer_.peer); !r) {
        return base::Fail(InvalidWrap(r.error(), "failed to set allowed ip: "));
      }
      return {};
    }
    if (key == "protocol_version") {
      if (value != "1") return base::Fail(InvalidText(fmt::format("invalid protocol version: {}", value)));
      return {};
    }
    return base::Fail(InvalidText(fmt::format("invalid UAPI Peer key: {}", key)));
  }

  UapiDevice& dev_;
  SetPeer peer_;
};

class StringWriter : public UapiWriter {
 public:
  base::Result<void> Write(std::string_view data) override {
    out.append(data);
    return {};
  }
  std::string out;
};

class StringReader : public UapiReader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), s_.size());
    std::copy_n(s_.data(), n, buf.data());
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

// Borrows the descriptor, which IpcHandle owns. A read of 0 bytes is passed on as the end of the
// stream, and an interrupted one is tried again.
class FdReader : public UapiReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Fail(base::ErrnoError(errno, "read"));
    }
  }

 private:
  int fd_;
};

class FdWriter : public UapiWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Result<void> Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::ErrnoError(errno, "write"));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

// Collects a request's reply and hands it to the stream in one write when flushed.
class BufferedWriter : public UapiWriter {
 public:
  explicit BufferedWriter(UapiWriter& w) : w_(w) {}
  base::Result<void> Write(std::string_view data) override {
    // With 4000 bytes held, 200 more do not fit into 4096: the held ones go out first, which keeps
    // the order, and then the 200 are held.
    if (buf_.size() + data.size() > kSize) {
      if (auto r = Flush(); !r) return r;
      if (data.size() >= kSize) return w_.Write(data);
    }
    buf_.append(data);
    return {};
  }
  base::Result<void> Flush() {
    if (buf_.empty()) return {};
    auto r = w_.Write(buf_);
    buf_.clear();
    return r;
  }

 private:
  static constexpr size_t kSize = 4096;
  UapiWriter& w_;
  std::string buf_;
};

}  // namespace

// Moves unread bytes to the front and reads into the space behind them; false means the end of
// input. Both callers use up the buffer first: if it were full, the read would get an empty span
// and 0 bytes would look like the end.
base::Result<bool> UapiBufferedReader::Fill() {
  if (start_ > 0) {
    std::copy(buf_ + start_, buf_ + end_, buf_);
    end_ -= start_;
    start_ = 0;
  }
  auto n = r_.Read(std::span<uint8_t>(buf_ + end_, sizeof buf_ - end_));
  if (!n) return base::Fail(n.error());
  end_ += *n;
  return *n > 0;
}

base::Result<uint8_t> UapiBufferedReader::ReadByte() {
  if (start_ == end_) {
    auto more = Fill();
    if (!more) return base::Fail(more.error());
    if (!*more) return base::Fail(ErrUapiEOF);
  }
  return buf_[start_++];
}

// The newline stays in the result, so a caller can tell a whole line from one cut off by the end
// of input. The limit applies to the text without it and is exclusive: with max 10, nine
// characters and a newline pass and ten fail.
base::Result<std::string> UapiBufferedReader::ReadLine(size_t max) {
  std::string line;
  for (;;) {
    const uint8_t* b = buf_ + start_;
    const uint8_t* e = buf_ + end_;
    const uint8_t* nl = std::find(b, e, '\n');
    size_t take = static_cast<size_t>((nl == e ? e : nl + 1) - b);
    line.append(reinterpret_cast<const char*>(b), take);
    start_ += take;
    if (nl != e) {
      if (line.size() - 1 >= max) return base::Fail(ErrUapiLineTooLong);
      return line;
    }
    // Fails before a newline is seen, so a line without end is not collected any further.
    if (line.size() >= max) return base::Fail(ErrUapiLineTooLong);
    auto more = Fill();
    if (!more) return base::Fail(more.error());
    if (!*more) {
      if (line.empty()) return base::Fail(ErrUapiEOF);
      return line;
    }
  }
}

base::Result<void> IpcSetOperation(UapiDevice& dev, UapiBufferedReader& r) {
  // Held while the lines are still coming in, so a get waits until the set is done and does not
  // see half of it.
  std::unique_lock ipc(dev.IpcMutex());
  SetOperation op(dev);
  auto fail = [&](base::Error err) -> base::Result<void> {
    dev.Log().Errorf("{}", err);
    return base::Fail(std::move(err));
  };
  for (;;) {
    auto read = r.ReadLine(kUapiMaxLine);
    if (!read) {
      if (base::Is(read.error(), ErrUapiEOF)) {
        op.PostConfig();
        return {};
      }
      return fail(
          NewIPCError(ipcErrorIO, base::WrapWithText(read.error(), "failed to read input: " + read.error().Text())));
    }
    std::string_view line = *read;
    if (!line.empty() && line.back() == '\n') {
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    } else if (line.size() >= kUapiMaxLine) {
      return fail(
          NewIPCError(ipcErrorIO, base::WrapWithText(ErrUapiLineTooLong, "failed to read input: token too long")));
    }
    if (line.empty()) return {};
    // Exactly one equals sign is wanted: key= passes with an empty value, a=b=c counts three parts
    // and a bare word one.
    size_t parts = static_cast<size_t>(std::count(line.begin(), line.end(), '=')) + 1;
    if (parts != 2) {
      return fail(
          NewIPCError(ipcErrorProtocol,
                      base::Errorf("failed to parse line {}, found {} =-separated parts, want 2", Quote(line), parts)));
    }
    size_t eq = line.find('=');
    if (auto res = op.Line(line.substr(0, eq), line.substr(eq + 1)); !res) return fail(res.error());
  }
}

base::Result<void> IpcGetOperation(UapiDevice& dev, UapiWriter& w) {
  std::shared_lock ipc(dev.IpcMutex());
  std::string buf;
  buf.reserve(4096);
  dev.VisitConfiguration(
      [&](const UapiDeviceState& d) {
        if (!d.private_key.IsZero()) AppendHex(buf, "private_key", d.private_key.bytes);
        if (d.listen_port != 0) buf += fmt::format("listen_port={}\n", d.listen_port);
        if (d.fwmark != 0) buf += fmt::format("fwmark={}\n", d.fwmark);
      },
      [&](const UapiPeerState& p) {
        AppendHex(buf, "public_key", p.public_key.bytes);
        AppendHex(buf, "preshared_key", p.preshared_key.bytes);
        buf += "protocol_version=1\n";
        if (!p.endpoint.empty()) buf += fmt::format("endpoint={}\n", p.endpoint);
        // Splits nanoseconds: 1500000000 gives 1 second and 500000000 nanoseconds.
        buf += fmt::format("last_handshake_time_sec={}\nlast_handshake_time_nsec={}\n",
                           p.last_handshake_nano / 1000000000, p.last_handshake_nano % 1000000000);
        buf += fmt::format("tx_bytes={}\nrx_bytes={}\npersistent_keepalive_interval={}\n", p.tx_bytes, p.rx_bytes,
                           p.persistent_keepalive_interval);
        if (p.peer) {
          dev.AllowedIps().EntriesForPeer(*p.peer, [&](std::span<const uint8_t> ip, uint8_t cidr) {
            buf += fmt::format("allowed_ip={}/{}\n", base::IPAddr::FromSlice(ip).String(), cidr);
            return true;
          });
        }
      });
  if (auto r = w.Write(buf); !r) {
    return base::Fail(
        NewIPCError(ipcErrorIO, base::WrapWithText(r.error(), "failed to write output: " + r.error().Text())));
  }
  return {};
}

base::Result<std::string> IpcGet(UapiDevice& dev) {
  StringWriter w;
  if (auto r = IpcGetOperation(dev, w); !r) return base::Fail(r.error());
  return std::move(w.out);
}

// The end of the string ends the set; a blank line ends it earlier, and what follows is ignored.
base::Result<void> IpcSet(UapiDevice& dev, std::string_view config) {
  StringReader sr(config);
  UapiBufferedReader r(sr);
  return IpcSetOperation(dev, r);
}

void IpcHandleStream(UapiDevice& dev, UapiReader& in, UapiWriter& out) {
  // One reader for the whole stream: it reads ahead, and bytes of the next request that are
  // already buffered would be lost with a new reader.
  UapiBufferedReader r(in);
  BufferedWriter w(out);
  for (;;) {
    auto line = r.ReadLine(std::numeric_limits<size_t>::max());
    if (!line) return;
    base::Result<void> res;
    // The newline is part of the match, so a line ending in a carriage return counts as unknown
    // and ends the stream without a reply.
    if (*line == "set=1\n") {
      res = IpcSetOperation(dev, r);
    } else if (*line == "get=1\n") {
      // A get is followed by a blank line, so the next byte must be a newline; anything else is
      // answered with an error and the loop goes on.
      auto next = r.ReadByte();
      if (!next) return;
      if (*next != '\n') {
        res = base::Fail(InvalidText(fmt::format("trailing character in UAPI get: {}", QuoteByte(*next))));
      } else {
        res = IpcGetOperation(dev, w);
      }
    } else {
      dev.Log().Errorf("invalid UAPI operation: {}", *line);
      return;
    }
    std::string reply = "errno=0\n\n";
    if (!res) {
      base::Error err = AsIPCError(res.error());
      dev.Log().Errorf("{}", err);
      reply = fmt::format("errno={}\n\n", IPCErrorCode(err));
    }
    if (!w.Write(reply) || !w.Flush()) return;
  }
}

// Owns the connection: the reader and writer borrow its descriptor, and it is closed on return.
void IpcHandle(UapiDevice& dev, base::UniqueFd conn) {
  FdReader in(conn.Get());
  FdWriter out(conn.Get());
  IpcHandleStream(dev, in, out);
}

}  // namespace engine::device
