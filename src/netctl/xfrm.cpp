// The IPsec (xfrm) side of Netctl.
#include <libmnl/libmnl.h>
#include <netinet/in.h>
#include <linux/xfrm.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "netctl/netctl.h"
#include "netctl/netlink.h"
#include "netctl/xfrm_marks.h"

namespace netctl {
namespace {

// Both ports are in host byte order. 500 is the IKE port and 4500 the one IKE moves to for NAT
// traversal.
constexpr uint16_t kIKEPort = 500;
constexpr uint16_t kIKENATPort = 4500;

// Expects host byte order. The encapsulation template holds its ports in network order, so
// SetOutputMarks passes them through ntohs first.
bool IsIKEPort(uint16_t port) { return port == kIKEPort || port == kIKENATPort; }

using xfrm::RawMessage;

// nlmsg_len counts the header as well as the payload, so the copy is a whole message that can be
// kept after the dump callback returns.
RawMessage Copy(const nlmsghdr* nlh) {
  const char* p = reinterpret_cast<const char*>(nlh);
  return RawMessage(p, p + nlh->nlmsg_len);
}

// The length check in the callback sets up what the rest of the code relies on: a listed message
// holds at least `header` payload bytes, so Payload may read the fixed struct without checking
// again. Messages of another type or too short are dropped without an error.
base::Result<std::vector<RawMessage>> DumpAll(Socket& sock, uint16_t type, uint16_t answer, size_t header) {
  MessageBuffer buf;
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  // The kernel ignores the filter fields of an empty request and lists everything.
  (void)mnl_nlmsg_put_extra_header(nlh, header);
  std::vector<RawMessage> out;
  auto r = sock.Dump(nlh, [&](const nlmsghdr* msg) -> base::Result<void> {
    if (msg->nlmsg_type == answer && mnl_nlmsg_get_payload_len(msg) >= header) out.push_back(Copy(msg));
    return {};
  });
  if (!r) return base::Fail(r.error());
  return out;
}

const nlmsghdr* Header(const RawMessage& m) { return reinterpret_cast<const nlmsghdr*>(m.data()); }

// Checks no length, so T must fit the payload, as DumpAll ensures for its messages. The reference
// points into m and is valid only as long as m's bytes are.
template <typename T>
const T& Payload(const RawMessage& m) {
  return *static_cast<const T*>(mnl_nlmsg_get_payload(Header(m)));
}

void PutAttrCopy(nlmsghdr* nlh, const nlattr* attr) {
  mnl_attr_put(nlh, mnl_attr_get_type(attr), mnl_attr_get_payload_len(attr), mnl_attr_get_payload(attr));
}

// The destination, SPI, protocol and family identify an ESP state. The source address serves
// protocols without an SPI, whose states the kernel finds by both addresses.
base::Result<void> DeleteState(Socket& sock, const RawMessage& state) {
  const auto& info = Payload<xfrm_usersa_info>(state);
  auto tb = ParseAttrs<XFRMA_MAX + 1>(Header(state), sizeof(xfrm_usersa_info));
  MessageBuffer buf;
  auto [nlh, id] = NewRequest<xfrm_usersa_id>(buf, XFRM_MSG_DELSA);
  id->daddr = info.id.daddr;
  id->spi = info.id.spi;
  id->family = info.family;
  id->proto = info.id.proto;
  mnl_attr_put(nlh, XFRMA_SRCADDR, sizeof info.saddr, &info.saddr);
  // The mark takes part in the kernel's lookup. Without it, a state listed with a nonzero mark
  // would not be found.
  if (tb[XFRMA_MARK]) PutAttrCopy(nlh, tb[XFRMA_MARK]);
  return sock.Ack(nlh);
}

// The index and direction from the listing name the exact policy, even where several share a
// selector.
base::Result<void> DeletePolicy(Socket& sock, const RawMessage& policy) {
  const auto& info = Payload<xfrm_userpolicy_info>(policy);
  auto tb = ParseAttrs<XFRMA_MAX + 1>(Header(policy), sizeof(xfrm_userpolicy_info));
  MessageBuffer buf;
  auto [nlh, id] = NewRequest<xfrm_userpolicy_id>(buf, XFRM_MSG_DELPOLICY);
  id->sel = info.sel;
  id->index = info.index;
  id->dir = info.dir;
  // The kernel finds a policy only together with its mark, interface id and type.
  for (int type : {XFRMA_MARK, XFRMA_IF_ID, XFRMA_POLICY_TYPE}) {
    if (tb[type]) PutAttrCopy(nlh, tb[type]);
  }
  return sock.Ack(nlh);
}

// Builds a fresh message from the listed state for each call, so a state updated twice starts from
// the same listing both times.
base::Result<void> UpdateOutputMark(Socket& sock, const RawMessage& state, uint32_t mark) {
  auto msg = xfrm::OutputMarkUpdate(state, mark);
  return sock.Ack(reinterpret_cast<nlmsghdr*>(msg.data()));
}

}  // namespace

// Finding nothing to remove is a success. A failed listing ends the call with its error, while a
// failed deletion is logged at most and the loop goes on, so success does not prove that every
// match is gone.
base::Result<void> Netctl::ClearIPsec(uint32_t reqid) {
  auto sock = Socket::Open(NETLINK_XFRM);
  if (!sock) return base::Fail(base::Wrap(sock.error(), "new handle"));

  // The listing is complete before the first deletion, so requests to delete do not mix with a
  // running dump on the same socket.
  auto states = DumpAll(*sock, XFRM_MSG_GETSA, XFRM_MSG_NEWSA, sizeof(xfrm_usersa_info));
  if (!states) return base::Fail(states.error());
  for (const auto& state : *states) {
    if (!xfrm::StateHasReqid(state, reqid)) continue;
    // The deletion sits in the initializer of the if, so it runs with or without a logger; logger_
    // decides only whether a failure is reported.
    if (auto r = DeleteState(*sock, state); !r && logger_) logger_->Error(base::Wrap(r.error(), "delete xfrm state"));
  }

  auto policies = DumpAll(*sock, XFRM_MSG_GETPOLICY, XFRM_MSG_NEWPOLICY, sizeof(xfrm_userpolicy_info));
  if (!policies) return base::Fail(policies.error());
  for (const auto& policy : *policies) {
    if (!xfrm::PolicyHasReqid(policy, reqid)) continue;
    if (auto r = DeletePolicy(*sock, policy); !r && logger_) {
      logger_->Error(base::Wrap(r.error(), "delete xfrm policy"));
    }
  }
  return {};
}

namespace xfrm {

bool StateHasReqid(const RawMessage& state, uint32_t reqid) { return Payload<xfrm_usersa_info>(state).reqid == reqid; }

bool AnyStateHasReqid(std::span<const RawMessage> states, uint32_t reqid) {
  return std::any_of(states.begin(), states.end(), [&](const RawMessage& s) { return StateHasReqid(s, reqid); });
}

// One matching template is enough, wherever it stands in the list.
bool PolicyHasReqid(const RawMessage& policy, uint32_t reqid) {
  auto tb = ParseAttrs<XFRMA_MAX + 1>(Header(policy), sizeof(xfrm_userpolicy_info));
  const nlattr* tmpl = tb[XFRMA_TMPL];
  if (!tmpl) return false;
  const auto* data = static_cast<const char*>(mnl_attr_get_payload(tmpl));
  // The attribute is a plain array of templates. At 64 bytes each, a 128-byte payload gives 2, and
  // the division drops an incomplete last one.
  const size_t count = mnl_attr_get_payload_len(tmpl) / sizeof(xfrm_user_tmpl);
  for (size_t i = 0; i < count; ++i) {
    xfrm_user_tmpl t;
    std::memcpy(&t, data + i * sizeof t, sizeof t);
    if (t.reqid == reqid) return true;
  }
  return false;
}

RawMessage OutputMarkUpdate(const RawMessage& state, uint32_t mark) {
  // libmnl's put calls check no bounds, so the room must be reserved up front: the listed size, 8
  // bytes for the new mark attribute (4 of header, 4 of value) and 4 spare for alignment.
  RawMessage out(state.size() + MNL_ALIGN(sizeof(nlattr) + sizeof(uint32_t)) + MNL_ALIGNTO);
  nlmsghdr* nlh = mnl_nlmsg_put_header(out.data());
  nlh->nlmsg_type = XFRM_MSG_UPDSA;
  auto* info = static_cast<xfrm_usersa_info*>(mnl_nlmsg_put_extra_header(nlh, sizeof(xfrm_usersa_info)));
  *info = Payload<xfrm_usersa_info>(state);
  const nlmsghdr* listed = Header(state);
  const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(listed));
  // The remaining length is signed because stepping over a padded last attribute can pass the
  // tail; mnl_attr_ok then sees a negative number and ends the loop.
  for (auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(listed, sizeof(xfrm_usersa_info)));
       mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr))); attr = mnl_attr_next(attr)) {
    uint16_t type = mnl_attr_get_type(attr);
    // The old mask has to go with the old mark, or it would be applied to the new one.
    if (type == XFRMA_SET_MARK || type == XFRMA_SET_MARK_MASK) continue;
    // Copies nla_type as it is, flag bits included, where mnl_attr_get_type would mask them off.
    mnl_attr_put(nlh, attr->nla_type, mnl_attr_get_payload_len(attr), mnl_attr_get_payload(attr));
  }
  // Without a mask the kernel applies the whole mark.
  mnl_attr_put_u32(nlh, XFRMA_SET_MARK, mark);
  out.resize(nlh->nlmsg_len);
  return out;
}

