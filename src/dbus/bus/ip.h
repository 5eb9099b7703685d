// An IP address value as the DNS code passes it around: IPv4, or IPv6 with an optional zone.
// Two addresses are equal when family, bytes and zone are equal.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dbus::bus {

class IP {
 public:
  // The invalid address (no family, no bytes).
  IP() = default;

  static IP V4(std::array<uint8_t, 4> b);
  static IP V6(std::array<uint8_t, 16> b, std::string zone = {});
  // "10.0.0.1", "2001:db8::1", "fe80::1%eth0". Leading zeros in IPv4 parts and zones on IPv4
  // addresses are refused.
  [[nodiscard]] static base::Result<IP> Parse(std::string_view text);

  bool IsValid() const { return family_ != Family::kInvalid; }
  bool Is4() const { return family_ == Family::kV4; }
  bool Is6() const { return family_ == Family::kV6; }
  // 4 bytes for IPv4, 16 for IPv6, none for the invalid address.
  std::span<const uint8_t> Bytes() const;
  const std::string& Zone() const { return zone_; }
  // The usual text form; "invalid IP" for the invalid address.
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;

 private:
  enum class Family : uint8_t { kInvalid, kV4, kV6 };
  Family family_ = Family::kInvalid;
  std::array<uint8_t, 16> bytes_{};
  std::string zone_;
};

}  // namespace dbus::bus

template <>
struct fmt::formatter<dbus::bus::IP> : fmt::formatter<std::string> {
  auto format(const dbus::bus::IP& ip, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(ip.String(), ctx);
  }
};
