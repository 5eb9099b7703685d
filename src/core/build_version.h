// This build's version, the one every program shows and sends (User-Agent, analytics, the
// version commands): the CMake project's version, set in one place.
#pragma once

#include <string_view>

namespace core {

// "3.0.0"; parses with ParseVersion.
std::string_view BuildVersion();

}  // namespace core
