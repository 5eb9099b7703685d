// The settings commands as a user meets them: the built program in a tmux pane against the stub
// daemon, answers typed at each prompt, and the whole screen compared.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/cli/testing_replies.h"
#include "cmd/cli/tmux_harness.h"
#include "ipc/events.pb.h"

namespace cmd::cli::testing {
namespace {

using ::testing::stubdaemon::Reply;
using ::testing::stubdaemon::StubDaemon;

// The build passes the path in as a macro. RunScreens pastes it into a shell command line without
// quoting, so the path must hold no spaces or quotes.
const std::string kProgram = SF_CLI_PROGRAM;

// Pieces of screens that several runs show.
const std::string kServers = R"screen(Select a server

Berlin:
---------
    1: B1

Tokyo:
---------
    2: T1

Select [number]: )screen";
// The piece stops right after the prompt's space, so a screen can put the typed answer directly
// behind it: "{configure}2" becomes "Select [number]: 2" and "{configure}^C" shows an interrupted
// prompt.
const std::string kConfigure = R"screen(How do you want to configure the proxy?
1: Generate configuration file for "Proxy SwitchyOmega" (Google Chrome extension)
2: Generate configuration file for "FoxyProxy Standard" (Firefox extension)
3: Manually

Select [number]: )screen";
// Runs from the start of the command through the answer 1 to the first yes/no question. The text
// after "{autoconnect}" in a screen is therefore the reply to that question. It contains
// "{advice}", which is filled in a later pass.
const std::string kAutoConnect = R"screen({advice}
Available values for Auto-connect
1: Disabled
2: When app launches
3: When using untrusted Wi-Fi

Select [number]: 1

Disabling this setting will terminate VPN connection, do you wish to proceed? [yes/no]: )screen";
// Fill replaces the names in list order, one after the other, so a piece may contain names that
// come later but not earlier ones. RunCases appends "advice" and "home" behind these, which is why
// "{advice}" inside the auto-connect piece still gets its value.
const std::vector<std::pair<std::string, std::string>> kPieces = {
    {"servers", kServers}, {"configure", kConfigure}, {"autoconnect", kAutoConnect}};

// Joins the lists of all recorded Set requests into one. A second, unexpected request would
// lengthen the result and fail the comparison, and no request at all gives an empty vector. The id
// check reports a failure but lets the collecting go on.
std::vector<std::string> TrustedSent(const StubDaemon& d) {
  std::vector<std::string> out;
  for (const auto& call : d.CallsTo("/Settings/Set")) {
    auto req = call.As<SettingsSetRequest>();
    EXPECT_EQ(req.id(), "trustednetworks");
    // The request carries the complete list after the change, not the one network that was added
    // or removed.
    out.insert(out.end(), req.collection().current().begin(), req.collection().current().end());
  }
  return out;
}

// Covers adding and removing. The wired connection has no SSID to show, so it appears in the list
// under the fixed entry "wired connection". In the second run that entry is already in the list,
// and removal is the one action offered.
TEST(SettingsScreens, TrustedNetworks) {
  const std::string menu = "\nSelect [number]: ";
  // A step's count covers the whole transcript, earlier prompts included. The second "Select
  // [number]:" therefore needs nth 2; with 1 it would match the prompt already answered, and the
  // key could be sent too early. The blank after "Trusted networks" belongs to the expected
  // screen, so trailing spaces in these raw strings must stay.
  const std::vector<ScreenCase> cases = {
      {"add the current Wi-Fi to an empty list",
       {{"/Settings/Get", {Reply::Ok(Catalogue())}},
        {"/Status/Get", {Reply::Ok(StatusOf(4, WIFI, "home"))}},
        {"/Settings/Set", {Reply::Ok(SettingsSetResponse())}}},
       "settings networks",
       {{"Select [number]:", "1 Enter"}},
       0,
       R"screen({advice}
Current network: home

Trusted networks 
You have no trusted networks

Select action
1: Add "home" to trusted networks.

Select [number]: 1
)screen",
       [](const StubDaemon& d, const auto&) { EXPECT_EQ(TrustedSent(d), std::vector<std::string>{"home"}); }},
      {"remove one while wired, and the daemon refuses",
       {{"/Settings/Get", {Reply::Ok(Catalogue({"office", "wired connection", "cafe"}))}},
        {"/Status/Get", {Reply::Ok(StatusOf(4, WIRED))}},
        {"/Settings/Set", {Reply::Status(13, "store locked")}}},
       "settings networks",
       {{"Select [number]:", "1 Enter"}, {"Select [number]:", "3 Enter", 2}},
       1,
       R"screen({advice}
Current network: wired connection

Trusted networks 
1 office
2 wired connection
3 cafe

Select action
1: Remove network from trusted networks.

Select [number]: 1
Select network to remove
1: office
2: wired connection
3: cafe

Select [number]: 3
Failed to set the network as trusted: store locked
)screen",
       [](const StubDaemon& d, const auto&) {
         // Answer 3 picks "cafe", so the other two are sent in their old order. The request is
         // recorded although the daemon answers it with an error.
         EXPECT_EQ(TrustedSent(d), (std::vector<std::string>{"office", "wired connection"}));
       }},
  };
  RunCases(kProgram, cases, kPieces);
}

