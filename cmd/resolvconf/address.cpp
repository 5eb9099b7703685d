#include "cmd/resolvconf/address.h"

#include <algorithm>

#include <fmt/format.h>

namespace cmd::resolvconf {
namespace {

constexpr std::size_t kMaxInterfaceName = 15;

}  // namespace

bool IsInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxInterfaceName) return false;
  // The kernel refuses "." and ".." and names with ':' (its alias separator); a leading '-' would
  // turn the name into an option of the resolvconf tool.
  if (name == "." || name == ".." || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

base::Result<base::IPAddr> ParseNameserver(std::string_view text) {
  auto addr = base::ParseAddr(text);
  if (!addr) return base::Fail(addr.error());
  if (addr->Is6() && text.find('%') != std::string_view::npos && !IsInterfaceName(addr->Zone())) {
    return base::Fail(base::Errorf("invalid zone {:?} in nameserver address {:?}", addr->Zone(), text));
  }
  return addr;
}

}  // namespace cmd::resolvconf
