// charon's VICI packets as the session's reader takes them: a packet body, then its message.
// Oracle: whatever decodes encodes again, and that encoding decodes to the same message and
// encodes to the same bytes (repeated keys collapse on the first decode, so the input itself
// need not come back).
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "vpndri/ikev2/vici/vici.h"

using namespace vpndri::ikev2::vici;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto packet = DecodePacket(body);
  if (!packet) return 0;
  auto wire = EncodePacket(*packet);
  if (wire) FUZZ_CHECK(std::string_view(*wire).substr(4) == body, "packet round trip");

  auto msg = Decode(packet->payload);
  if (!msg) return 0;
  auto enc = Encode(*msg);
  FUZZ_CHECK(enc.has_value(), "a decoded message encodes");
  auto again = Decode(*enc);
  FUZZ_CHECK(again.has_value(), "an encoded message decodes");
  FUZZ_CHECK(again->DebugText() == msg->DebugText(), "message round trip");
  auto enc2 = Encode(*again);
  FUZZ_CHECK(enc2.has_value() && *enc2 == *enc, "encoding is stable");
  msg->Wipe();
  return 0;
}
