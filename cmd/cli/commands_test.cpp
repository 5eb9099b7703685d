// Each command against the stub daemon: exact standard output, standard error and exit status
// of its main and error paths. Commands run with --silent, so the spinner writes nothing; the
// spinner itself is pinned in spinner_test and under tmux.
#include <gtest/gtest.h>

#include "cmd/cli/harness.h"
#include "ipc/alwayson.pb.h"
#include "ipc/appversioning.pb.h"
#include "ipc/authentication.pb.h"
#include "ipc/dsp.pb.h"
#include "ipc/status.pb.h"
#include "ipc/vpn.pb.h"

namespace cmd::cli::testing {
namespace {

using ::testing::stubdaemon::Reply;

// Drives the command tree in-process and checks its whole result, one table row or one scope at a
// time. A row scripts the daemon's replies, runs one command line with its input and compares an
// Outcome; RunCases does this for the tables, and WithState builds status replies for them. Tests
// that must see the request sent, the waits made or a series of replies work on a Harness
// directly. Replies have to be scripted before Run, because the command has finished by the time
// Run returns.
StatusGetResponse WithState(const std::function<void(State&)>& fill) {
  StatusGetResponse r;
  fill(*r.mutable_state());
  return r;
}

// One row of a table. An empty script goes with a command line that is expected to fail before it
// needs a reply. Each row has to state want in full, since a default Outcome has status -1.
struct Case {
  std::string name;
  std::vector<std::pair<std::string, Reply>> script;
  std::vector<std::string> args;
  std::string input;
  Outcome want;
};

// Builds a new Harness for each row, so scripts and recorded calls of one row can't reach the
// next. EXPECT_EQ lets the remaining rows run after a mismatch, and the name tells which one
// failed.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Harness h;
    for (const auto& [method, reply] : c.script) h.daemon->Script(method, reply);
    EXPECT_EQ(h.Run(c.args, c.input), c.want) << c.name;
  }
}

// What the user reads in place of the daemon's text when it answers with status 16. It has no line
// end, so rows can put a command's own prefix before it. ClickCommand is the exception and expects
// the raw error.
const std::string kLoggedOut = "You’re logged out. Log in and try again.";

