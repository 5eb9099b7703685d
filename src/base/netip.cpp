#include "base/netip.h"

#include <net/if.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "base/hex.h"

namespace base {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// `in` is the whole input, passed down unchanged while Parse6 cuts s short, so a message quotes
// the full address.
Error AddrError(std::string_view in, std::string_view msg) { return Errorf("ParseAddr(\"{}\"): {}", in, msg); }

// Dotted quad with exactly four decimal fields, no leading zeros, each at most 255.
Result<std::array<uint8_t, 4>> Parse4(std::string_view in, std::string_view s) {
  std::array<uint8_t, 4> out{};
  // val is -1 until the field has a digit, which tells an empty field from a 0.
  int field = 0, val = -1, digits = 0;
  // Runs one step past the end so that the last field is closed by the same branch as those before
  // a dot.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (val < 0) return Fail(AddrError(in, "IPv4 field must have at least one digit"));
      if (field >= 4) return Fail(AddrError(in, "IPv4 address too long"));
      out[field++] = static_cast<uint8_t>(val);
      val = -1;
      digits = 0;
      continue;
    }
    char c = s[i];
    if (c < '0' || c > '9') return Fail(AddrError(in, "unexpected character in IPv4 address"));
    // A second digit after a lone 0 is refused: "0" passes, "01" does not.
    if (digits == 1 && val == 0) return Fail(AddrError(in, "IPv4 field has octet with leading zero"));
    val = (val < 0 ? 0 : val * 10) + (c - '0');
    ++digits;
    // Checked at each digit, so val never exceeds 2559 and cannot overflow.
    if (val > 255) return Fail(AddrError(in, "IPv4 field has value >255"));
  }
  if (field < 4) return Fail(AddrError(in, "IPv4 address too short"));
  return out;
}

Result<IPAddr> Parse6(std::string_view in, std::string_view s) {
  std::string zone;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return Fail(AddrError(in, "zone must be a non-empty string"));
  }
  std::array<uint8_t, 16> ip{};
  // Byte index where "::" stood, or -1 when there was none.
  int ellipsis = -1;
  size_t i = 0;  // bytes filled
  // A leading "::" is taken here because the loop expects each field to start with a digit.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return IPAddr::From16(ip).WithZone(zone);
  }
  while (i < 16) {
    size_t off = 0;
    int acc = 0;
    while (off < s.size() && HexDigitValue(s[off]) >= 0) {
      acc = (acc << 4) | HexDigitValue(s[off]);
      ++off;
      // Five digits are refused even with leading zeros: "00001" fails.
      if (off > 4) return Fail(AddrError(in, "IPv6 field has value >=2^16"));
    }
    if (off == 0) return Fail(AddrError(in, "each colon-separated field must have at least one digit"));
    if (off < s.size() && s[off] == '.') {
      // An IPv4 tail fills the last 32 bits.
      if (ellipsis < 0 && i != 12)
        return Fail(AddrError(in, "embedded IPv4 address must replace the final 2 fields of the address"));
      if (i + 4 > 16)
        return Fail(AddrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address"));
      // s still starts at this field, so Parse4 reads again, as decimal, the digits just taken as
      // hex; acc is dropped.
      auto v4 = Parse4(in, s);
      if (!v4) return Fail(v4.error());
      std::copy(v4->begin(), v4->end(), ip.begin() + static_cast<long>(i));
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return Fail(AddrError(in, "unexpected character, want colon"));
    // Also keeps s[0] valid after the colon is removed below.
    if (s.size() == 1) return Fail(AddrError(in, "colon must be followed by more characters"));
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return Fail(AddrError(in, "multiple :: in address"));
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text can be left over once the 16 bytes are full, as in "1:2:3:4:5:6:7:8:9", where "9"
  // remains.
  if (!s.empty()) return Fail(AddrError(in, "trailing garbage after address"));
  if (i < 16) {
    if (ellipsis < 0) return Fail(AddrError(in, "address string too short"));
    size_t n = 16 - i;
    // Moves the bytes after "::" to the end, then zeroes the gap. "1::2" has i = 4 and ellipsis =
    // 2, so n = 12: bytes 2 and 3 go to 14 and 15, and bytes 2 to 13 become zero. Going from the
    // high end keeps a byte from being overwritten before it is moved.
    for (int j = static_cast<int>(i) - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + static_cast<long>(n), 0);
  } else if (ellipsis >= 0) {
    return Fail(AddrError(in, "the :: must expand to at least one field of zeros"));
  }
  return IPAddr::From16(ip).WithZone(zone);
}

// Decimal without sign or leading zeros, at most max.
std::optional<int> ParseDecimal(std::string_view s, int max) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // p must reach the end, since from_chars stops without an error at trailing text such as the "x"
  // of "80x".
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > max) return std::nullopt;
  return v;
}

}  // namespace

