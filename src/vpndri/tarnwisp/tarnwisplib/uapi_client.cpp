/*
 * Turns device and peer settings into one text request and reads back the engine's verdict.
 * SendSetCommand drives it: it checks the item order, writes the opening line, passes each item to
 * SendDeviceConfig or SendPeerConfig or writes it raw, adds the empty line and waits in
 * RecvSocketErrno. Keys come in as base64 and go out as hex, and the decoded, hex and line copies
 * of the private key are wiped on the way. Request and reply share one stream, so callers that
 * share a connection must also share its mutex.
 */
#include "vpndri/tarnwisp/tarnwisplib/uapi_client.h"

#include <charconv>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/scope_guard.h"
#include "base/secret.h"

namespace vpndri::tarnwisp::tarnwisplib {

const base::Error ErrEmptyArguments = base::NewError("argument list is empty");
const base::Error ErrDeviceConfigNotFirst = base::NewError("DeviceConfig must be first in argument list");
const base::Error ErrReplyCut = base::NewError("reply ended before its empty line");

namespace {

const base::Error ErrIncompleteKeyValue = base::NewError("incomplete key-value");
const base::Error ErrNoResponse = base::NewError("no response");
const base::Error ErrExpectedErrno = base::NewError("expected errno");
const base::Error ErrLineTooLong = base::NewError("token too long");

// Checked on a line still waiting for its newline as well as on a finished one, so a reply without
// newlines cannot grow the buffer by more than one read past this.
constexpr size_t kMaxReplyLine = 64 * 1024;

// The engine's code as an errno error: its text is "errno <n>", its number the code unchanged.
class EngineErrno : public base::ErrnoErrorNode {
 public:
  explicit EngineErrno(int code) : base::ErrnoErrorNode(code, "") {}
  std::string Text() const override { return fmt::format("errno {}", Errno()); }
};

// Writes "key=value\n" in one write; the line is wiped afterwards since it may hold a key. It is
// built in one allocation, so no partial copy of the value is left behind.
base::Result<void> WriteLine(Conn& w, std::string_view key, std::string_view value, std::string_view label) {
  std::string line;
  line.reserve(key.size() + value.size() + 2);
  line.append(key).append("=").append(value).append("\n");
  auto r = w.Write(line);
  base::WipeString(line);
  // The error carries the label in place of the value, so a failed write of the private key puts
  // no key text into the error.
  if (!r) return base::Fail(NewUAPIError("write", std::string(label), r.error()));
  return {};
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

base::Error IllegalAt(size_t i) { return base::Errorf("illegal base64 data at input byte {}", i); }

}  // namespace

base::Result<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  std::vector<uint8_t> out;
  // Enough for any text: bytes are pushed after a whole group of four characters, at most three
  // per group. The vector therefore does not reallocate, which would free decoded key bytes beyond
  // the reach of the guard below.
  out.reserve(text.size() / 4 * 3);
  // What was decoded of a key that turns out malformed is wiped before it is dropped.
  base::ScopeGuard wipe_partial([&] { base::WipeMemory(out.data(), out.size()); });
  size_t i = 0;
  while (i < text.size()) {
    int v[4];
    size_t have = 0;
    // Takes up to four digits and stops early at padding or at the end of the text; have then
    // tells how many of the four were real.
    for (; have < 4 && i < text.size(); ++have, ++i) {
      if (text[i] == '=') break;
      v[have] = Base64Value(text[i]);
      if (v[have] < 0) return base::Fail(IllegalAt(i));
    }
    if (have < 4) {
      // A short quantum: it must be padded up to four characters and end the text.
      if (have < 2) return base::Fail(IllegalAt(i < text.size() ? i : text.size()));
      size_t pad = 4 - have;
      for (size_t p = 0; p < pad; ++p) {
        if (i + p >= text.size() || text[i + p] != '=')
          return base::Fail(IllegalAt(i + p < text.size() ? i + p : text.size()));
      }
      // Padding must be the last thing in the text: in "AB==x" i is 2 and pad is 2, so the error
      // names byte 4.
      if (i + pad != text.size()) return base::Fail(IllegalAt(i + pad));
      i += pad;
    }
    // Four 6-bit digits make three bytes. "AQID" has the digits 0, 16, 8, 3 and gives 1, 2, 3. Two
    // digits fill one byte and three fill two, so the later pushes depend on have.
    out.push_back(static_cast<uint8_t>(v[0] << 2 | v[1] >> 4));
    if (have > 2) out.push_back(static_cast<uint8_t>((v[1] & 15) << 4 | v[2] >> 2));
    if (have > 3) out.push_back(static_cast<uint8_t>((v[2] & 3) << 6 | v[3]));
  }
  // From here the decoded bytes belong to the caller, who has to wipe them if they are secret.
  wipe_partial.Dismiss();
  return out;
}

base::Result<std::pair<std::string, std::string>> ParseLine(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return base::Fail(ErrIncompleteKeyValue);
  return std::pair{std::string(line.substr(0, eq)), std::string(line.substr(eq + 1))};
}

base::Result<void> SendDeviceConfig(Conn& w, const DeviceConfig& config) {
  // An empty key and a zero port are left out of the request, while fwmark is written even when it
  // is 0. Address and MTU are not part of it; they are set on the interface.
  if (!config.PrivKey.empty()) {
    auto key = DecodeBase64(config.PrivKey);
    if (!key) return base::Fail(NewConfigError("device_privkey", key.error()));
    std::string hex = base::HexEncode(*key);
    base::WipeMemory(key->data(), key->size());
    auto r = WriteLine(w, "private_key", hex, "<privkey>");
    base::WipeString(hex);
    if (!r) return r;
  }
  if (config.ListenPort != 0) {
    if (auto r = WriteLine(w, "listen_port", std::to_string(config.ListenPort), "<listen_port>"); !r) return r;
  }
  return WriteLine(w, "fwmark", std::to_string(config.FWMark), "<fwmark>");
}

base::Result<void> SendPeerConfig(Conn& w, const PeerConfig& config) {
  // The key line comes first because in this protocol it selects the peer that the lines after it
  // apply to.
  if (!config.PubKey.empty()) {
    auto key = DecodeBase64(config.PubKey);
    if (!key) return base::Fail(NewConfigError("peer_pubkey", key.error()));
    if (auto r = WriteLine(w, "public_key", base::HexEncode(*key), "<pubkey>"); !r) return r;
  }
  if (config.Endpoint) {
    if (auto r = WriteLine(w, "endpoint", config.Endpoint->String(), "<endpoint>"); !r) return r;
  }
  for (const auto& p : config.AllowedIPs) {
    if (auto r = WriteLine(w, "allowed_ip", p.String(), "<allowed_ip>"); !r) return r;
  }
  return WriteLine(w, "persistent_keepalive_interval", std::to_string(config.PersistentKeepaliveInterval),
                   "<persistent_keepalive_interval>");
}

base::Result<void> RecvSocketErrno(Conn& r) {
  std::string pending;  // bytes read but not yet split into lines
  bool first = true;
  char buf[4096];
  for (;;) {
    size_t nl = pending.find('\n');
    if (nl == std::string::npos) {
      // Here no newline has been seen yet; the same check further down catches a long line whose
      // newline came with the last read.
      if (pending.size() > kMaxReplyLine) return base::Fail(NewUAPIError("response", "", ErrLineTooLong));
      auto n = r.Read(buf);
      if (!n) return base::Fail(NewUAPIError("response", "", base::Wrap(n.error(), ErrReplyCut.Text())));
      if (*n == 0) return base::Fail(NewUAPIError("response", "", ErrReplyCut));
      pending.append(buf, *n);
      continue;
    }
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    if (line.size() > kMaxReplyLine) return base::Fail(NewUAPIError("response", "", ErrLineTooLong));
    // The empty line is the one successful way out, and it needs at least one errno line before
    // it.
    if (line.empty()) {
      if (first) return base::Fail(NewUAPIError("response", line, ErrNoResponse));
      return {};
    }
    first = false;
    auto kv = ParseLine(line);
    if (!kv) return base::Fail(NewUAPIError("parsing", line, kv.error()));
    if (kv->first != "errno") return base::Fail(NewUAPIError("response", line, ErrExpectedErrno));
    int64_t code = 0;
    const std::string& v = kv->second;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), code);
    // The whole value must be a number: "5x" parses as 5 but leaves ptr short of the end, so it is
    // refused.
    if (v.empty() || ec != std::errc() || ptr != v.data() + v.size()) {
      base::Error perr = ec == std::errc::result_out_of_range
                             ? base::Errorf("strconv.ParseInt: parsing \"{}\": value out of range", v)
                             : base::Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", v);
      return base::Fail(NewUAPIError("parsing", line, perr));
    }
    if (code != 0) return base::Fail(base::Make<EngineErrno>(static_cast<int>(code)));
  }
}