// An empty reply still gives the three basic lines, and 3725 seconds of temporary access add
// 01:02:05, that is 3600 + 120 + 5. Status 16 becomes an error with exit status 1, while status 1,
// a cancelled call, prints nothing and exits with 0.
TEST(StatusCommand, PrintsStateAndTranslatesFailures) {
  RunCases({
      {"logged out",
       {{"/Status/Get", Reply::Ok(StatusGetResponse())}},
       {"status", "--silent"},
       "",
       {0, "Login: Not logged in\nVPN: Not Connected\nCurrent network: unknown\n", ""}},
      // The output is no terminal here: without --silent it is the result alone, no spinner.
      {"logged out, not silent, into a file",
       {{"/Status/Get", Reply::Ok(StatusGetResponse())}},
       {"status"},
       "",
       {0, "Login: Not logged in\nVPN: Not Connected\nCurrent network: unknown\n", ""}},
      {"logged out with temporary access",
       {{"/Status/Get", Reply::Ok(WithState([](State& s) { s.set_tmp_inet_access_left(3725); }))}},
       {"s", "--silent"},
       "",
       {0,
        "Login: Not logged in\nVPN: Not Connected\nCurrent network: unknown\n\nTemporary internet access "
        "active.\n\nInternet connection left: 01:02:05\n",
        ""}},
      {"connected with smart access host name",
       {{"/Status/Get", Reply::Ok(WithState([](State& s) {
           s.set_login_status(LOGGED_IN);
           s.set_vpn_status(CONNECTED);
           s.set_network_type(WIFI);
           s.set_wifi_ssid("Office");
           s.set_peer_address("203.0.113.7");
           s.set_peer_protocol("openvpn_udp");
           s.set_gateway_name("Frankfurt");
           s.set_smart_access_enabled(true);
           // With a host name set, the output names corp.example and leaves out the local address
           // set below. The next row has no host name and gets the local addresses instead.
           s.set_smart_access_fqdn("corp.example");
           s.set_peer_local_address("10.1.0.2");
           s.set_dsp_enabled(true);
           s.set_dsp_compliant(true);
         }))}},
       {"status", "--silent"},
       "",
       {0,
        "Login: Logged in\nVPN: Connected\nCurrent network: Office\nGateway: Frankfurt\nSmart remote access: "
        "corp.example\nServer address: 203.0.113.7\nProtocol: OpenVPN UDP\nDevice Security Posture: allowed\n",
        ""}},
      {"connected with local addresses",
       {{"/Status/Get", Reply::Ok(WithState([](State& s) {
           s.set_login_status(LOGGED_IN);
           s.set_vpn_status(CONNECTING);
           s.set_network_type(WIRED);
           s.set_peer_address("203.0.113.7");
           s.set_peer_protocol("tarnwisp");
           s.set_gateway_name("HQ");
           s.set_smart_access_enabled(true);
           s.set_peer_local_address("10.1.0.2");
           s.set_peer_local_address6("fd00::2");
         }))}},
       {"status", "--silent"},
       "",
       {0,
        "Login: Logged in\nVPN: Connecting\nCurrent network: wired connection\nGateway: HQ\nLocal IPv4 address: "
        "10.1.0.2\nLocal IPv6 address: fd00::2\nServer address: 203.0.113.7\nProtocol: TarnWisp\n",
        ""}},
      {"logged in, not connected, posture blocked",
       {{"/Status/Get", Reply::Ok(WithState([](State& s) {
           s.set_login_status(LOGGED_IN);
           // A number cast into the enum instead of a named status; it has to read Not Connected,
           // the same as an empty state.
           s.set_vpn_status(static_cast<VPNStatus>(9));
           s.set_network_type(MOBILE);
           s.set_peer_protocol("ikev2_ipsec");
           // Compliance is left unset here and blocked is expected: posture that is enabled needs
           // an explicit yes to read allowed.
           s.set_dsp_enabled(true);
         }))}},
       {"status", "--silent"},
       "",
       {0,
        "Login: Logged in\nVPN: Not Connected\nCurrent network: mobile connection\nDevice Security Posture: blocked\n",
        ""}},
      {"refused as logged out",
       {{"/Status/Get", Reply::Status(16, "invalid session")}},
       {"status", "--silent"},
       "",
       {1, "", "Could not receive status: " + kLoggedOut + "\n"}},
      {"cancelled call ends quietly",
       {{"/Status/Get", Reply::Status(1, "gone")}},
       {"status", "--silent"},
       "",
       {0, "", ""}},
  });
}

