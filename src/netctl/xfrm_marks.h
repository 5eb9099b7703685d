// How listed xfrm states are chosen for output marks and states and policies for removal, apart
// from the socket, so the choice and the message sent back can be checked without a kernel that
// holds IPsec states.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error.h"

namespace netctl::xfrm {

// A message as the kernel listed it (XFRM_MSG_NEWSA), header included.
using RawMessage = std::vector<char>;

// Calls update(state, mark) for every state of the reqid UDP-encapsulated from or to an IKE port,
// in list order: the second mark for a destination port of 500 or 4500, then the first mark for
// such a source port. The first failed update ends the walk with its error; without both
// directions the result is ErrUnexpectedConfiguration.
base::Result<void> SetOutputMarks(std::span<const RawMessage> states, uint32_t reqid, uint32_t first, uint32_t second,
                                  const std::function<base::Result<void>(const RawMessage&, uint32_t)>& update);

// Whether a listed state (XFRM_MSG_NEWSA) carries the reqid.
bool StateHasReqid(const RawMessage& state, uint32_t reqid);
// Whether any listed state carries the reqid.
bool AnyStateHasReqid(std::span<const RawMessage> states, uint32_t reqid);
// Whether a listed policy (XFRM_MSG_NEWPOLICY) has a template of the reqid; a policy without
// templates (bypass, drop) belongs to no connection.
bool PolicyHasReqid(const RawMessage& policy, uint32_t reqid);

// The XFRM_MSG_UPDSA request carrying the listed state whole with the output mark replaced.
RawMessage OutputMarkUpdate(const RawMessage& state, uint32_t mark);

}  // namespace netctl::xfrm