// Index 1 is Auto-connect by its position in Catalogue(), so a setting inserted before it there
// would break this. Starting from "When app launches" makes the choice "Disabled" a real change,
// and the reconnectable flag makes it lead to a reconnect request. The connected state itself
// comes from StatusOf(2) in the cases.
SettingsGetResponse ConnectedAutoConnect() {
  auto r = Catalogue();
  auto* ac = r.mutable_settings(1);
  ac->set_reconnectable(true);
  ac->mutable_selection()->set_current("When app launches");
  return r;
}

TEST(SettingsScreens, ChangesWhileConnected) {
  // The menu numbers count just the settings offered: the enforced one and the trusted networks
  // are left out, so Always On VPN is 3. In the second case "maybe" brings the question back and
  // "YES" is accepted in capitals. The setting is then stored before the event fails, so both the
  // success line and the reconnect failure appear and the exit status is 1. The declined case
  // scripts no Set reply, since no such call may be made.
  const std::vector<ScreenCase> cases = {
      {"a change from the menu, then the reconnect request",
       {{"/Settings/Get", {Reply::Ok(Catalogue())}},
        {"/Status/Get", {Reply::Ok(StatusOf(2))}},
        {"/Settings/Set", {Reply::Ok(SettingsSetResponse())}},
        {"/Events/Emit", {Reply::Ok(EmitResponse())}}},
       "settings set",
       {{"Select [number]:", "1 Enter"}, {"Select [number]:", "2 Enter", 2}, {"[yes/no]:", "yes Enter"}},
       0,
       R"screen({advice}
Select setting to change: 
1: VPN protocol
2: Auto-connect
3: Always On VPN
4: Smart remote access

Select [number]: 1

Available values for VPN protocol
1: Automatic
2: TarnWisp
3: OpenVPN UDP

Select [number]: 2

Reconnect is required, do you wish to proceed? [yes/no]: yes
Changed "VPN protocol" setting successfully 
)screen",
       [](const StubDaemon& d, const auto&) {
         auto emits = d.CallsTo("/Events/Emit");
         // ASSERT leaves just this lambda, which is enough to keep the next line from indexing an
         // empty list; the remaining cases still run.
         ASSERT_EQ(emits.size(), 1u);
         EXPECT_EQ(emits[0].As<EmitRequest>().event().type(), RECONNECT_REQUESTED);
       }},
      {"disabling auto-connect ends the connection; the reconnect request fails",
       {{"/Settings/Get", {Reply::Ok(ConnectedAutoConnect())}},
        {"/Status/Get", {Reply::Ok(StatusOf(2))}},
        {"/Settings/Set", {Reply::Ok(SettingsSetResponse())}},
        {"/Events/Emit", {Reply::Status(14, "gone")}}},
       "settings set autoconnect",
       {{"Select [number]:", "1 Enter"}, {"[yes/no]:", "maybe Enter"}, {"[yes/no]:", "YES Enter", 2}},
       1,
       R"screen({autoconnect}maybe

Disabling this setting will terminate VPN connection, do you wish to proceed? [yes/no]: YES
Changed "Auto-connect" setting successfully 
Failed to reconnect. Reconnect manually for changes to take effect.
)screen",
       [](const StubDaemon& d, const auto&) {
         auto sets = d.CallsTo("/Settings/Set");
         ASSERT_EQ(sets.size(), 1u);
         // The choice travels as its text, not as its menu number: the typed 1 arrives as
         // "Disabled".
         EXPECT_EQ(sets[0].As<SettingsSetRequest>().selection().current(), "Disabled");
       }},
      {"declining keeps the setting",
       {{"/Settings/Get", {Reply::Ok(ConnectedAutoConnect())}}, {"/Status/Get", {Reply::Ok(StatusOf(2))}}},
       "settings set autoconnect",
       {{"Select [number]:", "1 Enter"}, {"[yes/no]:", "n Enter"}},
       1,
       R"screen({autoconnect}n
Failed to change the setting: operation canceled by the user
)screen",
       [](const StubDaemon& d, const auto&) { EXPECT_TRUE(d.CallsTo("/Settings/Set").empty()); }},
  };
  RunCases(kProgram, cases, kPieces);
}

