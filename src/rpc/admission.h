// Admission of IPC calls by login status: which method paths a caller may use while logged out.
// Heavy: reads requests as Protocol Buffers messages; only the server's .cpp files include it.
#pragma once

#include <string_view>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace rpc {

// Whether a unary call of path (the full path, "/Vpn/Connect") with request is admitted. The
// two-factor paths also admit a logged-out caller whose request carries its login's token or
// setup token. A path not in the table is never admitted.
bool AdmitUnary(std::string_view path, bool logged_in, const google::protobuf::Message& request);

// Whether a streaming call of path is admitted: only the status and event streams, always.
bool AdmitStream(std::string_view path);

}  // namespace rpc