// Connecting is a request to /Vpn/Connect followed by polls of /Status/Get, and the rows stop it
// at different stages: before the request, at its answer and at a poll. Exit status 1 means
// failure, 2 a connection called off.
TEST(ConnectCommand, AsksPollsAndExplainsFailures) {
  auto state = [](VPNStatus v, std::string protocol) {
    return Reply::Ok(WithState([&](State& s) {
      s.set_vpn_status(v);
      s.set_peer_protocol(protocol);
    }));
  };
  auto given_up = [](VPNStatus v, std::string protocol) {
    return Reply::Ok(WithState([&](State& s) {
      s.set_vpn_status(v);
      s.set_peer_protocol(protocol);
      // An explicit false is what ends the polling. The same DISCONNECTED or NOT_CONNECTED with
      // the field unset or true is polled again, as the next test checks.
      s.set_connection_wanted(false);
    }));
  };
  // Both refusals by /Vpn/Connect carry status 9, so the message has to tell them apart: "account
  // is inactive" is replaced by advice, "no gateway" is passed on after a prefix. When a poll
  // reports failure, openvpn_udp is named in the text, and an empty protocol leaves the plain
  // "Failed to connect".
  RunCases({
      {"no gateway id",
       {},
       {"connect", "--silent"},
       "",
       {1, "", "You must specify a single gateway ID to connect to\n"}},
      {"account inactive",
       {{"/Vpn/Connect", Reply::Status(9, "account is inactive")}},
       {"c", "gw1", "--silent"},
       "",
       {1, "", "Your account is inactive. To enable connection, contact your administrator.\n"}},
      {"other connect failure",
       {{"/Vpn/Connect", Reply::Status(9, "no gateway")}},
       {"c", "gw1", "--silent"},
       "",
       {1, "", "Failed to connect: no gateway\n"}},
      {"failed over OpenVPN",
       {{"/Vpn/Connect", Reply::Ok(VpnConnectResponse())}, {"/Status/Get", state(CONNECTION_FAILED, "openvpn_udp")}},
       {"connect", "gw1", "--silent"},
       "",
       {1, "", "Unable to connect to OpenVPN. Check your permissions and try again.\n"}},
      {"failed for a reason the user must hear",
       {{"/Vpn/Connect", Reply::Ok(VpnConnectResponse())}, {"/Status/Get", Reply::Ok(WithState([](State& s) {
                                                              s.set_vpn_status(CONNECTION_FAILED);
                                                              s.set_peer_protocol("tarnwisp");
                                                              // The reason is what the user reads, although a
                                                              // protocol is set too, and the command closes it
                                                              // with a full stop.
                                                              s.set_failure_reason(
                                                                  "could not find a suitable interface name");
                                                            }))}},
       {"connect", "gw1", "--silent"},
       "",
       {1, "", "Unable to connect: could not find a suitable interface name.\n"}},
      {"failed without protocol",
       {{"/Vpn/Connect", Reply::Ok(VpnConnectResponse())}, {"/Status/Get", state(CONNECTION_FAILED, "")}},
       {"connect", "gw1", "--silent"},
       "",
       {1, "", "Failed to connect\n"}},
      {"called off by a disconnect",
       {{"/Vpn/Connect", Reply::Ok(VpnConnectResponse())}, {"/Status/Get", given_up(DISCONNECTED, "ikev2_ipsec")}},
       {"connect", "gw1", "--silent"},
       "",
       {2, "", "The connection was cancelled.\n"}},
      {"called off before it began",
       {{"/Vpn/Connect", Reply::Ok(VpnConnectResponse())}, {"/Status/Get", given_up(NOT_CONNECTED, "")}},
       {"connect", "gw1", "--silent"},
       "",
       {2, "", "The connection was cancelled.\n"}},
      {"poll refused",
       {{"/Vpn/Connect", Reply::Ok(VpnConnectResponse())}, {"/Status/Get", Reply::Status(16, "invalid session")}},
       {"connect", "gw1", "--silent"},
       "",
       {1, "", "Failed to check login status: " + kLoggedOut + "\n"}},
  });
}

TEST(ConnectCommand, PollsOnceASecondUntilConnected) {
  // Not yet connecting, or between two tries: a daemon that says it still wants the connection,
  // and one that does not report what it wants, are both polled on.
  for (bool reports_wanted : {true, false}) {
    Harness h;
    h.daemon->Script("/Vpn/Connect", Reply::Ok(VpnConnectResponse()));
    std::vector<Reply> polls;
    // One status per poll. CONNECTED has to come last, since it ends the loop; the two before it
    // look like a finished connection but must not stop it.
    for (auto v : {CONNECTING, NOT_CONNECTED, DISCONNECTED, CONNECTED}) {
      StatusGetResponse r;
      r.mutable_state()->set_vpn_status(v);
      // Otherwise the field stays unset. Setting it to false would mean the connection was called
      // off, and the command would exit with 2.
      if (reports_wanted) r.mutable_state()->set_connection_wanted(true);
      polls.push_back(Reply::Ok(r));
    }
    h.daemon->Script("/Status/Get", polls);
    EXPECT_EQ(h.Run({"connect", "gw1", "--silent"}), (Outcome{0, "Connected\n", ""})) << reports_wanted;
    // The fake clock returns from a sleep at once and keeps its length, so no real seconds pass.
    // Four waits belong to four polls; pauses between the polls alone would make three.
    EXPECT_EQ(h.clock.Waits(), std::vector<base::Duration>(4, std::chrono::seconds(1))) << reports_wanted;
    auto req = h.daemon->CallsTo("/Vpn/Connect").at(0).As<VpnConnectRequest>();
    EXPECT_EQ(req.gateway_id(), "gw1");
    EXPECT_FALSE(req.allow_public_local_ip());
  }
}

