#include "netctl/netlink.h"

#include <linux/netlink.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace netctl {
namespace {

// Netlink messages laid out as the kernel sends them, in a buffer of their exact size.
class Datagram {
 public:
  // A message of type with flags and payload; len overrides the header's length when not 0.
  Datagram& Add(uint16_t type, uint16_t flags, const std::vector<uint8_t>& payload, uint32_t len = 0) {
    nlmsghdr h{};
    h.nlmsg_len = len ? len : static_cast<uint32_t>(NLMSG_HDRLEN + payload.size());
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    Append(&h, sizeof h);
    Append(payload.data(), payload.size());
    while (bytes_.size() % NLMSG_ALIGNTO) bytes_.push_back(0);
    return *this;
  }
  std::span<const char> Span() const { return {bytes_.data(), bytes_.size()}; }

 private:
  void Append(const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    bytes_.insert(bytes_.end(), c, c + n);
  }
  std::vector<char> bytes_;
};

// An error answer: the error number, the refused message's header (its length as given) and,
// when set, the kernel's explanation as an extended-acknowledgement attribute.
std::vector<uint8_t> ErrorPayload(int error, uint32_t refused_len, const std::string& explanation = "") {
  nlmsgerr e{};
  e.error = error;
  e.msg.nlmsg_len = refused_len;
  e.msg.nlmsg_seq = 9;
  const size_t text = explanation.empty() ? 0 : NLA_ALIGN(NLA_HDRLEN + explanation.size() + 1);
  std::vector<uint8_t> out(sizeof e + text, 0);
  std::memcpy(out.data(), &e, sizeof e);
  if (text) {
    nlattr a{};
    a.nla_type = NLMSGERR_ATTR_MSG;
    a.nla_len = static_cast<uint16_t>(NLA_HDRLEN + explanation.size() + 1);
    std::memcpy(out.data() + sizeof e, &a, sizeof a);
    std::memcpy(out.data() + sizeof e + NLA_HDRLEN, explanation.data(), explanation.size());
  }
  return out;
}

TEST(BatchAnswers, FindsTheFirstRefusalAndStopsAtMalformedLengths) {
  const uint16_t capped = NLM_F_CAPPED | NLM_F_ACK_TLVS;
  struct Case {
    std::string name;
    Datagram d;
    int want_errno;  // 0: success
    std::string want_explanation;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", Datagram(), 0, ""});
  cases.push_back({"acknowledgements only",
                   Datagram().Add(NLMSG_ERROR, 0, ErrorPayload(0, 16)).Add(NLMSG_ERROR, 0, ErrorPayload(0, 16)), 0,
                   ""});
  cases.push_back({"refusal after an acknowledgement",
                   Datagram().Add(NLMSG_ERROR, 0, ErrorPayload(0, 16)).Add(NLMSG_ERROR, 0, ErrorPayload(-EPERM, 16)),
                   EPERM, ""});
  cases.push_back({"refusal with the kernel's explanation",
                   Datagram().Add(NLMSG_ERROR, capped, ErrorPayload(-ENOENT, 16, "no such table")), ENOENT,
                   "no such table"});
  // The refused message's length claims more than follows: the explanation is not looked for.
  cases.push_back({"explanation offset past the message",
                   Datagram().Add(NLMSG_ERROR, NLM_F_ACK_TLVS, ErrorPayload(-ENOENT, 4096, "x")), ENOENT, ""});
  cases.push_back({"refused message shorter than a header",
                   Datagram().Add(NLMSG_ERROR, NLM_F_ACK_TLVS, ErrorPayload(-ENOENT, 3, "x")), ENOENT, ""});
  cases.push_back(
      {"error number that is no errno", Datagram().Add(NLMSG_ERROR, 0, ErrorPayload(INT32_MIN, 16)), EPROTO, ""});
  cases.push_back({"positive error number", Datagram().Add(NLMSG_ERROR, 0, ErrorPayload(5, 16)), EPROTO, ""});
  // An error message too short to hold its error number is no answer, and nothing past it is read.
  cases.push_back({"error message without its error number", Datagram().Add(NLMSG_ERROR, 0, {}), 0, ""});
  // Lengths that a signed comparison takes as small, and one that rounds up to nothing: the walk
  // ends instead of running away or standing still.
  cases.push_back({"length of all ones", Datagram().Add(0xffff, 0xffff, {}, 0xffffffff), 0, ""});
  cases.push_back({"length of 2^31", Datagram().Add(NLMSG_ERROR, 0, ErrorPayload(-EPERM, 16), 0x80000000), 0, ""});
  cases.push_back({"length below a header", Datagram().Add(NLMSG_ERROR, 0, ErrorPayload(-EPERM, 16), 8), 0, ""});
  for (const auto& c : cases) {
    auto r = BatchAnswers(c.d.Span());
    if (c.want_errno == 0) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(base::ErrnoOf(r.error()), c.want_errno) << c.name;
    const auto* node = base::As<KernelErrorNode>(r.error());
    ASSERT_NE(node, nullptr) << c.name;
    EXPECT_EQ(node->explanation(), c.want_explanation) << c.name;
    EXPECT_EQ(node->seq(), 9u) << c.name;
  }
}

}  // namespace
}  // namespace netctl
