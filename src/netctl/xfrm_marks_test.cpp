/*
 * Builds netlink messages in memory, laid out as a kernel listing would be, and runs the choice of
 * states and policies and the rewriting of the output mark on them without a socket. State and
 * Policy make the messages, WithReqid assigns a state to a connection, and Spi reads back which
 * state a message is about. The tests of SetOutputMarks pass a callback that records or refuses
 * each update, so the order of calls can be compared as well as the result.
 */
#include "netctl/xfrm_marks.h"

#include <libmnl/libmnl.h>
#include <netinet/in.h>
#include <linux/xfrm.h>

#include <gtest/gtest.h>

#include <optional>

#include "netctl/netctl.h"

namespace netctl::xfrm {
namespace {

// Host byte order; State converts both ports to network order.
struct Ports {
  uint16_t sport, dport;
};

// A listed state as the kernel sends it: spi, optional UDP encapsulation, optional marks; reqid 0,
// as a hand-made state has.
RawMessage State(uint32_t spi, std::optional<Ports> encap, std::optional<uint32_t> set_mark = {},
                 std::optional<uint32_t> mark = {}) {
  // The vector starts zeroed, which leaves the reqid and the other unset fields at 0. The size has
  // to cover all attributes added below, since libmnl's put calls check no bounds.
  RawMessage buf(1024);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = XFRM_MSG_NEWSA;
  auto* info = static_cast<xfrm_usersa_info*>(mnl_nlmsg_put_extra_header(nlh, sizeof(xfrm_usersa_info)));
  info->id.spi = htonl(spi);
  info->id.proto = IPPROTO_ESP;
  info->family = AF_INET;
  if (encap) {
    xfrm_encap_tmpl t{};
    t.encap_type = 2;  // ESP in UDP
    t.encap_sport = htons(encap->sport);
    t.encap_dport = htons(encap->dport);
    mnl_attr_put(nlh, XFRMA_ENCAP, sizeof t, &t);
  }
  if (set_mark) mnl_attr_put_u32(nlh, XFRMA_SET_MARK, *set_mark);
  if (mark) {
    // A value and its mask; all ones compares the whole mark.
    xfrm_mark m{*mark, 0xffffffff};
    mnl_attr_put(nlh, XFRMA_MARK, sizeof m, &m);
  }
  // Cuts the buffer to the message length, so that its size equals nlmsg_len as in a copied
  // listing.
  buf.resize(nlh->nlmsg_len);
  return buf;
}

// Takes the state by value, so the caller's message keeps its own reqid.
RawMessage WithReqid(RawMessage state, uint32_t reqid) {
  reinterpret_cast<xfrm_usersa_info*>(mnl_nlmsg_get_payload(reinterpret_cast<nlmsghdr*>(state.data())))->reqid = reqid;
  return state;
}

// Works on a listed state and on an update request alike, because both begin with
// xfrm_usersa_info.
uint32_t Spi(const RawMessage& m) {
  auto* nlh = reinterpret_cast<const nlmsghdr*>(m.data());
  return ntohl(static_cast<const xfrm_usersa_info*>(mnl_nlmsg_get_payload(nlh))->id.spi);
}

struct Update {
  uint32_t spi, mark;
  friend bool operator==(const Update&, const Update&) = default;
};

TEST(SetOutputMarks, MarksTheConnectionsStatesByTheirIKEPorts) {
  // The two marks differ, so a swapped argument or a changed order of calls shows in the recorded
  // updates.
  constexpr uint32_t kFirst = 546, kSecond = 273, kOwn = 7;
  struct Case {
    const char* name;
    std::vector<RawMessage> states;
    std::vector<Update> want;
    bool ok;
  };
  // In the case with one state each way, state 1 has destination port 4500 and gets 273, and state
  // 2 has source port 4500 and gets 546. A case is ok once both directions were seen, whichever
  // states they came from.
  const Case cases[] = {
      {"no states", {}, {}, false},
      {"plain ESP is passed over", {State(1, std::nullopt)}, {}, false},
      {"NAT traversal both ways keeps the first mark",
       {State(1, Ports{4500, 4500})},
       {{1, kSecond}, {1, kFirst}},
       true},
      {"one state each way",
       {State(1, Ports{40000, 4500}), State(2, Ports{4500, 40000})},
       {{1, kSecond}, {2, kFirst}},
       true},
      {"port 500 counts as well",
       {State(1, Ports{500, 40000}), State(2, Ports{40000, 500})},
       {{1, kFirst}, {2, kSecond}},
       true},
      {"only the outbound direction", {State(1, Ports{40000, 4500}), State(2, std::nullopt)}, {{1, kSecond}}, false},
      {"other ports are left alone",
       {State(1, Ports{1000, 2000}), State(2, Ports{4500, 4500})},
       {{2, kSecond}, {2, kFirst}},
       true},
      {"another connection's states are left alone",
       {State(1, Ports{40000, 4500}), WithReqid(State(2, Ports{500, 4500}), 1), State(3, Ports{4500, 40000})},
       {{1, kSecond}, {3, kFirst}},
       true},
      {"only another connection's states", {WithReqid(State(1, Ports{4500, 4500}), 1)}, {}, false},
  };
  for (const auto& c : cases) {
    std::vector<Update> got;
    // Every state is the connection's unless the case says otherwise.
    std::vector<RawMessage> states;
    for (const auto& s : c.states) {
      const bool foreign =
          reinterpret_cast<const xfrm_usersa_info*>(mnl_nlmsg_get_payload(reinterpret_cast<const nlmsghdr*>(s.data())))
              ->reqid != 0;
      states.push_back(foreign ? s : WithReqid(s, kOwn));
    }
    auto r =
        SetOutputMarks(states, kOwn, kFirst, kSecond, [&](const RawMessage& s, uint32_t mark) -> base::Result<void> {
          // The callback never fails, so an error from the walk can only mean a missing direction.
          got.push_back({Spi(s), mark});
          return {};
        });
    EXPECT_EQ(got, c.want) << c.name;
    if (c.ok) {
      EXPECT_TRUE(r) << c.name;
    } else {
      // Has to be fatal, because the checks below read the error of r.
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(base::Is(r.error(), ErrUnexpectedConfiguration)) << c.name;
      EXPECT_EQ(r.error().Text(), "unexpected configuration");
    }
  }
}

// The reqid passed is 0, which State leaves in its messages, so both states match. The caller must
// get the callback's own error back, not ErrUnexpectedConfiguration, although one direction is
// still missing at that point.
TEST(SetOutputMarks, FirstFailedUpdateEndsTheWalk) {
  const base::Error refused = base::NewError("refused");
  std::vector<RawMessage> states = {State(1, Ports{40000, 4500}), State(2, Ports{4500, 40000})};
  int calls = 0;
  auto r = SetOutputMarks(states, 0, 1, 2, [&](const RawMessage&, uint32_t) -> base::Result<void> {
    ++calls;
    return base::Fail(refused);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), refused));
  EXPECT_EQ(calls, 1);
}

TEST(OutputMarkUpdate, SendsTheListedStateWithTheNewMarkOnly) {
  // The output mark 99 is to be replaced, while the lookup mark 5 is a different attribute and has
  // to survive.
  RawMessage listed = State(7, Ports{4500, 4500}, /*set_mark=*/99, /*mark=*/5);
  RawMessage upd = OutputMarkUpdate(listed, 546);
  auto* nlh = reinterpret_cast<const nlmsghdr*>(upd.data());
  EXPECT_EQ(nlh->nlmsg_type, XFRM_MSG_UPDSA);
  // Shows that the spare room reserved for the new attribute was cut off again.
  EXPECT_EQ(nlh->nlmsg_len, upd.size());
  EXPECT_EQ(Spi(upd), 7u);
  std::vector<uint16_t> types;
  uint32_t set_mark = 0;
  const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  for (auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(xfrm_usersa_info)));
       mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a))); a = mnl_attr_next(a)) {
    types.push_back(mnl_attr_get_type(a));
    if (mnl_attr_get_type(a) == XFRMA_SET_MARK) set_mark = mnl_attr_get_u32(a);
  }
  // State wrote the old output mark between the other two attributes. It is dropped there and the
  // new one is appended, hence its place at the end.
  EXPECT_EQ(types, (std::vector<uint16_t>{XFRMA_ENCAP, XFRMA_MARK, XFRMA_SET_MARK}));
  EXPECT_EQ(set_mark, 546u);
}

