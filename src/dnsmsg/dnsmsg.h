// DNS messages for the clients that ask one server directly (the shared HTTP client's look-ups
// and the kill switch's): an A or AAAA question in wire form, and the reply to it read back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace dnsmsg {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint8_t kRcodeNameError = 3;

inline const base::Error ErrNoSuchHost = base::NewError("no such host");
inline const base::Error ErrMisbehaving = base::NewError("server misbehaving");

struct Question {
  std::string name;  // without the trailing dot
  uint16_t type = kTypeA;
  uint16_t id = 0;
};

// The query asking for recursion. With edns_payload, an EDNS0 record announces that UDP payload
// size. ErrNoSuchHost for a name that cannot be asked: empty, longer than 253, or with an empty
// or longer than 63 label.
base::Result<std::vector<uint8_t>> BuildQuery(const Question& q, uint16_t edns_payload = 0);

struct Reply {
  bool truncated = false;
  uint8_t rcode = 0;
  std::vector<base::IPAddr> addrs;  // the answers of the question's type and class IN, in order
};

// The reply to q; nullopt when the message is not one (another id, not a response, another
// question: a late or forged reply). ErrMisbehaving for an answer section that runs past the
// message. A truncated reply carries no addresses.
std::optional<base::Result<Reply>> ParseReply(const Question& q, std::span<const uint8_t> m);

}  // namespace dnsmsg
