/*
 * Builds the refusal status; the view is copied into a std::string so it can be concatenated.
 */
#include "ipc/unimplemented.h"

#include <string>

namespace ipc {

grpc::Status NotImplemented(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method " + std::string(method) + " not implemented");
}

}  // namespace ipc
