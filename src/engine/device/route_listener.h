// The route listener's wire formats: the route query it sends for a peer and the walk over the
// routing messages it receives.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

namespace engine::device {

inline constexpr size_t RouteQuerySize = 52;
// Sequence numbers of this listener's queries; others (0) are the kernel's announcements.
inline constexpr uint32_t MaxRouteQuerySeq = 65536;

// "How would you route to dst from src with this mark?" (RTM_GETROUTE, IPv4).
std::array<uint8_t, RouteQuerySize> RouteQuery(uint32_t seq, const std::array<uint8_t, 4>& dst,
                                               const std::array<uint8_t, 4>& src, uint32_t mark);

// Walks a datagram of routing messages. For a route message that answers a query (sequence 1
// to 65536), reply gets each output interface it names until reply returns false; any other
// route message is an announcement of a change.
void WalkRouteMessages(std::span<const uint8_t> datagram, const std::function<bool(uint32_t seq, uint32_t oif)>& reply,
                       const std::function<void()>& announce);

}  // namespace engine::device
