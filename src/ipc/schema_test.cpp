/*
 * Pins the IPC schema by comparing what protobuf's reflection reports with tables written out
 * here. Small helpers turn fields, messages and enums into one-line texts, so a changed name,
 * number, type or order shows up as a string difference. The tests go from files and services
 * through messages, enums and masking marks down to the exact bytes of a few encoded messages.
 * Lookups by name go through Pool, which has the schema registered first.
 */
#include "ipc/schema.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "ipc/authentication.pb.h"
#include "ipc/dsp.pb.h"
#include "ipc/events.pb.h"
#include "ipc/status.pb.h"

namespace ipc {
namespace {

namespace pb = google::protobuf;

// SchemaFiles is called for its side effect alone: without it, a lookup by name could miss a file
// whose generated code the linker had dropped.
const pb::DescriptorPool& Pool() {
  SchemaFiles();
  return *pb::DescriptorPool::generated_pool();
}

// Recursion goes one level at most, because a protobuf map has a scalar key and its value cannot
// be another map.
std::string TypeName(const pb::FieldDescriptor& f) {
  // Maps have to be tested first. A map field also has a message type, the generated entry type,
  // and would otherwise be described by that name. TwoFactorMethod.config comes out as
  // "map<string,string>".
  if (f.is_map()) {
    return fmt::format("map<{},{}>", TypeName(*f.message_type()->map_key()), TypeName(*f.message_type()->map_value()));
  }
  if (f.message_type() != nullptr) return f.message_type()->full_name();
  if (f.enum_type() != nullptr) return f.enum_type()->full_name();
  // Scalars have neither a message nor an enum type, so the protobuf keyword is used, such as
  // "uint32" or "bytes".
  return f.type_name();
}

// One field in a compact form: "<number> <name> <type>" and its traits.
std::string DescribeField(const pb::FieldDescriptor& f) {
  std::string s = fmt::format("{} {} {}", f.number(), f.name(), TypeName(f));
  // Reflection reports a map as repeated too; the trait is left out there because "map<...>"
  // already says it.
  if (f.is_repeated() && !f.is_map()) s += " repeated";
  // In proto3 repeated numbers and enums are packed by default, while strings and messages cannot
  // be. So "events" reads "repeated packed" and "recovery_codes" just "repeated".
  if (f.is_packed()) s += " packed";
  if (f.has_optional_keyword()) s += " optional";
  // A proto3 optional field sits in a synthetic oneof of its own. The "real" accessor returns null
  // for it, so "compliant" reads "2 compliant bool optional" with no oneof trait.
  if (const auto* oneof = f.real_containing_oneof()) s += " oneof:" + oneof->name();
  return s;
}

// Fields come in declaration order, not sorted by number. A message without fields gives an empty
// string, which is what the empty entries in the message table stand for.
std::string DescribeMessage(const pb::Descriptor& m) {
  std::vector<std::string> fields;
  for (int i = 0; i < m.field_count(); ++i) fields.push_back(DescribeField(*m.field(i)));
  return fmt::format("{}", fmt::join(fields, "; "));
}

// Keeps declaration order as well, so a value declared out of numeric order stays visible: Method
// has JUMPCLOUD=8 before TWO_FACTOR=6.
std::string DescribeEnum(const pb::EnumDescriptor& e) {
  std::vector<std::string> values;
  for (int i = 0; i < e.value_count(); ++i) {
    values.push_back(fmt::format("{}={}", e.value(i)->name(), e.value(i)->number()));
  }
  return fmt::format("{}", fmt::join(values, " "));
}

// Checks each file's name, imports, services and top-level enums, in order. Enums nested in a
// message would not appear in these lists.
TEST(Schema, FilesDeclareTheirServicesEnumsAndImportsWithoutPackage) {
  struct Case {
    std::string file;
    std::vector<std::string> services;
    std::vector<std::string> enums;
    std::vector<std::string> imports;
  };
  const std::string options = "extensions/field_options.proto";
  // Row i is compared with entry i of SchemaFiles, so a file added there needs a row at the same
  // position here.
  const std::vector<Case> cases = {
      {"extensions/field_options.proto", {}, {}, {"google/protobuf/descriptor.proto"}},
      {"2fa.proto", {"TwoFactor"}, {"TWO_FACTOR_METHOD"}, {options}},
      {"alwayson.proto", {"AlwaysOn"}, {}, {}},
      {"appversioning.proto", {"AppVersioning"}, {"AppVersionStatus"}, {}},
      {"authentication.proto", {"Authentication"}, {"Method", "Action"}, {options}},
      {"dsp.proto", {"DSP"}, {}, {}},
      {"events.proto", {"Events"}, {"EventType"}, {}},
      {"features.proto", {"Features"}, {}, {}},
      {"iproute.proto", {"IPRoute"}, {"AddrAction", "TableAction"}, {}},
      {"settings.proto", {"Settings"}, {}, {}},
      {"status.proto", {"Status"}, {"LoginStatus", "VPNStatus", "NetworkType"}, {}},
      {"user_services.proto", {"UserServices"}, {}, {}},
      {"vpn.proto", {"Vpn"}, {"GatewayType"}, {}},
  };
  const auto& files = SchemaFiles();
  // Fatal on purpose: the loop indexes files by the row number, and a shorter list would be read
  // past its end.
  ASSERT_EQ(files.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.file);
    const pb::FileDescriptor* f = files[i];
    EXPECT_EQ(f->name(), c.file);
    // Compares pointers, not contents: the listed descriptor must be the very object the generated
    // pool holds under that name.
    EXPECT_EQ(f, Pool().FindFileByName(c.file));
    // With an empty package a full name equals the bare name, which is why the tables in all these
    // tests list names without a prefix.
    EXPECT_EQ(f->package(), "");
    EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> services, enums, imports;
    for (int j = 0; j < f->service_count(); ++j) services.push_back(f->service(j)->full_name());
    for (int j = 0; j < f->enum_type_count(); ++j) enums.push_back(f->enum_type(j)->full_name());
    for (int j = 0; j < f->dependency_count(); ++j) imports.push_back(f->dependency(j)->name());
    // Vector equality covers order and count, so an extra, missing or moved service fails here
    // just as a renamed one does.
    EXPECT_EQ(services, c.services);
    EXPECT_EQ(enums, c.enums);
    EXPECT_EQ(imports, c.imports);
    // An options message with nothing set serialises to zero bytes, so a size of 0 rules out every
    // option at once without naming them.
    EXPECT_EQ(f->options().ByteSizeLong(), 0u) << "no file options";
  }
}

// Checks the whole list of RPC methods, with their request and response types and the direction of
// streaming.
TEST(Schema, MethodsHaveBarePathsAndOnlySubscribeAndListenStream) {
  struct Case {
    std::string path;
    std::string request;
    std::string response;
    bool server_streaming;
  };
  // The rows follow the file order of SchemaFiles, then the declaration order of services and
  // methods. An RPC inserted in the middle of a service needs its row at the same place, or the
  // rows after it no longer match.
  const std::vector<Case> cases = {
      {"/TwoFactor/Status", "TwoFactorStatusRequest", "TwoFactorStatusResponse", false},
      {"/TwoFactor/Challenge", "TwoFactorChallengeRequest", "TwoFactorChallengeResponse", false},
      {"/TwoFactor/EnableMethod", "TwoFactorEnableMethodRequest", "TwoFactorEnableMethodResponse", false},
      {"/TwoFactor/DisableMethod", "TwoFactorDisableMethodRequest", "TwoFactorDisableMethodResponse", false},
      {"/AlwaysOn/TmpInetAccess", "TmpInetAccessRequest", "TmpInetAccessResponse", false},
      {"/AppVersioning/Status", "AppVersioningRequest", "AppVersioningResponse", false},
      {"/Authentication/Begin", "BeginRequest", "BeginResponse", false},
      {"/Authentication/Authenticate", "AuthenticateRequest", "AuthenticateResponse", false},
      {"/Authentication/DeepLinkCallback", "DeepLinkCallbackRequest", "DeepLinkCallbackResponse", false},
      {"/Authentication/Logout", "LogoutRequest", "LogoutResponse", false},
      {"/DSP/CheckCompliance", "CheckComplianceRequest", "CheckComplianceResponse", false},
      {"/Events/Emit", "EmitRequest", "EmitResponse", false},
      {"/Events/Subscribe", "SubscribeRequest", "SubscribeResponse", true},
      {"/Features/Ask", "FeaturesRequest", "FeaturesResponse", false},
      {"/IPRoute/LinkSet", "LinkSetRequest", "LinkSetResponse", false},
      {"/IPRoute/Addr", "AddrRequest", "AddrResponse", false},
      {"/IPRoute/Table", "TableRequest", "TableResponse", false},
      {"/Settings/Get", "SettingsGetRequest", "SettingsGetResponse", false},
      {"/Settings/Set", "SettingsSetRequest", "SettingsSetResponse", false},
      {"/Status/Get", "StatusGetRequest", "StatusGetResponse", false},
      {"/Status/Listen", "StatusListenRequest", "StatusListenResponse", true},
      {"/UserServices/Get", "UserServicesGetRequest", "UserServicesGetResponse", false},
      {"/Vpn/Gateways", "VpnGatewaysRequest", "VpnGatewaysResponse", false},
      {"/Vpn/Servers", "VpnServersRequest", "VpnServersResponse", false},
      {"/Vpn/Connect", "VpnConnectRequest", "VpnConnectResponse", false},
      {"/Vpn/Disconnect", "VpnDisconnectRequest", "VpnDisconnectResponse", false},
  };
  // Every method of the schema, in file and declaration order.
  std::vector<const pb::MethodDescriptor*> methods;
  for (const auto* f : SchemaFiles()) {
    for (int i = 0; i < f->service_count(); ++i) {
      const auto* s = f->service(i);
      // Service options are checked while collecting, because only method descriptors are kept for
      // the loop below.
      EXPECT_EQ(s->options().ByteSizeLong(), 0u) << s->full_name();
      for (int j = 0; j < s->method_count(); ++j) methods.push_back(s->method(j));
    }
  }
  // Stops the test before methods[i] could run past the end, and catches an RPC that has no row.
  ASSERT_EQ(methods.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path);
    const auto* m = methods[i];
    // This is the path gRPC puts on the wire, so service "Events" and method "Emit" have to give
    // "/Events/Emit". A package would show up in it as a prefix.
    EXPECT_EQ(fmt::format("/{}/{}", m->service()->full_name(), m->name()), c.path);
    EXPECT_EQ(m->input_type()->full_name(), c.request);
    EXPECT_EQ(m->output_type()->full_name(), c.response);
    // No row has a column for this, because no method may take a stream from the client.
    EXPECT_FALSE(m->client_streaming());
    EXPECT_EQ(m->server_streaming(), c.server_streaming);
    EXPECT_EQ(m->options().ByteSizeLong(), 0u);
  }
}

