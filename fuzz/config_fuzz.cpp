// The daemon's configuration file, in its native syntax or its JSON form (the first byte's low
// bit picks which), read as ReadConfig reads a file's contents.
#include <cstdint>
#include <string>
#include <string_view>

#include "configs/configs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view src(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string path = (data[0] & 1) ? "/etc/skyfarrow/config.json" : "/etc/skyfarrow/config.hcl";
  base::IgnoreError(configs::ParseConfig(src, path), "a refused file is reported by the daemon's start-up");
  return 0;
}
