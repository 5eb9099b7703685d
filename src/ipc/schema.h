// The IPC schema as the program sees it at run time: its files and the masking marks on fields.
// The message and service types themselves come from the generated headers
// ("ipc/vpn.pb.h", "ipc/vpn.grpc.pb.h", ...), whose names are top-level; include those only in
// .cpp files, they are heavy.
#pragma once

#include <vector>

namespace google::protobuf {
class FieldDescriptor;
class FileDescriptor;
}  // namespace google::protobuf

namespace ipc {

// The thirteen schema files, the options file first, as registered in the process-wide pool of
// generated types. Calling it guarantees the registration has happened.
const std::vector<const google::protobuf::FileDescriptor*>& SchemaFiles();

// The two masking marks a field may carry; a field without a mark reads false.
struct FieldMarks {
  bool sensitive = false;
  bool pii = false;
};
FieldMarks MarksOf(const google::protobuf::FieldDescriptor& field);

}  // namespace ipc