// Three outcomes of the check of the local network, each in a scope of its own with a fresh
// daemon: consent refused, consent given at the second try, and the check itself failing. A
// refusal or a failed check must leave the daemon without any call.
TEST(ConnectCommand, PublicLocalNetworkNeedsConsent) {
  // Ends in a space without a line end. Input from a memory file isn't echoed, so whatever is
  // printed next follows on the same line.
  const std::string question =
      "Your local network seems to use a Public Local IP and connections might bypass the VPN. Do you want to "
      "continue? [yes|no]: ";
  {
    Harness h;
    h.net->is_private = false;
    EXPECT_EQ(h.Run({"connect", "gw1", "--silent"}, "no\n"), (Outcome{1, question, "expected private local ip\n"}));
    EXPECT_TRUE(h.daemon->Calls().empty());
  }
  {
    Harness h;
    h.net->is_private = false;
    h.daemon->Script("/Vpn/Connect", Reply::Ok(VpnConnectResponse()));
    StatusGetResponse connected;
    connected.mutable_state()->set_vpn_status(CONNECTED);
    h.daemon->Script("/Status/Get", Reply::Ok(connected));
    // "maybe" is neither yes nor no and brings the question back, so it is expected twice; a
    // capital Y on its own counts as yes.
    EXPECT_EQ(h.Run({"connect", "gw1", "--silent"}, "maybe\nY\n"),
              (Outcome{0, question + question + "Connected\n", ""}));
    EXPECT_TRUE(h.daemon->CallsTo("/Vpn/Connect").at(0).As<VpnConnectRequest>().allow_public_local_ip());
  }
  {
    Harness h;
    // FakeNet returns the error before it looks at is_private. The command must give up with that
    // text rather than ask or assume a private network.
    h.net->err = base::NewError("no active link");
    EXPECT_EQ(h.Run({"connect", "gw1", "--silent"}), (Outcome{1, "", "no active link\n"}));
    EXPECT_TRUE(h.daemon->Calls().empty());
  }
}

TEST(DisconnectCommand, ReportsOutcome) {
  RunCases({
      {"ok",
       {{"/Vpn/Disconnect", Reply::Ok(VpnDisconnectResponse())}},
       {"d", "--silent"},
       "",
       {0, "Disconnected\n", ""}},
      {"logged out",
       {{"/Vpn/Disconnect", Reply::Status(16, "invalid session")}},
       {"disconnect", "--silent"},
       "",
       {1, "", "Failed to disconnect successfully: " + kLoggedOut + "\n"}},
  });
}

