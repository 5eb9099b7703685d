#include "cmd/resolvconf/address.h"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

namespace cmd::resolvconf {
namespace {

constexpr std::size_t kMaxInterfaceName = 15;

base::Error InvalidAddress(std::string_view text) {
  return base::Errorf("invalid nameserver address {:?}", text);
}

std::string Dotted(const std::uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

std::string FormatV6(const std::array<std::uint8_t, 16>& b) {
  // IPv4-mapped addresses keep their IPv4 part in dotted form.
  static constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), b.begin())) return "::ffff:" + Dotted(&b[12]);

  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];

  // The longest run of at least two zero groups is shortened to "::"; the first one wins a tie.
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace

std::string Address::String() const {
  if (!v6) return Dotted(bytes.data());
  std::string out = FormatV6(bytes);
  if (!zone.empty()) out += "%" + zone;
  return out;
}

bool IsInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxInterfaceName) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == ':' || c == '-';
  });
}

base::Result<Address> ParseAddress(std::string_view text) {
  // inet_pton reads up to a NUL, so an embedded one would hide the rest of the text.
  if (text.find('\0') != std::string_view::npos) return base::Fail(InvalidAddress(text));
  Address addr;
  if (text.find(':') == std::string_view::npos) {
    std::string host(text);
    if (inet_pton(AF_INET, host.c_str(), addr.bytes.data()) != 1) return base::Fail(InvalidAddress(text));
    return addr;
  }
  addr.v6 = true;
  std::string_view host = text;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    host = text.substr(0, pct);
    std::string_view zone = text.substr(pct + 1);
    if (!IsInterfaceName(zone)) {
      return base::Fail(base::Errorf("invalid zone {:?} in nameserver address {:?}", zone, text));
    }
    addr.zone = std::string(zone);
  }
  std::string h(host);
  if (inet_pton(AF_INET6, h.c_str(), addr.bytes.data()) != 1) return base::Fail(InvalidAddress(text));
  return addr;
}

}  // namespace cmd::resolvconf
