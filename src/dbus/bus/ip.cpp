/*
 * Converts IP addresses between text and raw bytes in network order, with an optional zone on
 * IPv6. One 16-byte array serves both families, and family_ decides how much of it counts.
 */
#include "dbus/bus/ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace dbus::bus {

IP IP::V4(std::array<uint8_t, 4> b) {
  IP ip;
  ip.family_ = Family::kV4;
  std::memcpy(ip.bytes_.data(), b.data(), 4);
  return ip;
}

IP IP::V6(std::array<uint8_t, 16> b, std::string zone) {
  IP ip;
  ip.family_ = Family::kV6;
  ip.bytes_ = b;
  ip.zone_ = std::move(zone);
  return ip;
}

base::Result<IP> IP::Parse(std::string_view text) {
  auto fail = [&] { return base::Fail(base::Errorf("ParseAddr(\"{}\"): unable to parse IP", text)); };
  std::string addr(text);
  std::string zone;
  // inet_pton knows no zones, so "fe80::1%eth0" is split into address and "eth0" first. A "%" with
  // nothing after it is refused.
  if (auto pct = addr.find('%'); pct != std::string::npos) {
    zone = addr.substr(pct + 1);
    addr.resize(pct);
    if (zone.empty()) return fail();
  }
  if (addr.find(':') == std::string::npos) {
    std::array<uint8_t, 4> b{};
    if (!zone.empty() || inet_pton(AF_INET, addr.c_str(), b.data()) != 1) return fail();
    return V4(b);
  }
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET6, addr.c_str(), b.data()) != 1) return fail();
  return V6(b, std::move(zone));
}

// The span points into this object and must not outlive it; an invalid address gives an empty one.
std::span<const uint8_t> IP::Bytes() const {
  switch (family_) {
    case Family::kV4: return {bytes_.data(), 4};
    case Family::kV6: return {bytes_.data(), 16};
    case Family::kInvalid: break;
  }
  return {};
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  switch (family_) {
    case Family::kV4:
      inet_ntop(AF_INET, bytes_.data(), buf, sizeof(buf));
      return buf;
    case Family::kV6:
      inet_ntop(AF_INET6, bytes_.data(), buf, sizeof(buf));
      return zone_.empty() ? std::string(buf) : std::string(buf) + "%" + zone_;
    case Family::kInvalid: break;
  }
  return "invalid IP";
}

}  // namespace dbus::bus
