// A DNS reply as the direct look-ups read it. The question is "host.test" with the reply's own
// id, so seeds answering it reach the answer section; the first byte picks A or AAAA and the
// rest is the message.
// Oracles: every address read back is of the family asked for, and a truncated reply has none;
// and a reply taken as the answer also reads, through glibc's resolver parser (libresolv's
// ns_initparse and ns_parserr), as a response with this id to this one question, with the same
// truncation flag and response code, whose answers of the asked type and class IN are the
// addresses read back, in order. Messages that parser refuses are compared no further.
#include <arpa/nameser.h>
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "dnsmsg/dnsmsg.h"
#include "fuzz/check.h"

namespace {

constexpr uint16_t kClassIN = 1;

// The reply as glibc's parser reads it: false when it refuses the message or any record in it.
struct Parsed {
  uint16_t id = 0;
  bool response = false;
  bool truncated = false;
  uint8_t rcode = 0;
  std::vector<ns_rr> questions;
  std::vector<ns_rr> answers;
};

bool ParseWithLibresolv(std::span<const uint8_t> m, Parsed& out) {
  ns_msg msg;
  if (ns_initparse(m.data(), static_cast<int>(m.size()), &msg) != 0) return false;
  out.id = ns_msg_id(msg);
  out.response = ns_msg_getflag(msg, ns_f_qr) != 0;
  out.truncated = ns_msg_getflag(msg, ns_f_tc) != 0;
  out.rcode = static_cast<uint8_t>(ns_msg_getflag(msg, ns_f_rcode));
  for (auto [section, into] : {std::pair{ns_s_qd, &out.questions}, std::pair{ns_s_an, &out.answers}}) {
    for (int i = 0; i < ns_msg_count(msg, section); ++i) {
      ns_rr rr;
      if (ns_parserr(&msg, section, i, &rr) != 0) return false;
      into->push_back(rr);
    }
  }
  // The sections after the answers must read too: the message as a whole is what is compared.
  for (ns_sect section : {ns_s_ns, ns_s_ar}) {
    for (int i = 0; i < ns_msg_count(msg, section); ++i) {
      ns_rr rr;
      if (ns_parserr(&msg, section, i, &rr) != 0) return false;
    }
  }
  return true;
}

}  // namespace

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

  Parsed p;
  if (!ParseWithLibresolv(m, p)) return 0;
  FUZZ_CHECK(p.id == q.id && p.response, "a response with the question's id");
  FUZZ_CHECK(p.questions.size() == 1, "one question");
  // ns_parserr gives the name in presentation form: a dot inside a label reads "\.".
  FUZZ_CHECK(strcasecmp(ns_rr_name(p.questions[0]), q.name.c_str()) == 0, "the question asked, by name");
  FUZZ_CHECK(ns_rr_type(p.questions[0]) == q.type, "the question asked, by type");
  FUZZ_CHECK(p.truncated == r.truncated, "the truncation flag");
  FUZZ_CHECK(p.rcode == r.rcode, "the response code");
  std::vector<base::IPAddr> want;
  if (!p.truncated) {
    for (const ns_rr& rr : p.answers) {
      if (ns_rr_class(rr) != kClassIN || ns_rr_type(rr) != q.type) continue;
      const size_t len = ns_rr_rdlen(rr);
      if (len == (q.type == dnsmsg::kTypeA ? 4u : 16u)) want.push_back(base::IPAddr::FromSlice({ns_rr_rdata(rr), len}));
    }
  }
  FUZZ_CHECK(r.addrs == want, "the answers of the asked type and class, in order");
  return 0;
}
