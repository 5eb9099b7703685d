/*
 * Lists the schema's file descriptors from the generated protobuf types and reads the masking
 * marks from a field's options.
 */
#include "ipc/schema.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "ipc/2fa.pb.h"
#include "ipc/alwayson.pb.h"
#include "ipc/appversioning.pb.h"
#include "ipc/authentication.pb.h"
#include "ipc/dsp.pb.h"
#include "ipc/events.pb.h"
#include "ipc/extensions/field_options.pb.h"
#include "ipc/features.pb.h"
#include "ipc/iproute.pb.h"
#include "ipc/settings.pb.h"
#include "ipc/status.pb.h"
#include "ipc/user_services.pb.h"
#include "ipc/vpn.pb.h"

namespace ipc {

// The list is built on the first call, thread-safely, and the same vector is returned afterwards.
// Its order is part of the contract, since callers may pair entries by index.
const std::vector<const google::protobuf::FileDescriptor*>& SchemaFiles() {
  // Touching one generated type of each file makes the linker keep the file and makes its
  // descriptor (with its imports) registered before we read it.
  static const std::vector<const google::protobuf::FileDescriptor*> files = [] {
    // The options file is reached as the first import of the two-factor file, so that import has
    // to stay first there.
    const auto* options = TwoFactorMethod::descriptor()->file()->dependency(0);
    return std::vector<const google::protobuf::FileDescriptor*>{
        options,
        TwoFactorMethod::descriptor()->file(),
        TmpInetAccessRequest::descriptor()->file(),
        AppVersioningRequest::descriptor()->file(),
        Step::descriptor()->file(),
        CheckComplianceRequest::descriptor()->file(),
        Event::descriptor()->file(),
        FeaturesRequest::descriptor()->file(),
        LinkSetRequest::descriptor()->file(),
        Setting::descriptor()->file(),
        State::descriptor()->file(),
        UserService::descriptor()->file(),
        Gateway::descriptor()->file(),
    };
  }();
  return files;
}

FieldMarks MarksOf(const google::protobuf::FieldDescriptor& field) {
  // GetExtension gives the extension's default, false, when the field does not set it, so no
  // presence check is needed.
  const auto& options = field.options();
  return FieldMarks{
      .sensitive = options.GetExtension(::sensitive),
      .pii = options.GetExtension(::pii),
  };
}

}  // namespace ipc
