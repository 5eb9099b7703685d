/*
 * Turns requests to block, unblock or look for a table into netlink exchanges with the kernel. A
 * build reduces the address lists to distinct IPv4 bytes, has a table description made from them,
 * then queues the removal of replaced tables and the new table in one Batch. The kernel sees
 * nothing until SendBatch, so an earlier return leaves its tables untouched.
 */
#include "killswitch/firewall/firewall.h"

#include <libnftnl/common.h>
#include <libnftnl/table.h>
#include <netinet/in.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/fixed_addresses.h"
#include "killswitch/firewall/batch.h"
#include "killswitch/firewall/tables.h"
#include "netctl/netlink.h"

namespace killswitch::firewall {
namespace {

std::vector<IPv4Bytes> ToBytes(std::span<const base::IPAddr> addrs) {
  std::vector<IPv4Bytes> out;
  for (const auto& a : UniqIPv4(addrs)) out.push_back(a.As4());
  return out;
}

// The daemon's own traffic to the fixed resolvers: reached only with the look-up mark.
OwnLookups DaemonLookups() { return OwnLookups{ToBytes(core::DefaultDNS), core::kOwnLookupMark}; }

// The set as a log field: its name and its elements.
std::string SetText(std::string_view name, std::span<const IPv4Bytes> addrs) {
  std::vector<std::string> texts;
  for (const auto& a : addrs) texts.push_back(base::IPAddr::From4(a).String());
  return fmt::format("{} [{}]", name, fmt::join(texts, " "));
}

// Passes the kernel's error on unwrapped, so a caller can recognise a missing table by ENOENT.
base::Result<void> Delete(std::string_view table) {
  auto sock = netctl::Socket::Open(NETLINK_NETFILTER);
  if (!sock) return base::Fail(sock.error());
  Batch batch;
  batch.DeleteTable(table);
  return sock->SendBatch(batch.Finish());
}

}  // namespace

std::vector<base::IPAddr> UniqIPv4(std::span<const base::IPAddr> addrs) {
  std::vector<base::IPAddr> out;
  for (const auto& a : addrs) {
    if (!a.Is4()) continue;
    // Searching the output keeps the order of first appearance without a second container; the
    // cost grows with the square of the list's length, so this suits short lists.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

base::Result<void> Firewall::NftBlock(std::string_view table, std::span<const std::string> ifaces,
                                      std::span<const base::IPAddr> addrs, std::span<const base::IPAddr> tunnel,
                                      std::span<const uint16_t> ports, uint16_t drop_port,
                                      const logging::Logger& /*logger*/, std::span<const std::string> replaces) {
  auto sock = netctl::Socket::Open(NETLINK_NETFILTER);
  if (!sock) return base::Fail(base::Wrap(sock.error(), "new nftables"));
  auto v4 = ToBytes(addrs);
  auto tunnel4 = ToBytes(tunnel);
  auto spec = PlainTable(table, ifaces, v4, tunnel4, ports, drop_port, DaemonLookups());
  // The builder can refuse its input, such as a 17-character interface name, and this return comes
  // before anything is queued.
  if (!spec) return base::Fail(spec.error());
  Batch batch;
  // Removals must precede the add: the new table is created exclusively, so when its own name is
  // among the replaced ones, the other order would fail with EEXIST.
  for (const auto& name : replaces) batch.DeleteTableIfPresent(name);
  batch.AddTable(*spec);
  // Wrapping puts "flush" before the text but keeps the cause, so the error number can still be
  // read from the result.
  if (auto r = sock->SendBatch(batch.Finish()); !r) return base::Fail(base::Wrap(r.error(), "flush"));
  return {};
}

base::Result<void> Firewall::NftBlockIpSecIntf(std::string_view table, std::span<const base::IPAddr> remote,
                                               std::span<const base::IPAddr> local,
                                               std::span<const base::IPAddr> tunnel, std::span<const uint16_t> ports,
                                               uint16_t drop_port, uint32_t inbound_mark, uint32_t outbound_mark,
                                               const logging::Logger& logger, std::span<const std::string> replaces) {
  auto sock = netctl::Socket::Open(NETLINK_NETFILTER);
  if (!sock) return base::Fail(sock.error());
  auto remote4 = ToBytes(remote);
  auto local4 = ToBytes(local);
  // Logs the sets after filtering, not the caller's lists. Both entries are written before the
  // batch is sent, so they appear even when the kernel then refuses it.
  logger.WithField("usedRemoteAddrs", logging::FieldValue::Other(SetText(kIpsecRemoteSet, remote4)))
      ->Info(logging::kTrace, "added the set");
  logger.WithField("usedLocalAddrs", logging::FieldValue::Other(SetText(kIpsecLocalSet, local4)))
      ->Info(logging::kTrace, "added the set");
  auto tunnel4 = ToBytes(tunnel);
  auto spec =
      IpsecTable(table, remote4, local4, tunnel4, ports, drop_port, inbound_mark, outbound_mark, DaemonLookups());
  Batch batch;
  // As in NftBlock, removals go first so that the exclusive add can succeed on a rebuild under the
  // same name.
  for (const auto& name : replaces) batch.DeleteTableIfPresent(name);
  batch.AddTable(spec);
  // Only the cause's text travels up: callers have never matched on it.
  if (auto r = sock->SendBatch(batch.Finish()); !r) return base::Fail(base::Errorf("flush: {}", r.error().Text()));
  return {};
}

base::Result<void> Firewall::NftDeleteTable(std::string_view table) { return Delete(table); }
base::Result<void> Firewall::NftUnblockIntf(std::string_view table) { return Delete(table); }
base::Result<void> Firewall::NftUnblockIpSecIntf(std::string_view table) { return Delete(table); }

// Lists the tables of all families and compares names here. A table of another family therefore
// counts as present, although the delete methods, which address only inet tables, cannot remove
// it.
base::Result<bool> Firewall::NftHasTable(std::string_view table) {
  auto sock = netctl::Socket::Open(NETLINK_NETFILTER);
  if (!sock) return base::Fail(sock.error());
  netctl::MessageBuffer buf;
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETTABLE, NFPROTO_UNSPEC, NLM_F_DUMP, sock->NextSeq());
  bool found = false;
  auto r = sock->Dump(nlh, [&](const nlmsghdr* msg) -> base::Result<void> {
    std::unique_ptr<nftnl_table, void (*)(nftnl_table*)> t(nftnl_table_alloc(),
                                                           [](nftnl_table* p) { nftnl_table_free(p); });
    if (nftnl_table_nlmsg_parse(msg, t.get()) < 0) return base::Fail(netctl::KernelError(errno));
    const char* name = nftnl_table_get_str(t.get(), NFTNL_TABLE_NAME);
    // The whole name must match, so "qv_killswitc" does not find "qv_killswitch". A match does not
    // stop the dump; later tables leave the flag set.
    if (name && table == name) found = true;
    return {};
  });
  // A failed dump is returned as an error, never as false, so a caller cannot take it for an
  // absent table.
  if (!r) return base::Fail(r.error());
  return found;
}

}  // namespace killswitch::firewall
