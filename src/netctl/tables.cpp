// A routing table of its own that a program (charon) fills: the TUN device its routes lead into,
// and clearing what the program could not empty.
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "netctl/netctl.h"
#include "netctl/netlink.h"

namespace netctl {
namespace {

using Message = std::vector<char>;

// A table number above 255 travels in an attribute only.
uint32_t TableOf(const nlmsghdr* msg, size_t header, uint8_t short_table) {
  auto tb = ParseAttrs<RTA_TABLE + 1>(msg, header);
  if (tb[RTA_TABLE]) return mnl_attr_get_u32(tb[RTA_TABLE]);
  return short_table;
}

// The routes (RTM_GETROUTE) or rules (RTM_GETRULE) of one family that name the table.
base::Result<std::vector<Message>> ListOfTable(Socket& sock, uint16_t get, uint16_t answer, uint8_t family,
                                               uint32_t table) {
  MessageBuffer buf;
  auto [nlh, rtm] = NewRequest<rtmsg>(buf, get);
  rtm->rtm_family = family;
  std::vector<Message> out;
  auto r = sock.Dump(nlh, [&](const nlmsghdr* msg) -> base::Result<void> {
    if (msg->nlmsg_type != answer || mnl_nlmsg_get_payload_len(msg) < sizeof(rtmsg)) return {};
    const auto* hdr = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(msg));
    if (hdr->rtm_family != family || (answer == RTM_NEWROUTE && (hdr->rtm_flags & RTM_F_CLONED))) return {};
    // A rule's header has the route header's layout; the table's attribute has the same number.
    static_assert(static_cast<int>(RTA_TABLE) == static_cast<int>(FRA_TABLE));
    if (TableOf(msg, sizeof(rtmsg), hdr->rtm_table) != table) return {};
    const char* p = reinterpret_cast<const char*>(msg);
    out.emplace_back(p, p + msg->nlmsg_len);
    return {};
  });
  if (!r) return base::Fail(r.error());
  return out;
}

// Deletes what the dump listed, by sending each message back as a deletion.
base::Result<void> DeleteAll(Socket& sock, std::vector<Message>& listed, uint16_t del) {
  base::Error first;
  for (auto& m : listed) {
    auto* nlh = reinterpret_cast<nlmsghdr*>(m.data());
    nlh->nlmsg_type = del;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    nlh->nlmsg_seq = sock.NextSeq();
    nlh->nlmsg_pid = 0;
    auto r = sock.Ack(nlh);
    // Gone meanwhile (a route that went with its device) counts as deleted.
    if (!r && base::ErrnoOf(r.error()) != ESRCH && base::ErrnoOf(r.error()) != ENOENT && !first) first = r.error();
  }
  if (first) return base::Fail(first);
  return {};
}

// The name of the link of that index when it is a TUN (or TAP) device, as its driver names its
// kind; none otherwise.
base::Result<std::optional<std::string>> TunLinkName(Socket& sock, int index) {
  MessageBuffer buf;
  auto [nlh, ifi] = NewRequest<ifinfomsg>(buf, RTM_GETLINK);
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  std::optional<std::string> name;
  auto r = sock.Request(nlh, [&](const nlmsghdr* msg) -> base::Result<void> {
    if (msg->nlmsg_type != RTM_NEWLINK) return {};
    auto tb = ParseAttrs<IFLA_MAX + 1>(msg, sizeof(ifinfomsg));
    if (!tb[IFLA_IFNAME] || mnl_attr_validate(tb[IFLA_IFNAME], MNL_TYPE_NUL_STRING) != 0 || !tb[IFLA_LINKINFO]) {
      return {};
    }
    const nlattr* info = tb[IFLA_LINKINFO];
    const auto* end = static_cast<const char*>(mnl_attr_get_payload(info)) + mnl_attr_get_payload_len(info);
    const nlattr* kind = nullptr;
    for (auto* attr = static_cast<const nlattr*>(mnl_attr_get_payload(info));
         mnl_attr_ok(attr, static_cast<int>(end - reinterpret_cast<const char*>(attr))); attr = mnl_attr_next(attr)) {
      if (mnl_attr_get_type(attr) == IFLA_INFO_KIND && mnl_attr_validate(attr, MNL_TYPE_STRING) == 0) kind = attr;
    }
    if (!kind) return {};
    const std::string_view text(
        static_cast<const char*>(mnl_attr_get_payload(kind)),
        ::strnlen(static_cast<const char*>(mnl_attr_get_payload(kind)), mnl_attr_get_payload_len(kind)));
    if (text == "tun") name = mnl_attr_get_str(tb[IFLA_IFNAME]);
    return {};
  });
  // A link that went meanwhile leads nowhere.
  if (!r && base::ErrnoOf(r.error()) == ENODEV) return std::optional<std::string>();
  if (!r) return base::Fail(r.error());
  return name;
}

}  // namespace

base::Result<std::string> TunDeviceOfTable(uint32_t table) {
  auto sock = Socket::Open(NETLINK_ROUTE);
  if (!sock) return base::Fail(base::Wrap(sock.error(), "new handle"));
  auto routes = ListOfTable(*sock, RTM_GETROUTE, RTM_NEWROUTE, AF_INET, table);
  if (!routes) return base::Fail(routes.error());
  std::vector<int> asked;
  for (const auto& m : *routes) {
    auto tb = ParseAttrs<RTA_MAX + 1>(reinterpret_cast<const nlmsghdr*>(m.data()), sizeof(rtmsg));
    if (!tb[RTA_OIF] || mnl_attr_validate(tb[RTA_OIF], MNL_TYPE_U32) != 0) continue;
    const int index = static_cast<int>(mnl_attr_get_u32(tb[RTA_OIF]));
    if (std::find(asked.begin(), asked.end(), index) != asked.end()) continue;
    asked.push_back(index);
    auto name = TunLinkName(*sock, index);
    if (!name) return base::Fail(name.error());
    if (*name) return **name;
  }
  return std::string();
}

base::Result<void> ClearTable(uint32_t table) {
  auto sock = Socket::Open(NETLINK_ROUTE);
  if (!sock) return base::Fail(base::Wrap(sock.error(), "new handle"));
  base::Error first;
  for (uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    for (auto [get, answer, del] :
         {std::tuple{RTM_GETROUTE, RTM_NEWROUTE, RTM_DELROUTE}, std::tuple{RTM_GETRULE, RTM_NEWRULE, RTM_DELRULE}}) {
      auto listed = ListOfTable(*sock, get, answer, family, table);
      base::Result<void> r = listed ? DeleteAll(*sock, *listed, del) : base::Result<void>(base::Fail(listed.error()));
      if (!r && !first) first = r.error();
    }
  }
  if (first) return base::Fail(base::Wrap(first, fmt::format("clear table {}", table)));
  return {};
}

}  // namespace netctl
