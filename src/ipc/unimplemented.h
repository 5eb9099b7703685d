// Server bases for the eleven served services. A service object derives from its base and
// overrides what it implements; any method it leaves out answers 12 UNIMPLEMENTED with
// "method <Name> not implemented", so a method added to the schema is refused cleanly until the
// daemon serves it. (The generated bases answer 12 with no text at all.)
//
// Heavy: includes every generated service header. Only the daemon's server includes it.
#pragma once

#include <string_view>

#include <grpcpp/support/status.h>

#include "ipc/2fa.grpc.pb.h"
#include "ipc/alwayson.grpc.pb.h"
#include "ipc/appversioning.grpc.pb.h"
#include "ipc/authentication.grpc.pb.h"
#include "ipc/dsp.grpc.pb.h"
#include "ipc/events.grpc.pb.h"
#include "ipc/iproute.grpc.pb.h"
#include "ipc/settings.grpc.pb.h"
#include "ipc/status.grpc.pb.h"
#include "ipc/user_services.grpc.pb.h"
#include "ipc/vpn.grpc.pb.h"

namespace ipc {

// The one place that fixes the code and wording, called by the overrides below. The text owns a
// copy of the name, so the view need only last for the call: "Gateways" gives "method Gateways not
// implemented". The service is not named, so Get reads the same from Settings, Status and
// UserServices.
grpc::Status NotImplemented(std::string_view method);

// Overrides one single-response method; #Name turns the token into the text, so the two cannot
// drift apart. Request and Response are bare names because the macro puts :: before them. With
// override, a name or type that differs from the generated signature fails to compile. The
// response is left untouched.
#define SF_IPC_UNARY(Name, Request, Response) \
  grpc::Status Name(grpc::ServerContext*, const ::Request*, ::Response*) override { return NotImplemented(#Name); }
// The server-streaming form: a writer takes the response's place. Returning without a Write ends
// the stream at once, so the client gets the status and no messages.
#define SF_IPC_STREAM(Name, Request, Response)                                                          \
  grpc::Status Name(grpc::ServerContext*, const ::Request*, grpc::ServerWriter<::Response>*) override { \
    return NotImplemented(#Name);                                                                       \
  }

// Each base needs one line per schema method. A method without a line here still compiles, but
// then falls through to the generated base and its answer without text.
class UnimplementedTwoFactorServer : public ::TwoFactor::Service {
 public:
  // A method named Status hides that name inside the class, which is one reason the macros spell
  // out grpc::Status as the return type.
  SF_IPC_UNARY(Status, TwoFactorStatusRequest, TwoFactorStatusResponse)
  SF_IPC_UNARY(Challenge, TwoFactorChallengeRequest, TwoFactorChallengeResponse)
  SF_IPC_UNARY(EnableMethod, TwoFactorEnableMethodRequest, TwoFactorEnableMethodResponse)
  SF_IPC_UNARY(DisableMethod, TwoFactorDisableMethodRequest, TwoFactorDisableMethodResponse)
};

class UnimplementedAlwaysOnServer : public ::AlwaysOn::Service {
 public:
  SF_IPC_UNARY(TmpInetAccess, TmpInetAccessRequest, TmpInetAccessResponse)
};

class UnimplementedAppVersioningServer : public ::AppVersioning::Service {
 public:
  SF_IPC_UNARY(Status, AppVersioningRequest, AppVersioningResponse)
};

class UnimplementedAuthenticationServer : public ::Authentication::Service {
 public:
  SF_IPC_UNARY(Begin, BeginRequest, BeginResponse)
  SF_IPC_UNARY(Authenticate, AuthenticateRequest, AuthenticateResponse)
  SF_IPC_UNARY(DeepLinkCallback, DeepLinkCallbackRequest, DeepLinkCallbackResponse)
  SF_IPC_UNARY(Logout, LogoutRequest, LogoutResponse)
};

class UnimplementedDSPServer : public ::DSP::Service {
 public:
  SF_IPC_UNARY(CheckCompliance, CheckComplianceRequest, CheckComplianceResponse)
};

class UnimplementedEventsServer : public ::Events::Service {
 public:
  // The macro must match the schema: Emit returns one message and Subscribe streams, and swapping
  // the two macros would leave override with nothing to match.
  SF_IPC_UNARY(Emit, EmitRequest, EmitResponse)
  SF_IPC_STREAM(Subscribe, SubscribeRequest, SubscribeResponse)
};

class UnimplementedIPRouteServer : public ::IPRoute::Service {
 public:
  SF_IPC_UNARY(LinkSet, LinkSetRequest, LinkSetResponse)
  SF_IPC_UNARY(Addr, AddrRequest, AddrResponse)
  SF_IPC_UNARY(Table, TableRequest, TableResponse)
};

class UnimplementedSettingsServer : public ::Settings::Service {
 public:
  SF_IPC_UNARY(Get, SettingsGetRequest, SettingsGetResponse)
  SF_IPC_UNARY(Set, SettingsSetRequest, SettingsSetResponse)
};

// The leading :: picks the generated service in the global namespace, not grpc::Status.
class UnimplementedStatusServer : public ::Status::Service {
 public:
  SF_IPC_UNARY(Get, StatusGetRequest, StatusGetResponse)
  SF_IPC_STREAM(Listen, StatusListenRequest, StatusListenResponse)
};

class UnimplementedUserServicesServer : public ::UserServices::Service {
 public:
  SF_IPC_UNARY(Get, UserServicesGetRequest, UserServicesGetResponse)
};

class UnimplementedVpnServer : public ::Vpn::Service {
 public:
  SF_IPC_UNARY(Gateways, VpnGatewaysRequest, VpnGatewaysResponse)
  SF_IPC_UNARY(Servers, VpnServersRequest, VpnServersResponse)
  SF_IPC_UNARY(Connect, VpnConnectRequest, VpnConnectResponse)
  SF_IPC_UNARY(Disconnect, VpnDisconnectRequest, VpnDisconnectResponse)
};

#undef SF_IPC_UNARY
#undef SF_IPC_STREAM

}  // namespace ipc
