// Masking of IPC messages for the call log. Heavy: works on Protocol Buffers messages, so only
// the server's .cpp files include it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace rpc {

// What a masked secret reads as, whatever its length.
inline constexpr std::string_view kMasked = "****************";

// A masked deep copy of message; message itself is never changed. Fields marked sensitive
// become kMasked, fields marked pii keep their first two bytes followed by "…" (just "…" up to
// four bytes), marked message fields are cleared; unmarked message fields are walked, repeated
// fields and maps are not. The daemon's unmarked secrets (two-factor codes and tokens, the
// proxy "Password" item of the settings) are masked like sensitive fields.
std::unique_ptr<google::protobuf::Message> RedactMessage(const google::protobuf::Message& message);

// The call log's `body`: the masked message in the one-line text format, between braces.
std::string Body(const google::protobuf::Message& message);

}  // namespace rpc