TEST(SettingsScreens, DeviceNameAndAlwaysOn) {
  // The hyphen in "my-laptop" is refused by the client itself, so the daemon sees one request,
  // with the second name. In the other case Auto-connect is "Disabled" in the catalogue, which
  // brings up the combined question. Its long explanation is wider than the 150-column pane; the
  // transcript joins wrapped lines, so it is written here as one line.
  const std::vector<ScreenCase> cases = {
      {"the device name is asked again until it is letters and digits",
       {{"/Settings/Get", {Reply::Ok(Catalogue())}},
        {"/Status/Get", {Reply::Ok(StatusOf(4))}},
        {"/Settings/Set", {Reply::Ok(SettingsSetResponse())}}},
       "settings set smartaccess",
       {{"device name:", "my-laptop Enter"}, {"device name:", "laptop2 Enter", 2}},
       0,
       R"screen({advice}Smart remote access device name: my-laptop
The device name must be alphanumeric and less than 32 characters
Smart remote access device name: laptop2
Changed "Smart remote access" setting successfully 
)screen",
       [](const StubDaemon& d, const auto&) {
         auto sets = d.CallsTo("/Settings/Set");
         ASSERT_EQ(sets.size(), 1u);
         EXPECT_EQ(sets[0].As<SettingsSetRequest>().basic().current(), "laptop2");
       }},
      {"Always On while auto-connect is off asks about both",
       {{"/Settings/Get", {Reply::Ok(Catalogue())}},
        {"/Status/Get", {Reply::Ok(StatusOf(4))}},
        {"/Settings/Set", {Reply::Ok(SettingsSetResponse())}}},
       "settings set alwayson",
       {{"Select [number]:", "1 Enter"}, {"[yes/no]:", "y Enter"}},
       0,
       R"screen({advice}
Available values for Always On VPN
1: Enabled
2: Disabled

Select [number]: 1

When you enable Always On VPN, Auto-Connect is also enabled automatically. This ensures that you're always connected to the Internet. You can always disable Auto-Connect in Settings.

Do you want to enable both Always On VPN and Auto-Connect? [yes/no]: y
Changed "Always On VPN" setting successfully 
)screen",
       [](const StubDaemon& d, const auto&) {
         auto sets = d.CallsTo("/Settings/Set");
         // One request is expected although the user agreed to two settings: the client sends
         // Always On VPN and makes no separate call for Auto-connect.
         ASSERT_EQ(sets.size(), 1u);
         EXPECT_EQ(sets[0].As<SettingsSetRequest>().selection().current(), "Enabled");
       }},
  };
  RunCases(kProgram, cases, kPieces);
}

// Builds a nested setting: user name, password and a "Gateways" group, in that order. The password
// contains a double quote so that a character special to shells and JSON passes through the run.
Setting ProxyServers(std::vector<Setting> gateways) {
  Setting s = ComboSetting("Proxy servers", {BasicSetting("Username", "alice"), BasicSetting("Password", "pa55\"w0rd"),
                                             ComboSetting("Gateways", std::move(gateways))});
  // ComboSetting fills in just the name and the items, so the id has to be added here.
  s.set_id("proxyservers");
  return s;
}

// Each gateway is a location whose items pair a server name with its host name. The group goes at
// the end, so the positions of the other catalogue settings do not move.
SettingsGetResponse WithProxies(std::vector<Setting> gateways) {
  auto r = Catalogue();
  *r.add_settings() = ProxyServers(std::move(gateways));
  return r;
}