// A list with only unknown types prints nothing and succeeds, whereas an empty list is an error. A
// refusal without text falls back to the name of its status code, Unavailable for 14.
TEST(GatewaysCommand, OrdersAndLaysOutLists) {
  auto reply = [](std::vector<std::tuple<std::string, std::string, GatewayType>> gws,
                  std::map<std::string, int32_t> distances) {
    VpnGatewaysResponse r;
    for (auto& [id, name, type] : gws) {
      auto* g = r.add_gateways();
      g->set_id(id);
      g->set_name(name);
      g->set_type(type);
    }
    for (auto& [id, d] : distances) (*r.mutable_by_distance())[id] = d;
    return Reply::Ok(r);
  };
  // The widths are part of the expectation. "Name/Country" has 12 characters, more than the names
  // in the tables, so names are right-aligned to 12: Alpha gets 7 spaces before it, Aardvark 4.
  const std::string header = "Name/Country │ ID │\n─────────────┼────│\n";
  // In the first row Alpha and Beta tie at distance 5 and are ordered by name, and Aardvark comes
  // last because it has no distance. Without distances Beta stays ahead of Alpha, as the daemon
  // sent them. Private gateways are listed before shared ones even when they arrive later.
  RunCases({
      {"by distance then name",
       {{"/Vpn/Gateways",
         reply({{"b", "Beta", PRIVATE_GATEWAY}, {"a", "Alpha", PRIVATE_GATEWAY}, {"c", "Aardvark", PRIVATE_GATEWAY}},
               {{"a", 5}, {"b", 5}})}},
       {"gateways", "--silent"},
       "",
       {0, "Private gateways:\n" + header + "       Alpha │  a │\n        Beta │  b │\n    Aardvark │  c │\n\n", ""}},
      {"daemon order without distances",
       {{"/Vpn/Gateways",
         reply({{"b", "Beta", SHARED_GATEWAY}, {"a", "Alpha", SHARED_GATEWAY}, {"p", "HQ", PRIVATE_GATEWAY}}, {})}},
       {"gateways", "--silent"},
       "",
       {0,
        "Private gateways:\n" + header + "          HQ │  p │\n\nShared gateways:\n" + header +
            "        Beta │  b │\n       Alpha │  a │\n\n",
        ""}},
      {"only unknown types",
       {{"/Vpn/Gateways", reply({{"x", "X", UNKNOWN_GATEWAY}}, {})}},
       {"gateways", "--silent"},
       "",
       {0, "", ""}},
      {"none",
       {{"/Vpn/Gateways", reply({}, {})}},
       {"gateways", "--silent"},
       "",
       {1, "", "Your organization doesn't have any gateways\n"}},
      {"custom format",
       {{"/Vpn/Gateways", reply({{"b", "Beta", SHARED_GATEWAY}, {"p", "HQ", PRIVATE_GATEWAY}}, {})}},
       {"gateways", "--silent", "-f", "{{range .Private}}{{.Id}}={{.Name}} {{end}}{{range .Shared}}{{.Type}}{{end}}"},
       "",
       {0, "p=HQ SHARED_GATEWAY", ""}},
      {"bad format fails before the daemon",
       {},
       {"gateways", "--format", "{{range .Private}}"},
       "",
       {1, "", "template: gateways:1: unexpected EOF in range\n"}},
      {"failure",
       {{"/Vpn/Gateways", Reply::Status(14, "")}},
       {"gateways", "--silent"},
       "",
       {1, "", "Could not receive gateways list: Unavailable\n"}},
  });
}

// SKYFARROW matches in capitals but AUTH doesn't, so the scheme ignores case and the host doesn't.
// One bad escape, %zz, in another parameter is enough to lose the token. The daemon's refusal is
// shown with its code and text, not as the usual login advice.
TEST(ClickCommand, HandsTheTokenOver) {
  RunCases({
      {"token",
       {{"/Authentication/DeepLinkCallback", Reply::Ok(DeepLinkCallbackResponse())}},
       {"click", "SKYFARROW://auth?exchange_token=a%2Bb+c&x=1"},
       "",
       {0, "", ""}},
      {"wrong host", {}, {"click", "skyfarrow://AUTH?exchange_token=t"}, "", {1, "", "unexpected link\n"}},
      {"wrong scheme", {}, {"click", "https://auth?exchange_token=t"}, "", {1, "", "unexpected scheme\n"}},
      {"no token", {}, {"click", "skyfarrow://auth?other=1"}, "", {1, "", "empty exchange token\n"}},
      {"malformed query",
       {},
       {"click", "skyfarrow://auth?exchange_token=t&bad=%zz"},
       "",
       {1, "", "empty exchange token\n"}},
      {"untranslated failure",
       {{"/Authentication/DeepLinkCallback", Reply::Status(16, "invalid session")}},
       {"click", "skyfarrow://auth?exchange_token=t"},
       "",
       {1, "", "rpc error: code = Unauthenticated desc = invalid session\n"}},
  });
  Harness h;
  h.daemon->Script("/Authentication/DeepLinkCallback", Reply::Ok(DeepLinkCallbackResponse()));
  ASSERT_EQ(h.Run({"click", "skyfarrow://auth?exchange_token=a%2Bb+c"}).status, 0);
  // The table compares just what is printed, so the token sent is checked here: %2B becomes a plus
  // sign and the plus becomes a space, which turns a%2Bb+c into a+b c.
  EXPECT_EQ(h.daemon->CallsTo("/Authentication/DeepLinkCallback").at(0).As<DeepLinkCallbackRequest>().exchange_token(),
            "a+b c");
  // No notice, no advice: dial only.
  EXPECT_EQ(h.daemon->Calls().size(), 1u);
}

