// An IP address value: one IPv4 or IPv6 address, or nothing.
// TEMPORARY stand-in until the runtime's address type lands; swapped for an alias then.
#pragma once

#include <string>

namespace core {

class IPAddr {
 public:
  IPAddr() = default;
  bool IsValid() const { return !text_.empty(); }
  const std::string& String() const { return text_; }
  friend bool operator==(const IPAddr&, const IPAddr&) = default;

 private:
  std::string text_;
};

}  // namespace core
