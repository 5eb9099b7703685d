/*
 * Decides by a fixed table whether an IPC call may go on. AdmitUnary looks the path up, takes the
 * rule beside it and, for the two-factor rules, lets a non-empty token in the request stand in for
 * a login. Streams have a shorter test of their own. No state is kept, so the answer depends on
 * the arguments alone.
 */
#include "rpc/admission.h"

#include <array>
#include <utility>

#include "ipc/2fa.pb.h"

namespace rpc {
namespace {

enum class Rule { kAlways, kLoggedIn, kStatusToken, kSetupToken };

// The size has to equal the number of rows. A larger one would fill up with rows of an empty path
// and the first rule, kAlways; a smaller one does not compile.
constexpr std::array<std::pair<std::string_view, Rule>, 25> kUnaryRules = {{
    {"/Status/Get", Rule::kAlways},
    {"/Vpn/Disconnect", Rule::kAlways},
    {"/AppVersioning/Status", Rule::kAlways},
    {"/Authentication/Begin", Rule::kAlways},
    {"/Authentication/Authenticate", Rule::kAlways},
    {"/Authentication/DeepLinkCallback", Rule::kAlways},
    {"/Authentication/Logout", Rule::kAlways},
    {"/AlwaysOn/TmpInetAccess", Rule::kAlways},
    {"/Features/Ask", Rule::kAlways},
    {"/Version/Info", Rule::kAlways},
    {"/Events/Emit", Rule::kLoggedIn},
    {"/Vpn/Connect", Rule::kLoggedIn},
    {"/Vpn/Servers", Rule::kLoggedIn},
    {"/Vpn/Gateways", Rule::kLoggedIn},
    {"/Settings/Get", Rule::kLoggedIn},
    {"/Settings/Set", Rule::kLoggedIn},
    {"/IPRoute/Addr", Rule::kLoggedIn},
    {"/IPRoute/Table", Rule::kLoggedIn},
    {"/IPRoute/LinkSet", Rule::kLoggedIn},
    {"/UserServices/Get", Rule::kLoggedIn},
    {"/DSP/CheckCompliance", Rule::kLoggedIn},
    {"/TwoFactor/DisableMethod", Rule::kLoggedIn},
    {"/TwoFactor/Status", Rule::kStatusToken},
    {"/TwoFactor/Challenge", Rule::kSetupToken},
    {"/TwoFactor/EnableMethod", Rule::kSetupToken},
}};

bool HasSetupToken(const google::protobuf::Message& request) {
  // The cast gives null for another message type, so a request of an unexpected type ends at
  // false.
  if (const auto* r = dynamic_cast<const ::TwoFactorChallengeRequest*>(&request)) return !r->setup_token().empty();
  if (const auto* r = dynamic_cast<const ::TwoFactorEnableMethodRequest*>(&request)) {
    return !r->setup_token().empty();
  }
  return false;
}

bool HasStatusToken(const google::protobuf::Message& request) {
  const auto* r = dynamic_cast<const ::TwoFactorStatusRequest*>(&request);
  return r != nullptr && !r->token().empty();
}

}  // namespace

bool AdmitUnary(std::string_view path, bool logged_in, const google::protobuf::Message& request) {
  for (const auto& [p, rule] : kUnaryRules) {
    if (p != path) continue;
    switch (rule) {
      case Rule::kAlways: return true;
      case Rule::kLoggedIn: return logged_in;
      case Rule::kStatusToken: return logged_in || HasStatusToken(request);
      case Rule::kSetupToken: return logged_in || HasSetupToken(request);
    }
  }
  // Reached when no row equals the path exactly: "/Vpn/Connect/" with its extra slash is refused.
  return false;
}

bool AdmitStream(std::string_view path) { return path == "/Status/Listen" || path == "/Events/Subscribe"; }

}  // namespace rpc