// Whether posture is enabled is decided first: in the first row the device is compliant, but the
// answer is that posture isn't enabled. Blocked is a normal result with exit status 0; a failed
// call gives 1 and the daemon's text with no prefix.
TEST(DSPCommand, PrintsPosture) {
  auto reply = [](bool enabled, std::optional<bool> compliant, uint32_t cooldown) {
    CheckComplianceResponse r;
    r.set_enabled(enabled);
    // nullopt leaves the field unset, which the message can tell from false, yet both must read as
    // blocked.
    if (compliant) r.set_compliant(*compliant);
    r.set_cooldown_left(cooldown);
    return Reply::Ok(r);
  };
  const std::string blocked =
      "Your device is blocked. Check again or contact your Organization Admin for further details.\n";
  RunCases({
      {"not enabled",
       {{"/DSP/CheckCompliance", reply(false, true, 0)}},
       {"dsp", "--silent"},
       "",
       {0, "Device Security Posture is not enabled for your organization.\n", ""}},
      {"allowed",
       {{"/DSP/CheckCompliance", reply(true, true, 0)}},
       {"dsp", "--silent"},
       "",
       {0, "Your device is allowed.\n", ""}},
      {"blocked without answer",
       {{"/DSP/CheckCompliance", reply(true, std::nullopt, 0)}},
       {"dsp", "--silent"},
       "",
       {0, blocked, ""}},
      {"blocked with cool-down",
       {{"/DSP/CheckCompliance", reply(true, false, 30)}},
       {"dsp", "--silent"},
       "",
       {0, blocked + "Let’s take a break. For security reasons, please wait and try again in 30s.\n", ""}},
      {"failure",
       {{"/DSP/CheckCompliance", Reply::Status(13, "posture service down")}},
       {"dsp", "--silent"},
       "",
       {1, "", "posture service down\n"}},
  });
}

// Success prints nothing further, so the menu alone is expected. When the input runs out before a
// choice, the command ends with EOF and exit status 1 instead of asking again.
TEST(AlwaysOnCommand, PicksAndEnables) {
  const std::string menu = "Available commands: \n1: Enable Temporary Internet Access\n\nSelect [number]: ";
  const std::string list = "1: Enable Temporary Internet Access\n\nSelect [number]: ";
  // The second row gives four answers in turn: 2 is beyond the single entry, abc is no number, the
  // empty line is blank, and 1 is accepted. Each of the first three adds its own complaint and the
  // list again, without the heading.
  RunCases({
      {"enabled",
       {{"/AlwaysOn/TmpInetAccess", Reply::Ok(TmpInetAccessResponse())}},
       {"a", "--silent"},
       "1\n",
       {0, menu, ""}},
      {"out of range, then valid",
       {{"/AlwaysOn/TmpInetAccess", Reply::Ok(TmpInetAccessResponse())}},
       {"alwaysonvpn", "--silent"},
       "2\nabc\n\n1\n",
       {0,
        menu + "\nSelection out of range:\n" + list + "\nEnter a valid number:\n" + list + "\nCannot be blank:\n" +
            list,
        ""}},
      {"inactive",
       {{"/AlwaysOn/TmpInetAccess", Reply::Status(9, "always on inactive")}},
       {"a", "--silent"},
       "1\n",
       {1, menu, "Always On is inactive.\n"}},
      {"other failure",
       {{"/AlwaysOn/TmpInetAccess", Reply::Status(16, "")}},
       {"a", "--silent"},
       "1\n",
       {1, menu, kLoggedOut + "\n"}},
      {"end of input", {}, {"a", "--silent"}, "", {1, menu, "EOF\n"}},
  });
}

// The 1.2.3 is the BuildVersion that Harness puts into the CLI. The version command fails when the
// daemon can't answer, unlike the notice before disconnect, which Preamble expects to be skipped.
TEST(VersionAndLogoutCommands, PrintOutcome) {
  AppVersioningResponse supported;
  RunCases({
      {"version",
       {{"/AppVersioning/Status", Reply::Ok(supported)}},
       {"version"},
       "",
       {0, "SkyFarrow console client version 1.2.3\n", ""}},
      {"version needs the daemon",
       {{"/AppVersioning/Status", Reply::Status(14, "connection refused")}},
       {"version"},
       "",
       {1, "", "connection refused\n"}},
      {"logout", {{"/Authentication/Logout", Reply::Ok(LogoutResponse())}}, {"logout"}, "", {0, "Logged out\n", ""}},
      {"logout failure",
       {{"/Authentication/Logout", Reply::Status(13, "store locked")}},
       {"logout"},
       "",
       {1, "", "Failed to logout: store locked\n"}},
  });
}