// A listed policy with one template per reqid given (none: a bypass or drop policy).
RawMessage Policy(std::vector<uint32_t> reqids) {
  RawMessage buf(1024);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = XFRM_MSG_NEWPOLICY;
  auto* info = static_cast<xfrm_userpolicy_info*>(mnl_nlmsg_put_extra_header(nlh, sizeof(xfrm_userpolicy_info)));
  info->sel.family = AF_INET;
  info->dir = XFRM_POLICY_OUT;
  // Without reqids the attribute is left out altogether, which is the case PolicyHasReqid answers
  // before reading any template.
  if (!reqids.empty()) {
    std::vector<xfrm_user_tmpl> tmpls(reqids.size());
    for (size_t i = 0; i < reqids.size(); ++i) {
      tmpls[i].id.proto = IPPROTO_ESP;
      tmpls[i].family = AF_INET;
      tmpls[i].reqid = reqids[i];
    }
    // All templates share one attribute as an array, the layout PolicyHasReqid divides up.
    mnl_attr_put(nlh, XFRMA_TMPL, tmpls.size() * sizeof(xfrm_user_tmpl), tmpls.data());
  }
  buf.resize(nlh->nlmsg_len);
  return buf;
}

TEST(Reqid, FindsTheStatesAndPoliciesOfOneConnection) {
  // Larger than 2147483647, so the comparison has to hold over the full unsigned range.
  constexpr uint32_t kOwn = 2220220220;
  RawMessage own_state = WithReqid(State(1, Ports{40000, 4500}), kOwn);
  EXPECT_TRUE(StateHasReqid(own_state, kOwn));
  EXPECT_FALSE(StateHasReqid(State(2, std::nullopt), kOwn));  // reqid 0, as a hand-made state has
  EXPECT_FALSE(StateHasReqid(own_state, 1));

  struct Case {
    const char* name;
    std::vector<uint32_t> reqids;
    bool own;
  };
  // In the last case the first template has reqid 1 and the match comes at the second, so a check
  // of the first template alone would fail.
  for (const Case& c : {Case{"the connection's", {kOwn}, true}, Case{"another charon's", {1}, false},
                        Case{"no template", {}, false}, Case{"ours behind another template", {1, kOwn}, true}}) {
    EXPECT_EQ(PolicyHasReqid(Policy(c.reqids), kOwn), c.own) << c.name;
  }
}

}  // namespace
}  // namespace netctl::xfrm
