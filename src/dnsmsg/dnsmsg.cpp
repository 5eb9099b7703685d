/*
 * Writes a DNS question in wire form and reads the reply to it back. BuildQuery lays out header,
 * labels and the optional OPT record in order; ParseReply first checks header and question against
 * the same Question, then walks the answer records. In that walk one cursor, pos, is moved past
 * names by ReadName and past fixed fields and data by ParseReply, with the message's end checked
 * before the bytes are read. No state is kept between calls.
 */
#include "dnsmsg/dnsmsg.h"

#include <cctype>
#include <string_view>

#include "base/bytes.h"

namespace dnsmsg {
namespace {

constexpr uint16_t kTypeOPT = 41;
constexpr uint16_t kClassIN = 1;
// Compression pointers may chain; a name of more steps than this is taken as a loop.
constexpr int kMaxNameSteps = 128;

// Reads a possibly compressed name at pos; false when it is malformed.
bool ReadName(std::span<const uint8_t> m, size_t& pos, std::string& out) {
  out.clear();
  size_t at = pos;
  bool jumped = false;
  // Two cursors: at follows the pointers, while pos, where the caller reads on, is settled at the
  // first one. A pointer C0 0C at offset 40 leaves pos at 42 while at goes on from 12.
  for (int steps = 0; steps < kMaxNameSteps; ++steps) {
    if (at >= m.size()) return false;
    uint8_t l = m[at];
    if (l == 0) {
      if (!jumped) pos = at + 1;
      return true;
    }
    if ((l & 0xC0) == 0xC0) {
      if (at + 1 >= m.size()) return false;
      if (!jumped) pos = at + 2;
      jumped = true;
      at = static_cast<size_t>((l & 0x3F) << 8 | m[at + 1]);
      continue;
    }
    // With pointers handled above, a set top bit marks neither a label nor a pointer, so l is at
    // most 63 past this check.
    if ((l & 0xC0) != 0 || at + 1 + l > m.size()) return false;
    if (!out.empty()) out.push_back('.');
    out.append(reinterpret_cast<const char*>(m.data() + at + 1), l);
    at += 1 + l;
  }
  return false;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

base::Result<std::vector<uint8_t>> BuildQuery(const Question& q, uint16_t edns_payload) {
  std::string_view name = q.name;
  if (name.empty() || name.size() > 253) return base::Fail(ErrNoSuchHost);
  std::vector<uint8_t> m;
  base::AppendBE16(m, q.id);
  base::AppendBE16(m, 0x0100);  // a standard query asking for recursion
  base::AppendBE16(m, 1);       // one question
  base::AppendBE16(m, 0);
  base::AppendBE16(m, 0);
  base::AppendBE16(m, edns_payload != 0 ? 1 : 0);  // the EDNS0 record, when asked for
  size_t start = 0;
  // The <= gives a trailing dot one more pass: for "a." start becomes 2, the size, so len is 0 and
  // the name is refused.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) return base::Fail(ErrNoSuchHost);
    m.push_back(static_cast<uint8_t>(len));
    m.insert(m.end(), name.begin() + static_cast<ptrdiff_t>(start), name.begin() + static_cast<ptrdiff_t>(dot));
    start = dot + 1;
  }
  m.push_back(0);
  base::AppendBE16(m, q.type);
  base::AppendBE16(m, kClassIN);
  if (edns_payload != 0) {
    // OPT: root name, type, the UDP payload we accept, no extended flags, no options.
    m.push_back(0);
    base::AppendBE16(m, kTypeOPT);
    base::AppendBE16(m, edns_payload);
    base::AppendBE16(m, 0);
    base::AppendBE16(m, 0);
    base::AppendBE16(m, 0);
  }
  return m;
}

std::optional<base::Result<Reply>> ParseReply(const Question& q, std::span<const uint8_t> m) {
  if (m.size() < 12 || base::LoadBE16(m.data()) != q.id || (m[2] & 0x80) == 0) return std::nullopt;
  Reply r;
  r.truncated = (m[2] & 0x02) != 0;
  r.rcode = m[3] & 0x0F;
  uint16_t qd = base::LoadBE16(m.data() + 4), an = base::LoadBE16(m.data() + 6);
  size_t pos = 12;
  std::string name;
  if (qd != 1 || !ReadName(m, pos, name) || pos + 4 > m.size()) return std::nullopt;
  if (!SameName(name, q.name) || base::LoadBE16(m.data() + pos) != q.type) return std::nullopt;
  pos += 4;
  // Records may be cut off in a truncated message, so they are not read and their absence is no
  // error.
  if (r.truncated) return base::Result<Reply>(std::move(r));
  for (int i = 0; i < an; ++i) {
    if (!ReadName(m, pos, name) || pos + 10 > m.size()) return base::Result<Reply>(base::Fail(ErrMisbehaving));
    const uint8_t* rr = m.data() + pos;
    uint16_t type = base::LoadBE16(rr), cls = base::LoadBE16(rr + 2), len = base::LoadBE16(rr + 8);
    pos += 10;
    if (pos + len > m.size()) return base::Result<Reply>(base::Fail(ErrMisbehaving));
    // Other records, a CNAME among them, are stepped over. The owner name is not compared, so an
    // address listed under an alias's target counts too.
    if (cls == kClassIN && type == q.type) {
      if (type == kTypeA && len == 4) r.addrs.push_back(base::IPAddr::FromSlice({m.data() + pos, 4}));
      if (type == kTypeAAAA && len == 16) r.addrs.push_back(base::IPAddr::FromSlice({m.data() + pos, 16}));
    }
    pos += len;
  }
  return base::Result<Reply>(std::move(r));
}

}  // namespace dnsmsg
