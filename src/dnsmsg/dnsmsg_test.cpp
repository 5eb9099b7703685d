/*
 * Checks the query bytes and the reading of replies, with no network. ReplyTo makes replies out of
 * BuildQuery's own output by patching its header and appending records, so the reply tests rest on
 * the wire form checked first. An empty outer optional means the message does not belong to the
 * question; an error inside it means a broken answer to the right question.
 */
#include "dnsmsg/dnsmsg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dnsmsg {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(BuildQuery, WireFormWithAndWithoutEDNS) {
  auto plain = BuildQuery({.name = "a.bc", .type = kTypeA, .id = 0x1234});
  ASSERT_TRUE(plain);
  // The name becomes 1 'a' 2 'b' 'c' 0: a length before each label and a zero for the root.
  EXPECT_EQ(*plain, (Bytes{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 2, 'b', 'c', 0, 0, 1, 0, 1}));
  auto edns = BuildQuery({.name = "a", .type = kTypeAAAA, .id = 1}, 1232);
  ASSERT_TRUE(edns);
  // 1232 is 0x04D0, carried in the OPT record's class field; the last count in the header rises to
  // 1 for that record.
  EXPECT_EQ(*edns, (Bytes{0, 1, 0x01, 0x00, 0,    1, 0, 0, 0, 0, 0, 1, 1, 'a', 0, 0, 28, 0, 1,  //
                          0, 0, 41,   0x04, 0xD0, 0, 0, 0, 0, 0, 0}));
  // 64 is one over the longest label; the last name has 127 + 1 + 126 = 254 characters, one over
  // the longest name.
  for (std::string bad : {std::string(), std::string("a..b"), std::string(".a"), std::string(64, 'x'),
                          std::string(127, 'a') + "." + std::string(126, 'b')}) {
    auto q = BuildQuery({.name = bad});
    ASSERT_FALSE(q) << bad;
    EXPECT_TRUE(base::Is(q.error(), ErrNoSuchHost)) << bad;
  }
}

// A reply to question q with the given flags and answer records appended as raw bytes.
Bytes ReplyTo(const Question& q, uint8_t flags2, uint8_t rcode, uint16_t answers, const Bytes& records) {
  // Without EDNS the query ends with its question, just where the answers have to start.
  Bytes m = *BuildQuery(q);
  m[2] = flags2;
  m[3] = static_cast<uint8_t>(0x80 | rcode);
  m[6] = static_cast<uint8_t>(answers >> 8);
  m[7] = static_cast<uint8_t>(answers);
  m.insert(m.end(), records.begin(), records.end());
  return m;
}

TEST(ParseReply, MatchesTheQuestionAndReadsItsAnswers) {
  const Question q{.name = "Host.Test", .type = kTypeA, .id = 7};
  // Two A answers through a compression pointer to the question, one AAAA that is skipped.
  const Bytes a1 = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
  const Bytes aaaa = {0xC0, 12,   0, 28, 0, 1, 0, 0, 0, 60, 0, 16, 0x20, 1,
                      0x0d, 0xb8, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0,  0,    1};
  const Bytes a2 = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 2};
  Bytes records = a1;
  records.insert(records.end(), aaaa.begin(), aaaa.end());
  records.insert(records.end(), a2.begin(), a2.end());

  // 0x81 is the response bit with recursion desired; 0x83 further down adds the truncation bit
  // 0x02.
  auto r = ParseReply(q, ReplyTo({.name = "host.test", .type = kTypeA, .id = 7}, 0x81, 0, 3, records));
  ASSERT_TRUE(r && *r);
  ASSERT_EQ((*r)->addrs.size(), 2u);
  EXPECT_EQ((*r)->addrs[0].String(), "192.0.2.1");
  EXPECT_EQ((*r)->addrs[1].String(), "192.0.2.2");

  auto nx = ParseReply(q, ReplyTo(q, 0x81, kRcodeNameError, 0, {}));
  ASSERT_TRUE(nx && *nx);
  EXPECT_EQ((*nx)->rcode, kRcodeNameError);

  auto tc = ParseReply(q, ReplyTo(q, 0x83, 0, 1, a1));
  ASSERT_TRUE(tc && *tc);
  EXPECT_TRUE((*tc)->truncated);
  EXPECT_TRUE((*tc)->addrs.empty());

  // The count promises two records and one is there, so reading the second starts at the message's
  // end.
  auto cut = ParseReply(q, ReplyTo(q, 0x81, 0, 2, a1));
  ASSERT_TRUE(cut);
  ASSERT_FALSE(*cut);
  EXPECT_TRUE(base::Is(cut->error(), ErrMisbehaving));
}

TEST(ParseReply, IgnoresMessagesThatAnswerAnotherQuestion) {
  const Question q{.name = "host.test", .type = kTypeA, .id = 7};
  // Each step leads back to offset 12, so ReadName gives up at its step limit.
  Bytes looped = ReplyTo(q, 0x81, 0, 0, {});
  looped[12] = 0xC0;  // the question's name points at itself
  looped[13] = 12;
  struct Case {
    const char* name;
    Bytes m;
  };
  for (const auto& c : std::vector<Case>{
           {"short", Bytes(11, 0)},
           {"other id", ReplyTo({.name = "host.test", .type = kTypeA, .id = 8}, 0x81, 0, 0, {})},
           {"a query", ReplyTo(q, 0x01, 0, 0, {})},
           {"other name", ReplyTo({.name = "other.test", .type = kTypeA, .id = 7}, 0x81, 0, 0, {})},
           {"other type", ReplyTo({.name = "host.test", .type = kTypeAAAA, .id = 7}, 0x81, 0, 0, {})},
           {"name loop", looped},
       }) {
    EXPECT_FALSE(ParseReply(q, c.m).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace dnsmsg