// Marks already set stay set when a later update fails or a direction turns out to be missing.
base::Result<void> SetOutputMarks(std::span<const RawMessage> states, uint32_t reqid, uint32_t first, uint32_t second,
                                  const std::function<base::Result<void>(const RawMessage&, uint32_t)>& update) {
  bool dst_found = false;
  bool src_found = false;
  for (const auto& state : states) {
    if (!StateHasReqid(state, reqid)) continue;
    auto tb = ParseAttrs<XFRMA_MAX + 1>(Header(state), sizeof(xfrm_usersa_info));
    const nlattr* encap_attr = tb[XFRMA_ENCAP];
    // Plain ESP has no encapsulation attribute and counts for neither direction.
    if (!encap_attr || mnl_attr_get_payload_len(encap_attr) < sizeof(xfrm_encap_tmpl)) continue;
    xfrm_encap_tmpl encap;
    std::memcpy(&encap, mnl_attr_get_payload(encap_attr), sizeof encap);
    // With first 546 and second 273, a state from 40000 to 4500 gets 273. One from 4500 to 4500
    // gets 273, then 546, and satisfies both directions alone.
    if (IsIKEPort(ntohs(encap.encap_dport))) {
      if (auto r = update(state, second); !r) return r;
      dst_found = true;
    }
    // A state with IKE ports on both ends ends up with the first mark.
    if (IsIKEPort(ntohs(encap.encap_sport))) {
      if (auto r = update(state, first); !r) return r;
      src_found = true;
    }
  }
  // The two directions may come from different states.
  if (!dst_found || !src_found) return base::Fail(ErrUnexpectedConfiguration);
  return {};
}

}  // namespace xfrm

