// IP addresses, prefixes and address:port pairs as small values, with the texts other tools
// (and the backend) expect: "1.2.3.4", "fe80::1%eth0", "::ffff:1.2.3.4",
// "10.0.0.0/8", "[::1]:53", and "invalid IP" for the zero address. No name resolution anywhere.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/error.h"

namespace base {

class IPAddr {
 public:
  // The zero address: neither IPv4 nor IPv6; prints "invalid IP".
  IPAddr() = default;

  static IPAddr From4(const std::array<uint8_t, 4>& b);
  static IPAddr From4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return From4({a, b, c, d}); }
  static IPAddr From16(const std::array<uint8_t, 16>& b);
  // 4 bytes give IPv4, 16 give IPv6; any other length gives the zero address.
  static IPAddr FromSlice(std::span<const uint8_t> b);
  static IPAddr FromInAddr(const in_addr& a);
  static IPAddr FromIn6Addr(const in6_addr& a);
  static IPAddr IPv4Unspecified() { return From4(0, 0, 0, 0); }
  static IPAddr IPv6Unspecified() { return From16({}); }
  static IPAddr IPv6Loopback();

  bool IsValid() const { return bits_ != 0; }
  // 0, 32 or 128.
  int BitLen() const { return bits_; }
  // Plain IPv4 only: an IPv4-mapped IPv6 address is IPv6.
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address inside an IPv4-mapped one; every other address unchanged.
  IPAddr Unmap() const;

  bool IsLoopback() const;
  bool IsUnspecified() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsPrivate() const;

  const std::string& Zone() const { return zone_; }
  // The same address with zone z; IPv4 and the zero address never carry a zone.
  IPAddr WithZone(std::string z) const;

  // The 4 bytes of an IPv4 or IPv4-mapped address (zeros for others).
  std::array<uint8_t, 4> As4() const;
  // The 16 bytes; IPv4 comes out in its mapped form.
  std::array<uint8_t, 16> As16() const { return b_; }
  in_addr ToInAddr() const;
  in6_addr ToIn6Addr() const;

  // "invalid IP", "1.2.3.4", "2001:db8::1", "::ffff:1.2.3.4", "fe80::1%eth0".
  std::string String() const;

  // Orders zero < IPv4 < IPv6, then by value, then by zone.
  std::strong_ordering operator<=>(const IPAddr& o) const;
  bool operator==(const IPAddr& o) const = default;

 private:
  std::array<uint8_t, 16> b_{};  // IPv4 kept in its mapped form so both families share code
  uint8_t bits_ = 0;
  std::string zone_;
};

// Parses a literal address (dotted IPv4, IPv6 with optional "%zone"); never resolves names.
Result<IPAddr> ParseAddr(std::string_view s);

class IPPrefix {
 public:
  // The zero prefix; prints "invalid Prefix".
  IPPrefix() = default;
  // An invalid prefix when bits is out of range for the family or the address has a zone.
  IPPrefix(IPAddr addr, int bits);

  bool IsValid() const { return bits_ >= 0; }
  IPAddr Addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }
  // The same prefix with every host bit cleared.
  IPPrefix Masked() const;
  // True for addresses of the same family (an IPv4 prefix never holds mapped addresses) within
  // the prefix; zoned addresses never match.
  bool Contains(const IPAddr& ip) const;
  bool Overlaps(const IPPrefix& o) const;

  // "10.0.0.0/8"; the address is printed as given, unmasked.
  std::string String() const;

  bool operator==(const IPPrefix& o) const = default;
  std::strong_ordering operator<=>(const IPPrefix& o) const;

 private:
  IPAddr addr_;
  int bits_ = -1;
};

// "1.2.3.0/24", "2001:db8::/32"; keeps host bits (Masked clears them); rejects zones.
Result<IPPrefix> ParsePrefix(std::string_view s);

class IPAddrPort {
 public:
  IPAddrPort() = default;
  IPAddrPort(IPAddr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}

  bool IsValid() const { return addr_.IsValid(); }
  const IPAddr& Addr() const { return addr_; }
  uint16_t Port() const { return port_; }

  // "1.2.3.4:80", "[::1]:53", "[fe80::1%eth0]:51820", "invalid AddrPort".
  std::string String() const;

  // Fills ss for connect/bind/sendto; returns the length to pass, 0 for an invalid value.
  // An IPv6 zone becomes the scope id (an interface name or a number).
  socklen_t ToSockaddr(sockaddr_storage& ss) const;
  // From an AF_INET or AF_INET6 socket address; a scope id becomes the zone (interface name when
  // known, else the number).
  static Result<IPAddrPort> FromSockaddr(const sockaddr* sa, socklen_t len);

  bool operator==(const IPAddrPort& o) const = default;
  std::strong_ordering operator<=>(const IPAddrPort& o) const;

 private:
  IPAddr addr_;
  uint16_t port_ = 0;
};

// "1.2.3.4:80" or "[::1]:53".
Result<IPAddrPort> ParseAddrPort(std::string_view s);

}  // namespace base

template <>
struct std::hash<base::IPAddr> {
  size_t operator()(const base::IPAddr& a) const noexcept;
};
template <>
struct std::hash<base::IPPrefix> {
  size_t operator()(const base::IPPrefix& p) const noexcept {
    return std::hash<base::IPAddr>()(p.Addr()) * 31 + static_cast<size_t>(p.Bits() + 1);
  }
};
template <>
struct std::hash<base::IPAddrPort> {
  size_t operator()(const base::IPAddrPort& p) const noexcept {
    return std::hash<base::IPAddr>()(p.Addr()) * 31 + p.Port();
  }
};

template <>
struct fmt::formatter<base::IPAddr> : fmt::formatter<fmt::string_view> {
  auto format(const base::IPAddr& a, fmt::format_context& ctx) const {
    return base::FormatText(*this, a.String(), ctx);
  }
};
template <>
struct fmt::formatter<base::IPPrefix> : fmt::formatter<fmt::string_view> {
  auto format(const base::IPPrefix& p, fmt::format_context& ctx) const {
    return base::FormatText(*this, p.String(), ctx);
  }
};
template <>
struct fmt::formatter<base::IPAddrPort> : fmt::formatter<fmt::string_view> {
  auto format(const base::IPAddrPort& p, fmt::format_context& ctx) const {
    return base::FormatText(*this, p.String(), ctx);
  }
};
