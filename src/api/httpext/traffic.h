// The masked record of each backend exchange, logged at trace level. Secrets become 16 asterisks,
// personal values keep only their first two bytes; masking works on copies, so it never touches
// the real exchange, and runs only when the record will be written. The walk over a body keeps
// its own stack, so a deeply nested answer cannot exhaust the thread's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/httpext/json_fwd.h"
#include "httputil/http.h"
#include "log/logger.h"

namespace api::httpext {

inline constexpr std::string_view kMask = "****************";

enum class RedactAction : int64_t { kNone = 0, kFull = 1, kPartial = 2 };

// The action for a JSON key, matched without regard to case; kNone for unlisted keys.
RedactAction BodySecretAction(std::string_view key);

// The value with the action applied; object members take their own key's action.
Json Redact(const Json& v, RedactAction action);

// A copy with the values of the secret headers replaced (names matched without regard to case).
httputil::Header RemoveHeaderSecrets(const httputil::Header& header);
// The URL with the token of a token revocation or of a two-factor configuration masked; the
// method is compared without regard to case.
std::string RemoveUrlSecrets(std::string_view method, std::string_view url);
// The same masking for every address inside a text (an error that quotes its request's URL).
std::string RemoveTextUrlSecrets(std::string_view method, std::string_view text);
// The body re-encoded compactly with sorted keys and masked values; a body that is not JSON is
// replaced by its size after an error line (it may be a secret cut short).
std::string RemoveBodySecrets(const logging::Logger& logger, std::string_view body);

// Logs "api call" at trace level with the masked exchange; does nothing when trace is off.
void LogTraffic(const logging::Logger& logger, const httputil::Request& req, const httputil::Response& resp);

}  // namespace api::httpext