// Each row runs the same disconnect, so the differences come from the version reply, the always-on
// state and the root check. --silent must not hold these texts back, and the command still runs
// after them and exits with 0.
TEST(Preamble, NoticesAndAdviceGoToStandardOutput) {
  const std::string warning =
      "\033[1;33mThe app version you’re using will soon no longer be supported. Please update the app to use\nthe "
      "latest security features and get the best SkyFarrow experience.\n\nNote: If your Organization manages your "
      "device, please contact your Organization Admin to\nupdate the app.\033[0m\n\n";
  const std::string critical =
      "\033[31mThe app version you’re using is no longer supported. Please update the app to continue using\n"
      "SkyFarrow.\n\nNote: If your Organization manages your device, please contact your Organization Admin to\n"
      "update the app.\033[0m\n\n";
  // This text or the next follows the critical notice when always-on is enabled; the enforced flag
  // decides which of the two.
  const std::string enforced =
      "Your administrator has Always On VPN enabled. Get internet access if you need a temporary\ninternet "
      "connection to download the latest app version by running:\n\n\t$ skyfarrow alwaysonvpn\n\n";
  const std::string chosen =
      "You have Always On VPN enabled. Get internet access if you need a temporary internet\nconnection to download "
      "the latest app version by running:\n\n\t$ skyfarrow alwaysonvpn\n\n";
  const std::string advice_tail =
      ":\n\nsudo usermod -a -G skyfarrow $(whoami)\n\nFor more info: https://skyfarrow.com/download/linux\n\n";
  auto version = [](AppVersionStatus s) {
    AppVersioningResponse r;
    r.set_status(s);
    return Reply::Ok(r);
  };
  auto always_on = [](bool enforced) {
    return Reply::Ok(WithState([&](State& s) {
      s.set_always_on_enabled(true);
      s.set_always_on_enforced(enforced);
    }));
  };
  const std::string ok = "Disconnected\n";
  struct PCase {
    std::string name;
    Reply version;
    // Set for the critical rows, where the advice depends on the state. The others give
    // /Status/Get no reply.
    std::optional<Reply> status;
    bool root, sudo;
    std::string want_out;
  };
  // The sudo row sets root as well, and sudo decides the wording. In the last row the version
  // query fails with 14, and the command goes on with no notice and no error.
  const PCase cases[] = {
      {"warning", version(WARNING), {}, false, false, warning + ok},
      {"critical, always on off", version(CRITICAL), Reply::Ok(StatusGetResponse()), false, false, critical + ok},
      {"critical, enforced", version(CRITICAL), always_on(true), false, false, critical + enforced + ok},
      {"critical, chosen", version(CRITICAL), always_on(false), false, false, critical + chosen + ok},
      {"root",
       version(SUPPORTED),
       {},
       true,
       false,
       "Please add user to group skyfarrow. skyfarrow should never be run as root" + advice_tail + ok},
      {"sudo as root",
       version(SUPPORTED),
       {},
       true,
       true,
       "Please add user to group skyfarrow. skyfarrow should never be run with sudo" + advice_tail + ok},
      {"notice unreachable", Reply::Status(14, "down"), {}, false, false, ok},
  };
  for (const auto& c : cases) {
    Harness h;
    h.root->root = c.root;
    h.root->sudo = c.sudo;
    h.daemon->Script("/AppVersioning/Status", c.version);
    if (c.status) h.daemon->Script("/Status/Get", *c.status);
    h.daemon->Script("/Vpn/Disconnect", Reply::Ok(VpnDisconnectResponse()));
    EXPECT_EQ(h.Run({"disconnect", "--silent"}), (Outcome{0, c.want_out, ""})) << c.name;
  }
}

}  // namespace
}  // namespace cmd::cli::testing