base::Result<void> SendSetCommand(std::mutex& lock, Conn& conn, const std::vector<SetItem>& items) {
  // Held until the reply is read, so that two callers cannot mix their lines or take each other's
  // answer.
  std::lock_guard lk(lock);
  if (items.empty()) return base::Fail(ErrEmptyArguments);
  // Starts at 1 since the first item may be of any kind. Both argument checks run before the first
  // write, so a refused call sends nothing.
  for (size_t i = 1; i < items.size(); ++i) {
    if (std::holds_alternative<DeviceConfig>(items[i])) return base::Fail(ErrDeviceConfigNotFirst);
  }
  if (auto r = conn.Write("set=1\n"); !r) return base::Fail(NewUAPIError("write", "set=1", r.error()));
  for (const auto& item : items) {
    base::Result<void> r;
    if (const auto* d = std::get_if<DeviceConfig>(&item)) {
      r = SendDeviceConfig(conn, *d);
    } else if (const auto* p = std::get_if<PeerConfig>(&item)) {
      r = SendPeerConfig(conn, *p);
    } else {
      auto w = conn.Write(std::get<std::string>(item) + "\n");
      if (!w) r = base::Fail(NewUAPIError("write", "<newline>", w.error()));
    }
    if (!r) return r;
  }
  if (auto r = conn.Write("\n"); !r) return r;
  return RecvSocketErrno(conn);
}

}  // namespace vpndri::tarnwisp::tarnwisplib