// Compares every top-level message of the listed files with its field text. The options file has
// no row, as it is the marks test that checks its extensions.
TEST(Schema, MessagesHaveTheirFieldsInDeclarationOrder) {
  struct Case {
    std::string file;
    std::vector<std::pair<std::string, std::string>> messages;  // full name, fields
  };
  // Each field reads as number, name, type and then traits. "3 email_password EmailPassword
  // oneof:credentials" is field 3, of message type EmailPassword, in the oneof "credentials".
  const std::vector<Case> cases = {
      {"2fa.proto",
       {{"TwoFactorMethod", "1 id TWO_FACTOR_METHOD; 2 enabled bool; 3 config map<string,string>"},
        {"TwoFactorStatusRequest", "1 token string"},
        {"TwoFactorStatusResponse", "1 methods TwoFactorMethod repeated"},
        {"TwoFactorChallengeRequest", "1 method TWO_FACTOR_METHOD; 2 setup_token string; 3 phone_no string"},
        {"TwoFactorChallengeResponse", "1 totp_secret string; 2 organization string"},
        {"TwoFactorEnableMethodRequest",
         "1 method TWO_FACTOR_METHOD; 2 totp_secret string; 3 setup_token string; 4 code string"},
        {"TwoFactorEnableMethodResponse", "1 recovery_codes string repeated"},
        {"TwoFactorDisableMethodRequest", "1 method TWO_FACTOR_METHOD"},
        {"TwoFactorDisableMethodResponse", "1 setup_token string; 2 logged_out bool"}}},
      {"alwayson.proto", {{"TmpInetAccessRequest", ""}, {"TmpInetAccessResponse", ""}}},
      {"appversioning.proto", {{"AppVersioningRequest", ""}, {"AppVersioningResponse", "1 status AppVersionStatus"}}},
      {"authentication.proto",
       {{"Step", "1 method Method; 2 action Action"},
        {"EmailPassword", "1 email string; 2 password bytes"},
        {"BeginRequest", "1 organization string"},
        {"BeginResponse", "1 session uint32; 2 next Step repeated"},
        {"AuthenticateRequest",
         "1 session uint32; 2 step Step; 3 email_password EmailPassword oneof:credentials; "
         "4 two_factor_code string oneof:credentials"},
        {"AuthenticateResponse",
         "1 next Step repeated; 2 oauth_redirect_link string oneof:details; "
         "3 two_factor_setup_code string oneof:details; "
         "4 suggest_another_2fa_method bool oneof:details"},
        {"DeepLinkCallbackRequest", "1 exchange_token string"},
        {"DeepLinkCallbackResponse", ""},
        {"LogoutRequest", ""},
        {"LogoutResponse", ""}}},
      {"dsp.proto",
       {{"CheckComplianceRequest", ""},
        {"CheckComplianceResponse", "1 enabled bool; 2 compliant bool optional; 3 cooldown_left uint32"}}},
      {"events.proto",
       {{"EmitRequest", "1 event Event"},
        {"EmitResponse", ""},
        {"SubscribeRequest", "1 events EventType repeated packed"},
        {"SubscribeResponse", "1 event Event"},
        {"Event", "1 type EventType; 2 vpn VpnPayload oneof:payload"},
        {"VpnPayload",
         "1 protocol string; 2 gateway_id string; 3 gateway_type string; 4 manual bool; "
         "5 smart_access_enabled bool; 6 local_ip string; 7 server_ip string"}}},
      {"features.proto", {{"FeaturesRequest", ""}, {"FeaturesResponse", "1 feature string repeated"}}},
      {"iproute.proto",
       {{"LinkSetRequest", "1 device string; 2 activated bool; 3 mtu int32"},
        {"LinkSetResponse", ""},
        {"AddrRequest",
         "1 action AddrAction; 2 device string; 3 cidr string; 4 broadcast string; "
         "5 is_ipv6 bool"},
        {"AddrResponse", ""},
        {"TableRequest",
         "1 action TableAction; 2 device string; 3 dest_cidr string; 4 via_cidr string; "
         "5 metric int32; 6 is_ipv6 bool"},
        {"TableResponse", ""}}},
      {"settings.proto",
       {{"SettingsGetRequest", "1 filter Setting repeated"},
        {"SettingsGetResponse", "1 settings Setting repeated"},
        {"SettingsSetRequest",
         "1 id string; 2 basic Basic oneof:value; 3 selection Selection oneof:value; "
         "4 toggle Toggle oneof:value; 5 collection Collection oneof:value; "
         "6 combo Combo oneof:value"},
        {"SettingsSetResponse", ""},
        {"Setting",
         "1 id string; 2 name string; 3 description string; 4 mutable bool; "
         "5 reconnectable bool; 6 basic Basic oneof:value; 7 selection Selection oneof:value; "
         "8 toggle Toggle oneof:value; 9 collection Collection oneof:value; "
         "10 combo Combo oneof:value"},
        {"Basic", "1 current string"},
        {"Selection", "1 current string; 2 choices string repeated"},
        {"Toggle", "1 current bool"},
        {"Collection", "1 current string repeated"},
        {"Combo", "1 items Setting repeated"}}},
      {"status.proto",
       {{"State",
         "1 login_status LoginStatus; 2 vpn_status VPNStatus; 3 network_type NetworkType; "
         "4 smart_access_enabled bool; 5 smart_access_fqdn string; "
         "6 peer_local_address string; 7 peer_local_address6 string; 8 peer_address string; "
         "9 peer_protocol string; 10 gateway_name string; 11 wifi_ssid string; "
         "12 tmp_inet_access_left uint32; 13 always_on_enabled bool; "
         "14 always_on_enforced bool; 15 dsp_enabled bool; 16 dsp_compliant bool optional; 17 failure_reason string; "
         "18 connection_wanted bool optional"},
        {"StatusGetRequest", ""},
        {"StatusGetResponse", "1 state State"},
        {"StatusListenRequest", ""},
        {"StatusListenResponse", "1 state State"}}},
      {"user_services.proto",
       {{"UserService", "1 id string; 2 name string"},
        {"UserServicesGetRequest", ""},
        {"UserServicesGetResponse", "1 services UserService repeated; 2 account_is_active bool"}}},
      {"vpn.proto",
       {{"Gateway", "1 id string; 2 name string; 3 type GatewayType"},
        {"Server", "1 address string; 2 hostname string; 3 technology string; 4 location Location"},
        {"Location", "1 lat float; 2 lon float"},
        {"VpnGatewaysRequest", "1 org string; 2 id string"},
        {"VpnGatewaysResponse", "1 gateways Gateway repeated; 2 by_distance map<string,int32>"},
        {"VpnServersRequest", "1 gateway_id string"},
        {"VpnServersResponse", "1 servers Server repeated"},
        {"VpnConnectRequest", "1 gateway_id string; 2 allow_public_local_ip bool"},
        {"VpnConnectResponse", ""},
        {"VpnDisconnectRequest", ""},
        {"VpnDisconnectResponse", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const pb::FileDescriptor* f = Pool().FindFileByName(c.file);
    ASSERT_NE(f, nullptr);
    // Catches a message without a row and keeps message_type(i) in range. Map entry types are
    // nested in their message, so they do not count here.
    ASSERT_EQ(f->message_type_count(), static_cast<int>(c.messages.size()));
    for (size_t i = 0; i < c.messages.size(); ++i) {
      const auto& [name, fields] = c.messages[i];
      const pb::Descriptor* m = f->message_type(static_cast<int>(i));
      EXPECT_EQ(m->full_name(), name);
      // One string comparison covers the whole message, so a field that was renumbered, retyped,
      // moved or taken out of its oneof fails here.
      EXPECT_EQ(DescribeMessage(*m), fields) << name;
      EXPECT_EQ(m->options().ByteSizeLong(), 0u) << name;
    }
  }
}

// Looks each enum up by name and compares its values. A new enum without a row goes unnoticed
// here, but the file test fails on it because it lists the enums of each file.
TEST(Schema, EnumsKeepTheirDeclarationOrderAndNumbers) {
  // The numbers need not be contiguous or rising: EventType goes from 5 to 7, and Method has 8
  // before 6.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"TWO_FACTOR_METHOD", "UNKNOWN_TF_METHOD=0 TOTP=1 SMS=2"},
      {"AppVersionStatus", "SUPPORTED=0 WARNING=1 CRITICAL=2"},
      {"Method",
       "NO_METHOD=0 EMAIL_PASSWORD=1 GOOGLE=2 AZURE=3 OKTA=4 ONE_LOGIN=5 JUMPCLOUD=8 "
       "TWO_FACTOR=6 CAPTIVE_PORTAL=7"},
      {"Action",
       "NO_ACTION=0 SUBMIT_EMAIL_PASSWORD=1 INITIATE_OAUTH=2 WAIT_OAUTH=3 TRIGGER_2FA_SMS=4 "
       "SUBMIT_2FA_SMS_CODE=5 SUBMIT_2FA_TOTP_CODE=6 SUBMIT_2FA_RECOVERY_CODE=7 SETUP_2FA=8 "
       "AGREE_TO_TERMS_OF_SERVICE=9 DECLINE_TO_TERMS_OF_SERVICE=10 CAPTIVE_PORTAL_LOGIN=11"},
      {"EventType",
       "NO_EVENT=0 VPN_CONNECTING=1 VPN_CONNECTED=2 VPN_DISCONNECTING=3 VPN_DISCONNECTED=4 "
       "VPN_FAILED=5 RECONNECT_REQUESTED=7"},
      {"AddrAction", "AddAddr=0 DelAddr=1"},
      {"TableAction", "AddTable=0 DelTable=1"},
      {"LoginStatus", "NOT_LOGGED_IN=0 LOGGED_IN=1"},
      {"VPNStatus",
       "NOT_CONNECTED=0 CONNECTING=1 CONNECTED=2 DISCONNECTING=3 DISCONNECTED=4 "
       "CONNECTION_FAILED=5"},
      {"NetworkType", "UNKNOWN_NETWORK_TYPE=0 WIFI=1 MOBILE=2 SATELLITE=3 WIRED=4"},
      {"GatewayType", "UNKNOWN_GATEWAY=0 PRIVATE_GATEWAY=1 SHARED_GATEWAY=2"},
  };
  for (const auto& [name, values] : cases) {
    const pb::EnumDescriptor* e = Pool().FindEnumTypeByName(name);
    // Fatal because DescribeEnum dereferences the pointer on the next line.
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(DescribeEnum(*e), values) << name;
    EXPECT_EQ(e->options().ByteSizeLong(), 0u) << name;
  }
}

// Collects the marks of all fields in the schema and compares them with the table in both
// directions, so a lost mark fails as much as an unexpected one.
TEST(Schema, MasksExactlyTheMarkedFields) {
  // "message.field" -> the marks it must carry; every other field carries none.
  const std::map<std::string, std::string> marked = {
      {"TwoFactorChallengeRequest.phone_no", "pii"},
      {"TwoFactorChallengeResponse.totp_secret", "sensitive"},
      {"TwoFactorEnableMethodRequest.totp_secret", "sensitive"},
      {"TwoFactorEnableMethodResponse.recovery_codes", "sensitive"},
      {"DeepLinkCallbackRequest.exchange_token", "sensitive"},
      {"EmailPassword.email", "pii"},
      {"EmailPassword.password", "sensitive"},
  };
  std::map<std::string, std::string> found;
  int fields = 0;
  // A std::function rather than a plain auto lambda, because the body calls itself by name to go
  // down into nested types.
  std::function<void(const pb::Descriptor&)> walk = [&](const pb::Descriptor& m) {
    // Nested types include the generated map entries, so their key and value fields are counted
    // and checked too.
    for (int i = 0; i < m.nested_type_count(); ++i) walk(*m.nested_type(i));
    for (int i = 0; i < m.field_count(); ++i) {
      const auto& f = *m.field(i);
      ++fields;
      const FieldMarks marks = MarksOf(f);
      if (marks.sensitive || marks.pii) {
        // No table row says "both", so a field carrying the two marks at once fails the
        // comparison. The key is the full name, such as "EmailPassword.email".
        found[f.full_name()] = marks.sensitive && marks.pii ? "both" : marks.sensitive ? "sensitive" : "pii";
      }
      // Nothing but the two marks is ever set on a field.
      std::vector<const pb::FieldDescriptor*> set;
      // ListFields returns only the options that are set, extensions included, so an unmarked
      // field yields an empty list.
      f.options().GetReflection()->ListFields(f.options(), &set);
      for (const auto* option : set) {
        EXPECT_THAT(option->full_name(), ::testing::AnyOf("sensitive", "pii")) << f.full_name();
      }
      // An option whose extension is not linked in would land among the unknown fields and escape
      // ListFields, so these must be empty as well.
      EXPECT_EQ(f.options().GetReflection()->GetUnknownFields(f.options()).field_count(), 0) << f.full_name();
    }
  };
  for (const auto* f : SchemaFiles()) {
    for (int i = 0; i < f->message_type_count(); ++i) walk(*f->message_type(i));
  }
  // A floor on the number of visited fields: if the walk missed a large part of the schema, the
  // comparison below could still pass as long as the missed fields had no marks.
  EXPECT_GT(fields, 100);
  EXPECT_EQ(found, marked);

  // The options themselves: top-level bools extending the standard field options.
  const struct {
    std::string name;
    int number;
  } options[] = {{"sensitive", 2000}, {"pii", 3000}};
  for (const auto& o : options) {
    // Extensions are looked up by their own full name, not by that of the message they extend.
    // Here that is the bare name, since the options file has no package.
    const pb::FieldDescriptor* ext = Pool().FindExtensionByName(o.name);
    ASSERT_NE(ext, nullptr) << o.name;
    EXPECT_EQ(ext->number(), o.number);
    EXPECT_EQ(ext->type(), pb::FieldDescriptor::TYPE_BOOL);
    // For an extension the containing type is the message being extended, not the scope that
    // declares it.
    EXPECT_EQ(ext->containing_type()->full_name(), "google.protobuf.FieldOptions");
    EXPECT_EQ(ext->file()->name(), "extensions/field_options.proto");
  }
}

TEST(Schema, WireFormKeepsPresenceNumbersAndPacking) {
  // optional bool: absent and false differ after a round trip.
  CheckComplianceResponse absent, is_false;
  // Setting the field to its default still marks it as present, so it is written as 0x10 0x00
  // (field 2, varint 0), while "absent" serialises to nothing.
  is_false.set_compliant(false);
  CheckComplianceResponse absent_back, false_back;
  ASSERT_TRUE(absent_back.ParseFromString(absent.SerializeAsString()));
  ASSERT_TRUE(false_back.ParseFromString(is_false.SerializeAsString()));
  EXPECT_FALSE(absent_back.has_compliant());
  // Presence is what tells the two apart: compliant() alone would read false for both messages.
  EXPECT_TRUE(false_back.has_compliant());
  EXPECT_FALSE(false_back.compliant());

  State state;
  state.set_dsp_compliant(false);
  // The tag is 16 << 3 | 0 = 128, too big for one varint byte, so it takes 0x80 0x01, and the
  // value 0x00 follows. The explicit length 3 is needed because a string built from the bare
  // literal would end at the zero byte.
  EXPECT_EQ(state.SerializeAsString(), std::string("\x80\x01\x00", 3)) << "field 16, varint 0";

  // JUMPCLOUD is 8 on the wire although declared before TWO_FACTOR.
  Step step;
  step.set_method(JUMPCLOUD);
  // The first 0x08 is the tag, 1 << 3 | 0, and the second is the value 8. The action stays at 0
  // and, having no presence, is not written.
  EXPECT_EQ(step.SerializeAsString(), std::string("\x08\x08", 2));

  // Repeated enums go packed, and an unpacked encoding is read the same.
  SubscribeRequest sub;
  sub.add_events(VPN_CONNECTED);
  sub.add_events(RECONNECT_REQUESTED);
  // 0x0a is field 1 with wire type 2, then comes the length 2, then the values 2 and 7 in the
  // order they were added.
  EXPECT_EQ(sub.SerializeAsString(), std::string("\x0a\x02\x02\x07", 4));
  SubscribeRequest unpacked;
  // The unpacked form repeats the tag 0x08 before each value: 08 02, then 08 07.
  ASSERT_TRUE(unpacked.ParseFromString(std::string("\x08\x02\x08\x07", 4)));
  EXPECT_THAT(unpacked.events(), ::testing::ElementsAre(VPN_CONNECTED, RECONNECT_REQUESTED));

  // A oneof member at its default value is still written.
  AuthenticateResponse resp;
  resp.set_suggest_another_2fa_method(false);
  // The tag is 4 << 3 | 0 = 0x20, followed by 0 for false. Outside a oneof, a plain bool at false
  // would leave the output empty.
  EXPECT_EQ(resp.SerializeAsString(), std::string("\x20\x00", 2));

  // An unknown enum number survives decoding.
  State newer;
  // 0x10 is field 2 as a varint, and 9 lies beyond the highest VPNStatus value, 5. Proto3 enums
  // are open, so the number is kept instead of falling back to 0.
  ASSERT_TRUE(newer.ParseFromString(std::string("\x10\x09", 2)));
  EXPECT_EQ(static_cast<int>(newer.vpn_status()), 9);
}

}  // namespace
}  // namespace ipc
