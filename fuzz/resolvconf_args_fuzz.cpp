// skyfarrow-resolvconf's command line (the words after the program name, split at zero bytes),
// and the nameserver and interface words of an accepted one as the program checks them.
// Oracles: an accepted "set nameservers" yields one line "nameserver <address>" per address and
// nothing else, and each address, read back by glibc (inet_pton, the zone as the kernel takes an
// interface name), is the same address with the same zone; an accepted interface name is one the
// kernel takes and no option of the resolvconf tool.
#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/resolvconf/address.h"
#include "cmd/resolvconf/command_line.h"
#include "cmd/resolvconf/resolvconf.h"
#include "fuzz/args.h"
#include "fuzz/check.h"

using namespace cmd::resolvconf;

namespace {

// The kernel's rule for an interface name (dev_valid_name): 1 to 15 bytes, not "." or "..", and
// no '/', ':' or white space.
bool KernelTakesInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == ':' || std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// One line's address, read back: the same bytes and zone as the address written.
bool ReadsBackAs(std::string_view text, const base::IPAddr& want) {
  std::string address(text), zone;
  if (auto pct = address.find('%'); pct != std::string::npos) {
    zone = address.substr(pct + 1);
    address.resize(pct);
    if (!KernelTakesInterfaceName(zone)) return false;
  }
  if (zone != want.Zone()) return false;
  if (want.Is4()) {
    std::array<uint8_t, 4> b{};
    return zone.empty() && inet_pton(AF_INET, address.c_str(), b.data()) == 1 && b == want.As4();
  }
  std::array<uint8_t, 16> b{};
  return inet_pton(AF_INET6, address.c_str(), b.data()) == 1 && b == want.As16();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto words = WordsOf(data, size);
  auto inv = ParseCommandLine(words);
  if (!inv) return 0;
  if (IsInterfaceName(inv->intf)) {
    FUZZ_CHECK(KernelTakesInterfaceName(inv->intf) && inv->intf.front() != '-',
               "an accepted interface name is one the kernel takes and no option");
  }
  if (inv->action != Action::kSetNameservers) return 0;
  // As the program takes them: every word an address, or the command fails.
  std::vector<base::IPAddr> addresses;
  for (const auto& word : inv->addresses) {
    auto a = ParseNameserver(word);
    if (!a) return 0;
    addresses.push_back(*a);
  }
  const std::string content = NameserverLines(addresses);
  std::string_view rest = content;
  for (const auto& a : addresses) {
    const size_t end = rest.find('\n');
    FUZZ_CHECK(end != std::string_view::npos, "one line per address");
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    constexpr std::string_view kKey = "nameserver ";
    FUZZ_CHECK(line.starts_with(kKey), "only nameserver lines");
    std::string_view address = line.substr(kKey.size());
    FUZZ_CHECK(!address.empty() && address.find_first_of(" \t\r\v\f") == std::string_view::npos,
               "one address word on the line");
    FUZZ_CHECK(ReadsBackAs(address, a), "the address reads back as the same bytes and zone");
  }
  FUZZ_CHECK(rest.empty(), "nothing after the nameserver lines");
  return 0;
}
