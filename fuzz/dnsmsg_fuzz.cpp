// A DNS reply as the direct look-ups read it. The question is "host.test" with the reply's own
// id, so seeds answering it reach the answer section; the first byte picks A or AAAA and the
// rest is the message.
// Oracle: every address read back is of the family asked for, and a truncated reply has none.
#include <cstdint>
#include <span>

#include "dnsmsg/dnsmsg.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> m(data + 1, size - 1);
  dnsmsg::Question q{.name = "host.test", .type = (data[0] & 1) ? dnsmsg::kTypeAAAA : dnsmsg::kTypeA};
  if (m.size() >= 2) q.id = static_cast<uint16_t>(m[0] << 8 | m[1]);
  auto reply = dnsmsg::ParseReply(q, m);
  if (!reply || !*reply) return 0;
  const dnsmsg::Reply& r = **reply;
  if (r.truncated) FUZZ_CHECK(r.addrs.empty(), "a truncated reply carries no addresses");
  for (const auto& a : r.addrs) {
    FUZZ_CHECK(a.Is4() == (q.type == dnsmsg::kTypeA), "answers of the asked type only");
  }
  return 0;
}