base::Result<IPsecCarrier> Netctl::FindIPsecCarrier(uint32_t reqid, uint32_t table) {
  auto sock = Socket::Open(NETLINK_XFRM);
  if (!sock) return base::Fail(sock.error());
  auto states = DumpAll(*sock, XFRM_MSG_GETSA, XFRM_MSG_NEWSA, sizeof(xfrm_usersa_info));
  if (!states) return base::Fail(states.error());
  IPsecCarrier carrier;
  carrier.kernel_states = xfrm::AnyStateHasReqid(*states, reqid);
  // Kernel states take precedence: the routing table is not looked at and the device stays as
  // default-constructed.
  if (carrier.kernel_states) return carrier;
  auto device = TunDeviceOfTable(table);
  if (!device) return base::Fail(device.error());
  carrier.device = std::move(*device);
  return carrier;
}

base::Result<void> Netctl::SetXfrmOutputMarks(uint32_t reqid, uint32_t first, uint32_t second) {
  auto sock = Socket::Open(NETLINK_XFRM);
  if (!sock) return base::Fail(sock.error());
  auto states = DumpAll(*sock, XFRM_MSG_GETSA, XFRM_MSG_NEWSA, sizeof(xfrm_usersa_info));
  if (!states) return base::Fail(states.error());
  // The callback borrows the socket by reference, which holds because SetOutputMarks calls it
  // before returning.
  return xfrm::SetOutputMarks(*states, reqid, first, second, [&](const RawMessage& state, uint32_t mark) {
    return UpdateOutputMark(*sock, state, mark);
  });
}

}  // namespace netctl
