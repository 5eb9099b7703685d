// The OpenVPN management stream: the line reader over a descriptor, each line handed to the
// event or reply parser as the management client does. The first byte sets the line bound
// (small, so the over-long paths are reached), the rest is the stream.
// Oracle: a model of the line splitting. Each newline ends a line, one carriage return before
// it is dropped, a last line without a newline still counts, and a line longer than the bound
// gives one kTooLong in its place.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "fuzz/check.h"
#include "openvpnsupport/management/lines.h"
#include "openvpnsupport/management/management.h"

namespace {

using openvpnsupport::management::LineReader;

struct Item {
  LineReader::Status status;
  std::string line;
  bool operator==(const Item&) const = default;
};

std::vector<Item> Model(std::string_view in, size_t max) {
  std::vector<Item> out;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view raw = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    if (raw.size() > max) {
      out.push_back({LineReader::Status::kTooLong, ""});
    } else {
      out.push_back({LineReader::Status::kLine, std::string(raw)});
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t max = size_t{data[0]} + 1;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  base::UniqueFd fd(::memfd_create("stream", MFD_CLOEXEC));
  FUZZ_CHECK(fd.Get() >= 0, "memfd");
  FUZZ_CHECK(::write(fd.Get(), stream.data(), stream.size()) == static_cast<ssize_t>(stream.size()), "write");
  FUZZ_CHECK(::lseek(fd.Get(), 0, SEEK_SET) == 0, "seek");

  LineReader reader(fd.Get(), max);
  std::vector<Item> got;
  std::string line;
  for (;;) {
    auto status = reader.Next(&line);
    if (status == LineReader::Status::kEnd) break;
    FUZZ_CHECK(got.size() <= stream.size(), "the reader ends");
    if (status == LineReader::Status::kTooLong) {
      got.push_back({status, ""});
      continue;
    }
    got.push_back({status, line});
    if (line.empty()) continue;
    if (line[0] == '>') {
      (void)openvpnsupport::management::parseEvent(std::string_view(line).substr(1));
    } else {
      (void)openvpnsupport::management::parseResponse(line);
    }
  }
  FUZZ_CHECK(got == Model(stream, max), "the reader agrees with the line model");
  return 0;
}
