// The WireGuard driver's reader of the engine's reply to a set transaction, fed in reads whose
// sizes the first byte chooses, so that lines straddle reads.
// Oracle: a model of the line splitting. The reply succeeds exactly when, before the first
// empty line, there is at least one line, and every line is "errno=" and a decimal zero no
// longer than the line bound.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz/check.h"
#include "vpndri/tarnwisp/tarnwisplib/uapi_client.h"

namespace {

using vpndri::tarnwisp::tarnwisplib::Conn;

constexpr size_t kMaxLine = 64 * 1024;

class Chunks final : public Conn {
 public:
  Chunks(std::string_view data, size_t step) : data_(data), step_(step) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), data_.size(), step_});
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }
  base::Result<void> Write(std::string_view) override { return {}; }

 private:
  std::string_view data_;
  size_t step_;
};

bool ModelAccepts(std::string_view in) {
  bool first = true;
  for (;;) {
    size_t nl = in.find('\n');
    if (nl == std::string_view::npos) return false;  // cut before the empty line
    std::string_view line = in.substr(0, nl);
    in.remove_prefix(nl + 1);
    if (line.size() > kMaxLine) return false;
    if (line.empty()) return !first;
    first = false;
    if (!line.starts_with("errno=")) return false;
    std::string_view v = line.substr(6);
    int64_t code = 1;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), code);
    if (v.empty() || ec != std::errc() || ptr != v.data() + v.size() || code != 0) return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  Chunks conn(reply, size_t{data[0]} + 1);
  auto r = vpndri::tarnwisp::tarnwisplib::RecvSocketErrno(conn);
  FUZZ_CHECK(r.has_value() == ModelAccepts(reply), "reply reader agrees with the line model");
  return 0;
}