IPAddr IPAddr::From4(const std::array<uint8_t, 4>& b) {
  IPAddr a;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.b_.begin());
  std::copy(b.begin(), b.end(), a.b_.begin() + 12);
  a.bits_ = 32;
  return a;
}

IPAddr IPAddr::From16(const std::array<uint8_t, 16>& b) {
  IPAddr a;
  a.b_ = b;
  a.bits_ = 128;
  return a;
}

IPAddr IPAddr::FromSlice(std::span<const uint8_t> b) {
  if (b.size() == 4) return From4({b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<uint8_t, 16> a;
    std::copy(b.begin(), b.end(), a.begin());
    return From16(a);
  }
  return IPAddr();
}

IPAddr IPAddr::FromInAddr(const in_addr& a) {
  std::array<uint8_t, 4> b;
  // s_addr is in network byte order, so its bytes already stand in written order and need no swap.
  std::memcpy(b.data(), &a.s_addr, 4);
  return From4(b);
}

IPAddr IPAddr::FromIn6Addr(const in6_addr& a) {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), a.s6_addr, 16);
  return From16(b);
}

IPAddr IPAddr::IPv6Loopback() {
  std::array<uint8_t, 16> b{};
  b[15] = 1;
  return From16(b);
}

bool IPAddr::Is4In6() const { return Is6() && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), b_.begin()); }

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return From4({b_[12], b_[13], b_[14], b_[15]});
}

bool IPAddr::IsLoopback() const {
  IPAddr a = Unmap();
  if (a.Is4()) return a.b_[12] == 127;
  return a.Is6() && a.b_ == IPv6Loopback().b_;
}

bool IPAddr::IsUnspecified() const {
  if (Is4()) return *this == IPv4Unspecified();
  return *this == IPv6Unspecified();
}

bool IPAddr::IsMulticast() const {
  IPAddr a = Unmap();
  if (a.Is4()) return (a.b_[12] & 0xf0) == 0xe0;
  return a.Is6() && a.b_[0] == 0xff;
}

bool IPAddr::IsLinkLocalUnicast() const {
  IPAddr a = Unmap();
  if (a.Is4()) return a.b_[12] == 169 && a.b_[13] == 254;
  // fe80::/10: the mask keeps the top two bits of the second byte, so 0x80 to 0xbf match.
  return a.Is6() && a.b_[0] == 0xfe && (a.b_[1] & 0xc0) == 0x80;
}

bool IPAddr::IsPrivate() const {
  IPAddr a = Unmap();
  if (a.Is4()) {
    uint8_t x = a.b_[12], y = a.b_[13];
    return x == 10 || (x == 172 && (y & 0xf0) == 16) || (x == 192 && y == 168);
  }
  return a.Is6() && (a.b_[0] & 0xfe) == 0xfc;
}

IPAddr IPAddr::WithZone(std::string z) const {
  IPAddr a = *this;
  if (Is6()) a.zone_ = std::move(z);
  return a;
}

std::array<uint8_t, 4> IPAddr::As4() const {
  if (Is4() || Is4In6()) return {b_[12], b_[13], b_[14], b_[15]};
  return {};
}

in_addr IPAddr::ToInAddr() const {
  in_addr out{};
  auto b = As4();
  std::memcpy(&out.s_addr, b.data(), 4);
  return out;
}

