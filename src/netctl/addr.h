// TEMPORARY stand-in for the runtime's address type until it lands on main; then these names
// become aliases of it.
#pragma once

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace netctl {

class IPAddr {
 public:
  IPAddr() = default;
  static IPAddr From4(std::array<uint8_t, 4> b) {
    IPAddr a;
    a.len_ = 4;
    std::memcpy(a.b_.data(), b.data(), 4);
    return a;
  }
  static IPAddr From16(std::array<uint8_t, 16> b) {
    IPAddr a;
    a.len_ = 16;
    a.b_ = b;
    return a;
  }
  static std::optional<IPAddr> Parse(std::string_view text) {
    std::string s(text);
    std::array<uint8_t, 16> b{};
    if (inet_pton(AF_INET, s.c_str(), b.data()) == 1) return From4({b[0], b[1], b[2], b[3]});
    if (inet_pton(AF_INET6, s.c_str(), b.data()) == 1) return From16(b);
    return std::nullopt;
  }
  bool IsValid() const { return len_ != 0; }
  bool Is4() const { return len_ == 4; }
  bool Is6() const { return len_ == 16; }
  // Check Is4() first: for an IPv6 address this is merely its first four bytes.
  std::array<uint8_t, 4> As4() const { return {b_[0], b_[1], b_[2], b_[3]}; }
  std::array<uint8_t, 16> As16() const { return b_; }
  std::string String() const {
    if (!IsValid()) return "invalid IP";
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(Is4() ? AF_INET : AF_INET6, b_.data(), buf, sizeof buf);
    return buf;
  }
  friend bool operator==(const IPAddr&, const IPAddr&) = default;

 private:
  std::array<uint8_t, 16> b_{};
  int len_ = 0;
};

}  // namespace netctl
