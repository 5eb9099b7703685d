// Standard Base64 (RFC 4648 section 4, with padding).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace base {

std::string Base64Encode(std::span<const uint8_t> data);

}  // namespace base