in6_addr IPAddr::ToIn6Addr() const {
  in6_addr out{};
  std::memcpy(out.s6_addr, b_.data(), 16);
  return out;
}

std::string IPAddr::String() const {
  if (!IsValid()) return "invalid IP";
  if (Is4() || Is4In6()) {
    std::string s = fmt::format("{}.{}.{}.{}", b_[12], b_[13], b_[14], b_[15]);
    if (Is4()) return s;
    s = "::ffff:" + s;
    if (!zone_.empty()) s += "%" + zone_;
    return s;
  }
  // The longest run of two or more zero groups (the first when tied) becomes "::".
  auto group = [&](int i) { return (b_[2 * i] << 8) | b_[2 * i + 1]; };
  // Half-open range of groups [zs, ze); both stay -1 when no run qualifies, and then no index
  // matches them.
  int zs = -1, ze = -1;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && group(j) == 0) ++j;
    if (j - i >= 2 && j - i > ze - zs) {
      zs = i;
      ze = j;
    }
  }
  std::string s;
  for (int i = 0; i < 8; ++i) {
    if (i == zs) {
      s += "::";
      // The loop's ++i lands on ze, where the colon is left out because "::" already separates:
      // fe80, six zero groups and 1 print as fe80::1.
      i = ze - 1;
      continue;
    }
    if (i > 0 && i != ze) s += ':';
    s += fmt::format("{:x}", group(i));
  }
  if (!zone_.empty()) s += "%" + zone_;
  return s;
}

std::strong_ordering IPAddr::operator<=>(const IPAddr& o) const {
  // Length first, so IPv4 sorts before IPv6 whatever the bytes.
  if (auto c = bits_ <=> o.bits_; c != 0) return c;
  if (auto c = b_ <=> o.b_; c != 0) return c;
  return zone_ <=> o.zone_;
}

Result<IPAddr> ParseAddr(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      auto v4 = Parse4(s, s);
      if (!v4) return Fail(v4.error());
      return IPAddr::From4(*v4);
    }
    if (c == ':') return Parse6(s, s);
    if (c == '%') return Fail(AddrError(s, "missing IPv6 address"));
  }
  return Fail(AddrError(s, "unable to parse IP"));
}

IPPrefix::IPPrefix(IPAddr addr, int bits) {
  if (!addr.IsValid() || !addr.Zone().empty() || bits < 0 || bits > addr.BitLen()) return;
  addr_ = std::move(addr);
  bits_ = bits;
}

IPPrefix IPPrefix::Masked() const {
  if (!IsValid()) return IPPrefix();
  auto b = addr_.As16();
  int host_from = bits_ + (addr_.Is4() ? 96 : 0);
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(host_from - 8 * i, 0, 8);
    b[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  IPAddr a = addr_.Is4() ? IPAddr::From4({b[12], b[13], b[14], b[15]}) : IPAddr::From16(b);
  return IPPrefix(a, bits_);
}

bool IPPrefix::Contains(const IPAddr& ip) const {
  // Families must match: an IPv4 prefix does not contain a mapped IPv6 address unless the caller
  // unmaps it first.
  if (!IsValid() || !ip.Zone().empty() || ip.BitLen() != addr_.BitLen()) return false;
  return IPPrefix(ip, bits_).Masked().addr_ == Masked().addr_;
}

bool IPPrefix::Overlaps(const IPPrefix& o) const {
  if (!IsValid() || !o.IsValid() || addr_.BitLen() != o.addr_.BitLen()) return false;
  int bits = std::min(bits_, o.bits_);
  return IPPrefix(addr_, bits).Masked() == IPPrefix(o.addr_, bits).Masked();
}

std::string IPPrefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr_.String(), bits_);
}

std::strong_ordering IPPrefix::operator<=>(const IPPrefix& o) const {
  if (auto c = addr_.BitLen() <=> o.addr_.BitLen(); c != 0) return c;
  if (auto c = bits_ <=> o.bits_; c != 0) return c;
  return addr_ <=> o.addr_;
}

