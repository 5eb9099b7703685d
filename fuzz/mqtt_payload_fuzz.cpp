// A notification payload from the broker, decoded as the notification service decodes it
// before acting on it.
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "mqtt/mqtt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto n = mqtt::DecodeNotification(payload);
  if (n)
    FUZZ_CHECK(n->type.size() + n->message_id.size() + n->target_uid.size() <= size, "fields come from the payload");
  return 0;
}
