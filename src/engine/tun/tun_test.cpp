/*
 * Checks which events LinkEvents reports for a buffer of netlink messages, and how CreateTUN words
 * two early failures. Append builds the buffer by hand, so a message can claim a length that
 * differs from the bytes it occupies. Both CreateTUN calls are expected to fail, so the tests need
 * no real interface.
 */
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tun/tun.h"

namespace engine::tun {
namespace {

// One netlink message: header and an ifinfomsg (or any body of that size). A length above 64
// claims more than the datagram holds.
void Append(std::vector<uint8_t>& d, uint16_t type, int32_t index, uint32_t flags, uint32_t len = 32) {
  size_t at = d.size();
  // Header and body take 16 bytes each, so a message occupies at least 32. A len of 8 still takes
  // 32 bytes, 48 takes 48 with a zeroed tail, and 4096 takes 32, which leaves its claim past the
  // end.
  d.resize(at + (len > 64 ? 32 : std::max<size_t>(len, 32)));
  nlmsghdr h{};
  h.nlmsg_len = len;
  h.nlmsg_type = type;
  std::memcpy(d.data() + at, &h, sizeof h);
  ifinfomsg info{};
  info.ifi_index = index;
  info.ifi_flags = flags;
  std::memcpy(d.data() + at + sizeof h, &info, sizeof info);
}

TEST(LinkEvents, FollowTheMessagesOfTheInterface) {
  constexpr int32_t kIndex = 7;
  struct Msg {
    uint16_t type;
    int32_t index;
    uint32_t flags;
    uint32_t len = 32;
  };
  struct Case {
    const char* name;
    std::vector<Msg> msgs;
    std::vector<Event> want;
  };
  // A running message yields 1 then 4. A later one without IFF_RUNNING yields 2 then 4, but with
  // no running message before it only 4. In the last case the walk must step 48 bytes, as a step
  // of 32 would land in the zero fill.
  const Case cases[] = {
      {"running then not", {{RTM_NEWLINK, kIndex, IFF_UP | IFF_RUNNING}, {RTM_NEWLINK, kIndex, 0}}, {1, 4, 2, 4}},
      {"not running alone", {{RTM_NEWLINK, kIndex, IFF_UP}}, {4}},
      {"other interface", {{RTM_NEWLINK, kIndex + 1, IFF_RUNNING}}, {}},
      {"address messages", {{RTM_NEWADDR, kIndex, 0}, {RTM_DELADDR, kIndex, 0}}, {}},
      {"done ends the walk", {{NLMSG_DONE, 0, 0}, {RTM_NEWLINK, kIndex, IFF_RUNNING}}, {}},
      {"length beyond the datagram", {{RTM_NEWLINK, kIndex, IFF_RUNNING, 4096}}, {}},
      {"length below a header", {{RTM_NEWLINK, kIndex, IFF_RUNNING, 8}, {RTM_NEWLINK, kIndex, IFF_RUNNING}}, {}},
      {"skipped messages keep their length",
       {{RTM_NEWADDR, kIndex, 0, 48}, {RTM_NEWLINK, kIndex, IFF_RUNNING}},
       {1, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> d;
    for (const auto& m : c.msgs) Append(d, m.type, m.index, m.flags, m.len);
    std::vector<Event> got;
    LinkEvents(d, kIndex, [&](Event e) { got.push_back(e); });
    EXPECT_EQ(got, c.want);
  }
}

TEST(CreateTUN, RefusesMissingCloneDeviceAndLongNames) {
  auto missing = CreateTUN("qvx0", 1420, Options{.clone_path = "/nonexistent/net/tun"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "CreateTUN(\"qvx0\") failed; /nonexistent/net/tun does not exist");

  // Any openable file stands in for the clone device: the name is checked before it is used.
  auto long_name = CreateTUN("qvx456789abcdef0", 1420, Options{.clone_path = "/dev/null"});
  // The name has 16 characters; Linux allows 15 plus the terminating zero.
  ASSERT_FALSE(long_name);
  EXPECT_EQ(base::ErrnoOf(long_name.error()), ENAMETOOLONG);
  EXPECT_TRUE(long_name.error().Text().starts_with("interface name too long: "));
}

}  // namespace
}  // namespace engine::tun
