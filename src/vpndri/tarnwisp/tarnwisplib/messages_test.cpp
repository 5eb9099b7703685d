/*
 * Compares the requests built by messages.h with hand-written bytes, then feeds built messages to
 * the two parsers, IsRule and ParseFamilyId. Expected text passes through Hex, and both sides of a
 * comparison through Dump, so a mismatch prints as readable words. Multi-byte netlink fields are
 * in host order and the expected strings spell them low byte first, so they match on a
 * little-endian machine.
 */
#include "vpndri/tarnwisp/tarnwisplib/messages.h"

#include <gtest/gtest.h>
#include <linux/fib_rules.h>
#include <linux/genetlink.h>
#include <linux/rtnetlink.h>

#include <cctype>

#include <fmt/format.h>

namespace vpndri::tarnwisp::tarnwisplib {
namespace {

// Hex bytes; blanks and "|" only group them for the reader.
Bytes Hex(std::string_view s) {
  // hi holds the first digit of a pair, or -1 when none is pending: "6c" stores 6, then pushes 6
  // << 4 | 12 = 0x6c. Digits must come in pairs, since an odd last one is dropped silently.
  Bytes b;
  int hi = -1;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      b.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return b;
}

std::string Dump(const Bytes& b) {
  std::string s;
  // The bar falls after every fourth byte, in step with netlink's 4-byte alignment, so attribute
  // headers start a group.
  for (size_t i = 0; i < b.size(); ++i) s += fmt::format("{:02x}{}", b[i], i % 4 == 3 ? " | " : " ");
  return s;
}

// The key counts 1 to 32, so a shifted or shortened copy would show. Port 51820 is 0xca6c: the
// endpoint's socket address carries it in network order as ca6c, while the listen port attribute
// has 6cca.
WgPeer ServerPeer() {
  WgPeer p;
  for (int i = 0; i < 32; ++i) p.public_key[i] = static_cast<uint8_t>(i + 1);
  p.endpoint = base::IPAddrPort(base::IPAddr::From4(192, 0, 2, 7), 51820);
  p.keepalive = 25;
  p.allowed_ips = {*base::ParsePrefix("0.0.0.0/0")};
  return p;
}

std::array<uint8_t, 32> Key() {
  std::array<uint8_t, 32> k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i + 1);
  return k;
}

// The bytes of Key() and of ServerPeer's public key, 1 to 0x20; all three must change together.
constexpr std::string_view kKeyHex = "01020304 05060708 090a0b0c 0d0e0f10 11121314 15161718 191a1b1c 1d1e1f20";

TEST(NetlinkMessages, MatchTheirBytes) {
  WgSettings config;
  config.private_key = Key();
  config.listen_port = 51820;
  // A mark of 0 is set, not absent, so the message must carry a zero fwmark attribute; the removal
  // below leaves it unset and has none.
  config.fwmark = 0;
  config.replace_peers = true;
  config.peers = {ServerPeer()};
  WgSettings removal;
  removal.private_key = Key();
  WgPeer gone;
  std::memcpy(gone.public_key, Key().data(), 32);
  gone.remove = true;
  removal.peers = {gone};

  // Each string reads as length, type, flags, sequence and port id, then the fixed header and the
  // attributes. The first length, 0x34, is 52: 16 of netlink header, 12 of route header and three
  // attributes of 8. An attribute's length leaves out its padding: "qvx3" with its zero gives 4 +
  // 5 = 9, followed by three zero bytes. Nests carry 0x8000 in their type, and their length covers
  // everything inside.
  struct Case {
    std::string name;
    Bytes got;
    std::string want;
  } cases[] = {
      {"table-51820 default route", DefaultRouteMessage(true, 7, 1),
       "34000000 1800 0506 01000000 00000000 | 02000000 00030001 00000000 |"
       "08000100 00000000 | 08000400 07000000 | 08000f00 6cca0000"},
      {"its deletion", DefaultRouteMessage(false, 7, 1),
       "34000000 1900 0500 01000000 00000000 | 02000000 0000ff00 00000000 |"
       "08000100 00000000 | 08000400 07000000 | 08000f00 6cca0000"},
      {"rule: not mark 51820 looks up 51820", RuleMessage(true, RuleKind::NotMark, 2),
       "2c000000 2000 0504 02000000 00000000 | 02000000 00000001 02000000 |"
       "08000a00 6cca0000 | 08000f00 6cca0000"},
      {"rule: main table without its default", RuleMessage(true, RuleKind::MainSuppress, 2),
       "2c000000 2000 0504 02000000 00000000 | 020000 00fe 000001 00000000 |"
       "08000f00 fe000000 | 08000e00 00000000"},
      {"rule deletion", RuleMessage(false, RuleKind::NotMark, 2),
       "2c000000 2100 0500 02000000 00000000 | 02000000 00000001 02000000 |"
       "08000a00 6cca0000 | 08000f00 6cca0000"},
      {"wireguard link", NewWireGuardLinkMessage("qvx3", 1420, 3),
       "48000000 1000 0506 03000000 00000000 | 00000000 00000000 80100000 00000000 |"
       "09000300 71767833 00000000 | 08000400 8c050000 |"
       "14001280 0e000100 77697265 67756172 64000000"},
      {"link up", LinkUpMessage(9, 6), "20000000 1000 0500 06000000 00000000 | 00000000 09000000 01000000 01000000"},
      {"link deletion", DelLinkMessage(9, 8),
       "20000000 1100 0500 08000000 00000000 | 00000000 09000000 00000000 00000000"},
      {"address", AddrAddMessage(9, *base::ParsePrefix("10.6.12.2/32"), 7),
       "28000000 1400 0506 07000000 00000000 | 02200000 09000000 |"
       "08000200 0a060c02 | 08000100 0a060c02"},
      {"wireguard family lookup", GetFamilyMessage(5),
       "24000000 1000 0500 05000000 00000000 | 03010000 |"
       "0e000200 77697265 67756172 64000000"},
      {"device and server peer", SetDeviceMessage(0x1a, "qvx0", config, 4),
       "c4000000 1a00 0500 04000000 00000000 | 01010000 |"
       "09000200 71767830 00000000 |"
       "24000300 " +
           std::string(kKeyHex) +
           " |"
           "06000600 6cca0000 | 08000700 00000000 | 08000500 01000000 |"
           "68000880 64000080"
           "  24000100 " +
           std::string(kKeyHex) +
           " |"
           "  14000400 0200ca6c c0000207 00000000 00000000 |"
           "  06000500 19000000 |"
           "  20000980 1c000080 06000100 02000000 08000200 00000000 05000300 00000000"},
      {"peer removal", SetDeviceMessage(0x1a, "qvx0", removal, 4),
       "78000000 1a00 0500 04000000 00000000 | 01010000 |"
       "09000200 71767830 00000000 |"
       "24000300 " +
           std::string(kKeyHex) +
           " |"
           "34000880 30000080"
           "  24000100 " +
           std::string(kKeyHex) +
           " |"
           "  08000300 01000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dump(c.got), Dump(Hex(c.want))) << c.name;
  }
}

TEST(NetlinkMessages, RecognisesTheRulesInADump) {
  // The kernel lists a rule with its priority and, for a mark, the full mask.
  auto listed = [](RuleKind kind, bool invert, uint32_t table, std::optional<uint32_t> mark,
                   std::optional<uint32_t> suppress) {
    NlBuilder m(RTM_NEWRULE, 0, 0);
    fib_rule_hdr frh{};
    frh.family = AF_INET;
    frh.action = FR_ACT_TO_TBL;
    // The header's table field is one byte, so 51820 cannot fit and goes only into FRA_TABLE,
    // while 254 appears in both.
    frh.table = table < 256 ? static_cast<uint8_t>(table) : 0;
    if (invert) frh.flags = FIB_RULE_INVERT;
    m.Fixed(&frh, sizeof frh);
    m.U32(FRA_TABLE, table);
    // RuleMessage sends neither a priority nor a mask, so IsRule has to accept a listing that
    // holds more than the request did.
    m.U32(FRA_PRIORITY, 32765);
    if (mark) {
      m.U32(FRA_FWMARK, *mark);
      m.U32(FRA_FWMASK, 0xffffffff);
    }
    // Tests presence, not value: a suppress length of 0 must be written, as it is what tells our
    // main-table rule from a plain one.
    if (suppress) m.U32(FRA_SUPPRESS_PREFIXLEN, *suppress);
    (void)kind;
    return m.Finish();
  };
  // The near misses each differ from one of our rules in a single respect that matters: inversion,
  // mark, table or suppression. The first row's 0xffffffff is -1 unsigned and must not prevent the
  // match.
  struct Case {
    std::string name;
    Bytes msg;
    bool not_mark, main_suppress;
  } cases[] = {
      {"ours: mark", listed(RuleKind::NotMark, true, 51820, 51820, 0xffffffff), true, false},
      {"ours: main", listed(RuleKind::MainSuppress, false, 254, std::nullopt, 0), false, true},
      {"mark not inverted", listed(RuleKind::NotMark, false, 51820, 51820, std::nullopt), false, false},
      {"another mark", listed(RuleKind::NotMark, true, 51820, 7, std::nullopt), false, false},
      {"another table", listed(RuleKind::NotMark, true, 100, 51820, std::nullopt), false, false},
      {"main without suppression", listed(RuleKind::MainSuppress, false, 254, std::nullopt, std::nullopt), false,
       false},
      {"our own request", RuleMessage(true, RuleKind::NotMark, 1), true, false},
  };
  for (const auto& c : cases) {
    // Both kinds are asked of every message, so a rule taken for the other kind fails too.
    EXPECT_EQ(IsRule(c.msg.data(), c.msg.size(), RuleKind::NotMark), c.not_mark) << c.name;
    EXPECT_EQ(IsRule(c.msg.data(), c.msg.size(), RuleKind::MainSuppress), c.main_suppress) << c.name;
  }
  // The full message is 44 bytes; 20 ends 4 bytes into the 12-byte rule header, though the length
  // field inside still says 44.
  Bytes cut = RuleMessage(true, RuleKind::NotMark, 1);
  EXPECT_FALSE(IsRule(cut.data(), 20, RuleKind::NotMark));
}

TEST(NetlinkMessages, ReadsTheFamilyId) {
  NlBuilder m(GENL_ID_CTRL, 0, 1);
  genlmsghdr g{};
  g.cmd = CTRL_CMD_NEWFAMILY;
  m.Fixed(&g, sizeof g);
  // The name comes before the id, so the parser must step over it: 4 + 10 bytes, padded to 16.
  m.Str(CTRL_ATTR_FAMILY_NAME, "wireguard");
  m.U16(CTRL_ATTR_FAMILY_ID, 0x1a);
  Bytes b = m.Finish();
  EXPECT_EQ(ParseFamilyId(b.data(), b.size()), std::optional<uint16_t>(0x1a));
  // 18 bytes end halfway through the 4-byte generic netlink header, so there is no id to read.
  EXPECT_EQ(ParseFamilyId(b.data(), 18), std::nullopt);
}

}  // namespace
}  // namespace vpndri::tarnwisp::tarnwisplib