Result<IPPrefix> ParsePrefix(std::string_view s) {
  auto fail = [&](std::string_view msg) { return Fail(Errorf("netip.ParsePrefix(\"{}\"): {}", s, msg)); };
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto addr = ParseAddr(s.substr(0, slash));
  if (!addr) return Fail(Wrap(addr.error(), fmt::format("netip.ParsePrefix(\"{}\")", s)));
  if (!addr->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");
  auto bits = ParseDecimal(s.substr(slash + 1), addr->BitLen());
  if (!bits) return fail(fmt::format("bad bits after slash: \"{}\"", s.substr(slash + 1)));
  return IPPrefix(*addr, *bits);
}

std::string IPAddrPort::String() const {
  if (!addr_.IsValid()) return "invalid AddrPort";
  if (addr_.Is4()) return fmt::format("{}:{}", addr_.String(), port_);
  return fmt::format("[{}]:{}", addr_.String(), port_);
}

socklen_t IPAddrPort::ToSockaddr(sockaddr_storage& ss) const {
  std::memset(&ss, 0, sizeof(ss));
  if (addr_.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port_);
    sin->sin_addr = addr_.ToInAddr();
    return sizeof(sockaddr_in);
  }
  if (addr_.Is6()) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port_);
    sin6->sin6_addr = addr_.ToIn6Addr();
    if (!addr_.Zone().empty()) {
      // A numeric zone is the interface index itself; a name is looked up, and if_nametoindex
      // gives 0 for an unknown one.
      if (auto n = ParseDecimal(addr_.Zone(), 0x7fffffff)) {
        sin6->sin6_scope_id = static_cast<uint32_t>(*n);
      } else {
        sin6->sin6_scope_id = if_nametoindex(addr_.Zone().c_str());
      }
    }
    return sizeof(sockaddr_in6);
  }
  return 0;
}

Result<IPAddrPort> IPAddrPort::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa && sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    return IPAddrPort(IPAddr::FromInAddr(sin->sin_addr), ntohs(sin->sin_port));
  }
  if (sa && sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    IPAddr a = IPAddr::FromIn6Addr(sin6->sin6_addr);
    if (sin6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      // Prefers the interface name and falls back to the number, which ToSockaddr can read back.
      if (if_indextoname(sin6->sin6_scope_id, name)) {
        a = a.WithZone(name);
      } else {
        a = a.WithZone(std::to_string(sin6->sin6_scope_id));
      }
    }
    return IPAddrPort(a, ntohs(sin6->sin6_port));
  }
  return Fail(NewError("socket address is neither IPv4 nor IPv6"));
}

std::strong_ordering IPAddrPort::operator<=>(const IPAddrPort& o) const {
  if (auto c = addr_ <=> o.addr_; c != 0) return c;
  return port_ <=> o.port_;
}

Result<IPAddrPort> ParseAddrPort(std::string_view s) {
  auto fail = [&](std::string_view msg) { return Fail(Errorf("invalid AddrPort \"{}\": {}", s, msg)); };
  // The last colon is the port's, as in "[::1]:80", because an IPv6 host has colons of its own.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return fail("not an ip:port");
  std::string_view host = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto p = ParseDecimal(port, 65535);
  if (!p) return fail("invalid port");
  auto addr = ParseAddr(host);
  if (!addr) return Fail(Wrap(addr.error(), fmt::format("invalid AddrPort \"{}\"", s)));
  if (addr->Is6() && !bracketed) return fail("IPv6 addresses must be surrounded by square brackets");
  if (addr->Is4() && bracketed) return fail("IPv4 addresses must not be surrounded by square brackets");
  return IPAddrPort(*addr, static_cast<uint16_t>(*p));
}

}  // namespace base

// Mixes length, bytes and zone, the parts the ordering compares, so equal addresses hash alike. A
// field added to the comparison may be left out here, but one hashed here must also be compared.
size_t std::hash<base::IPAddr>::operator()(const base::IPAddr& a) const noexcept {
  size_t h = static_cast<size_t>(a.BitLen());
  for (uint8_t b : a.As16()) h = h * 131 + b;
  return h ^ (std::hash<std::string>()(a.Zone()) << 1);
}