// A file that cannot be opened reads as empty text, so the caller's content check fails instead of
// this helper.
std::string FileText(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The transcript includes the scrollback, so these screens also prove that the clear-text password
// is gone after Enter: a copy left anywhere above would break the comparison.
TEST(SettingsScreens, SecureWebGateway) {
  // With a single server the client skips the selection list. The spaces in the location name show
  // how the file name is formed: "Main Office Berlin" becomes "Main_Office_Berlin".
  const auto one = WithProxies({ComboSetting("Main Office Berlin", {BasicSetting("Berlin 1", "b1.proxy.example")})});
  // Server numbers run on across locations, so T1 in the second location is number 2.
  const auto two = WithProxies({ComboSetting("Berlin", {BasicSetting("B1", "b1.proxy.example")}),
                                ComboSetting("Tokyo", {BasicSetting("T1", "t1.proxy.example")})});
  // In the two-server case the fourth "Select [number]:" is the third server list: the first two
  // lists give 1 and 2, and Tokyo's configuration menu gives 3. The password question is erased
  // once answered or interrupted, so it is waited for with a count of 1 each time. CTRL-c there
  // leaves no trace, while at the configuration menu it shows as "^C".
  const std::vector<ScreenCase> cases = {
      {"one server: shown password, FoxyProxy file in $HOME/Downloads",
       {{"/Settings/Get", {Reply::Ok(one)}}},
       "settings swg",
       {{"Show password? [yes|no]:", "yes Enter"}, {"Password: pa55\"w0rd", "Enter"}, {"Select [number]:", "2 Enter"}},
       0,
       R"screen(

Main Office Berlin -> Berlin 1
------------------------------
Hostname: b1.proxy.example
Username: alice
Password: ********


{configure}2

Configuration file "{home}/Downloads/foxyProxy_Main_Office_Berlin_config.json" for "FoxyProxy Standard" was generated successfully.

You can download "FoxyProxy Standard" here:
https://addons.mozilla.org/firefox/addon/foxyproxy-standard/

You can learn how to set up "FoxyProxy Standard" here:
https://skyfarrow.com/help/secure-web-gateway/firefox

)screen",
       [](const StubDaemon& d, const std::filesystem::path& home) {
         // The credentials and the generated file both come from a single fetch.
         EXPECT_EQ(d.CallsTo("/Settings/Get").size(), 1u);
         const auto file = home / "Downloads" / "foxyProxy_Main_Office_Berlin_config.json";
         struct stat st {};
         ASSERT_EQ(::stat(file.c_str(), &st), 0);
         // The mask drops the file type and keeps the permission bits: the owner may read and
         // write, everyone else gets nothing.
         EXPECT_EQ(st.st_mode & 0777, 0600u);
         EXPECT_TRUE(Has(FileText(file), "\"address\": \"b1.proxy.example\"")) << FileText(file);
       }},
      {"two servers: CTRL-c goes back from the credentials and from the configuration",
       {{"/Settings/Get", {Reply::Ok(two)}}},
       "settings swg",
       {{"Select [number]:", "1 Enter"},
        {"Show password? [yes|no]:", "C-c"},
        {"Select [number]:", "2 Enter", 2},
        {"Show password? [yes|no]:", "no Enter", 1},
        {"How do you want to configure the proxy?", "C-c"},
        {"Select [number]:", "1 Enter", 4},
        {"Show password? [yes|no]:", "n Enter", 1},
        {"How do you want to configure the proxy?", "3 Enter", 2}},
       0,
       R"screen(
{servers}1


Press CTRL-c to go back to the last step.

Berlin -> B1
--------------------------
Hostname: b1.proxy.example
Username: alice
Password: ********

{servers}2


Press CTRL-c to go back to the last step.

Tokyo -> T1
--------------------------
Hostname: t1.proxy.example
Username: alice
Password: ********


Press CTRL-c to go back to the last step.

{configure}^C
{servers}1


Press CTRL-c to go back to the last step.

Berlin -> B1
--------------------------
Hostname: b1.proxy.example
Username: alice
Password: ********


Press CTRL-c to go back to the last step.

{configure}3

You can learn how to set up manual proxy here:
https://skyfarrow.com/help/secure-web-gateway/manual

)screen",
       [](const StubDaemon&, const std::filesystem::path& home) {
         // Neither the interrupted menu nor the manual choice may leave a file. RunCases created
         // the folder beforehand, so it exists to be looked into.
         EXPECT_TRUE(std::filesystem::is_empty(home / "Downloads"));
       }},
      {"no proxy servers",
       {{"/Settings/Get", {Reply::Ok(Catalogue())}}},
       "settings swg",
       {},
       1,
       "Secure Web Gateway setting is not available\n"},
      {"the settings fetch fails",
       {{"/Settings/Get", {Reply::Status(14, "connection refused")}}},
       "settings swg",
       {},
       1,
       "Could not receive settings: connection refused\n"},
  };
  // Expected screens end with the program's own line end. For "not available\n" the shell adds
  // "\n" and "exit=1"; RunScreens cuts at that added line end, and the program's stays.
  RunCases(kProgram, cases, kPieces);
}

}  // namespace
}  // namespace cmd::cli::testing
