// The settings commands against the stub daemon: exact output, errors and the calls made.
#include <gtest/gtest.h>

#include "cmd/cli/testing_replies.h"
#include "cmd/cli/harness.h"
#include "ipc/events.pb.h"
#include "ipc/settings.pb.h"
#include "ipc/status.pb.h"

namespace cmd::cli::testing {
namespace {

using ::testing::stubdaemon::Reply;

// One scripted reply serves several runs in a row, until the path is scripted again. The enforced
// setting can be listed and read, although the set command does not offer it.
TEST(SettingsCommands, ListAndGet) {
  Harness h;
  h.daemon->Script("/Settings/Get", Reply::Ok(Catalogue()));
  EXPECT_EQ(
      h.Run({"--silent", "settings", "list"}),
      (Outcome{0, "Available settings to change: \nvpnprotocol\nautoconnect\nvizidororov\nalwayson\nsmartaccess\n",
               ""}));
  EXPECT_EQ(h.Run({"--silent", "settings", "get", "vpnprotocol"}), (Outcome{0, "Automatic\n", ""}));
  // The catalogue marks this setting as not mutable, and that is what adds the remark in brackets.
  EXPECT_EQ(h.Run({"--silent", "settings", "get", "vizidororov"}),
            (Outcome{0, "Enabled (managed by your organisation)\n", ""}));
  // Without an id the display names are printed in front of the values, where the list command
  // prints ids.
  EXPECT_EQ(h.Run({"--silent", "settings", "get"}),
            (Outcome{0,
                     "VPN protocol: Automatic\nAuto-connect: Disabled\nVizidoRorov: Enabled (managed by your "
                     "organisation)\nAlways On VPN: Disabled\nSmart remote access: laptop1\n",
                     ""}));
  // This id is in the daemon's reply, but its value is a collection, so it is refused like an
  // unknown name and is missing from the choices.
  EXPECT_EQ(
      h.Run({"--silent", "settings", "get", "trustednetworks"}),
      (Outcome{1, "",
               "Unknown setting\navailable choices:\nvpnprotocol autoconnect vizidororov alwayson smartaccess\n"}));
  h.daemon->Script("/Settings/Get", Reply::Status(14, "unavailable"));
  auto failed = h.Run({"--silent", "settings", "list"});
  EXPECT_EQ(failed.status, 1);
  // A result of 0 from rfind with start 0 means the text begins with this prefix. What follows it
  // is left open.
  EXPECT_EQ(failed.err.rfind("Could not receive settings: ", 0), 0u) << failed.err;
}

TEST(SettingsCommands, SetAsksWhatItMustAndReconnects) {
  // Answers are fed as input and do not show up in the output, so whatever the program prints next
  // follows the prompt on the same line.
  const std::string protocols =
      "\nAvailable values for VPN protocol\n1: Automatic\n2: TarnWisp\n3: OpenVPN UDP\n\nSelect [number]: ";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Passed to StatusOf as a raw number; the cases use 2 for connected and 4 for disconnected.
    int vpn;
    // One line per prompt. An empty string means the input ends at the first prompt.
    std::string input;
    Outcome want;
    // Expected numbers of Set requests and, below, of emitted events.
    size_t sets;
    size_t emits;
  };
  // VPN protocol is the reconnectable setting in the catalogue, so the same choice 2 is stored
  // without a question at state 4 but needs a yes at state 2. "bad name" fails for its space and
  // the 33 letters for their length, which gives two refusals before "newname". Ending the input
  // counts as no change and exits with 0, whereas answering no exits with 1.
  const std::vector<Case> cases = {
      {"enforced setting is not offered",
       {"settings", "set", "vizidororov"},
       4,
       "",
       {1, "", "Unknown setting\navailable choices:\nvpnprotocol autoconnect alwayson smartaccess\n"},
       0,
       0},
      {"same value changes nothing",
       {"settings", "set", "vpnprotocol"},
       4,
       "1\n",
       {0, protocols + "\"VPN protocol\" setting is already set to \"Automatic\"\n", ""},
       0,
       0},
      {"disconnected: no question",
       {"settings", "set", "vpnprotocol"},
       4,
       "2\n",
       {0, protocols + "Changed \"VPN protocol\" setting successfully \n", ""},
       1,
       0},
      {"connected: yes reconnects",
       {"settings", "set", "vpnprotocol"},
       2,
       "2\nyes\n",
       {0,
        protocols + "\nReconnect is required, do you wish to proceed? [yes/no]: Changed \"VPN protocol\" setting "
                    "successfully \n",
        ""},
       1,
       1},
      {"connected: no cancels",
       {"settings", "set", "vpnprotocol"},
       2,
       "2\nno\n",
       {1, protocols + "\nReconnect is required, do you wish to proceed? [yes/no]: ",
        "Failed to change the setting: operation canceled by the user\n"},
       0,
       0},
      {"device name asked again until valid",
       {"settings", "set", "smartaccess"},
       4,
       "bad name\n" + std::string(33, 'a') + "\nnewname\n",
       {0,
        "Smart remote access device name: The device name must be alphanumeric and less than 32 characters\nSmart "
        "remote access device name: The device name must be alphanumeric and less than 32 characters\nSmart remote "
        "access device name: Changed \"Smart remote access\" setting successfully \n",
        ""},
       1,
       0},
      {"device name: end of input changes nothing",
       {"settings", "set", "smartaccess"},
       4,
       "",
       {0, "Smart remote access device name: ", ""},
       0,
       0},
  };
  for (const auto& c : cases) {
    // A fresh harness for each case starts the call counts from zero.
    Harness h;
    h.daemon->Script("/Settings/Get", Reply::Ok(Catalogue()));
    // Replies are scripted even for cases that must not make the call, so a stray request is
    // answered normally and then shows up in the counts below.
    h.daemon->Script("/Settings/Set", Reply::Ok(SettingsSetResponse()));
    h.daemon->Script("/Status/Get", Reply::Ok(StatusOf(c.vpn)));
    h.daemon->Script("/Events/Emit", Reply::Ok(EmitResponse()));
    auto args = c.args;
    args.insert(args.begin(), "--silent");
    EXPECT_EQ(h.Run(args, c.input), c.want) << c.name;
    auto sets = h.daemon->CallsTo("/Settings/Set");
    EXPECT_EQ(sets.size(), c.sets) << c.name;
    auto emits = h.daemon->CallsTo("/Events/Emit");
    // Ends the whole test on a mismatch, unlike the EXPECT checks above, which let the later cases
    // run.
    ASSERT_EQ(emits.size(), c.emits) << c.name;
    if (!emits.empty()) {
      EXPECT_EQ(emits[0].As<EmitRequest>().event().type(), RECONNECT_REQUESTED);
    }
    // The check is tied to the case's name, so renaming the case means changing this string too.
    // Elsewhere the request may be missing, so its content is looked at just here.
    if (c.name == "device name asked again until valid") {
      EXPECT_EQ(sets.at(0).As<SettingsSetRequest>().basic().current(), "newname");
    }
  }
}

// Both halves use one harness and differ in the Auto-connect value: "Disabled" in the catalogue,
// then "When app launches".
TEST(SettingsCommands, AlwaysOnAsksAboutAutoConnectOnlyWhenItIsOff) {
  Harness h;
  h.daemon->Script("/Settings/Get", Reply::Ok(Catalogue()));
  h.daemon->Script("/Settings/Set", Reply::Ok(SettingsSetResponse()));
  h.daemon->Script("/Status/Get", Reply::Ok(StatusOf(4)));
  auto o = h.Run({"--silent", "settings", "set", "alwayson"}, "1\nno\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("Do you want to enable both Always On VPN and Auto-Connect? [yes/no]"), std::string::npos);
  EXPECT_EQ(o.err, "Failed to change the setting: operation canceled by the user\n");
  // Has to be checked before the second run, which goes through to success on the same daemon.
  EXPECT_TRUE(h.daemon->CallsTo("/Settings/Set").empty());

  auto on = Catalogue();
  // Index 1 is Auto-connect, by the order in which Catalogue() adds its settings.
  on.mutable_settings(1)->mutable_selection()->set_current("When app launches");
  h.daemon->Script("/Settings/Get", Reply::Ok(on));
  // The input holds no answer to a yes/no question, so the run relies on none being asked.
  o = h.Run({"--silent", "settings", "set", "alwayson"}, "1\n");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.find("Auto-Connect? [yes/no]"), std::string::npos);
}

// Each block has its own harness, so index 0 of the Set calls is the request of that block's
// single run.
TEST(SettingsCommands, TrustedNetworks) {
  {
    Harness h;
    h.daemon->Script("/Settings/Get", Reply::Ok(Catalogue()));
    h.daemon->Script("/Settings/Set", Reply::Ok(SettingsSetResponse()));
    h.daemon->Script("/Status/Get", Reply::Ok(StatusOf(4, WIFI, "cafe")));
    EXPECT_EQ(h.Run({"--silent", "settings", "networks"}, "1\n"),
              (Outcome{0,
                       "\nCurrent network: cafe\n\nTrusted networks \nYou have no trusted networks\n\nSelect "
                       "action\n1: Add \"cafe\" to trusted networks.\n\nSelect [number]: ",
                       ""}));
    auto set = h.daemon->CallsTo("/Settings/Set").at(0).As<SettingsSetRequest>();
    EXPECT_EQ(set.id(), "trustednetworks");
    EXPECT_EQ(std::vector<std::string>(set.collection().current().begin(), set.collection().current().end()),
              std::vector<std::string>{"cafe"});
  }
  {
    Harness h;
    // Answer 1 opens the removal list and answer 2 picks "office"; the two networks around it must
    // keep their order. The VPN is connected here, yet changing this list asks for no reconnect.
    h.daemon->Script("/Settings/Get", Reply::Ok(Catalogue({"home", "office", "wired connection"})));
    h.daemon->Script("/Settings/Set", Reply::Ok(SettingsSetResponse()));
    h.daemon->Script("/Status/Get", Reply::Ok(StatusOf(2, WIRED)));
    auto o = h.Run({"--silent", "settings", "networks"}, "1\n2\n");
    EXPECT_EQ(o, (Outcome{0,
                          "\nCurrent network: wired connection\n\nTrusted networks \n1 home\n2 office\n3 wired "
                          "connection\n\nSelect action\n1: Remove network from trusted networks.\n\nSelect [number]: "
                          "Select network to remove\n1: home\n2: office\n3: wired connection\n\nSelect [number]: ",
                          ""}));
    auto set = h.daemon->CallsTo("/Settings/Set").at(0).As<SettingsSetRequest>();
    EXPECT_EQ(std::vector<std::string>(set.collection().current().begin(), set.collection().current().end()),
              (std::vector<std::string>{"home", "wired connection"}));
  }
  {
    // Removing the last network sends the whole list, empty, not a request without a list.
    Harness h;
    h.daemon->Script("/Settings/Get", Reply::Ok(Catalogue({"home"})));
    h.daemon->Script("/Settings/Set", Reply::Ok(SettingsSetResponse()));
    h.daemon->Script("/Status/Get", Reply::Ok(StatusOf(4, WIFI, "home")));
    auto o = h.Run({"--silent", "settings", "networks"}, "1\n1\n");
    EXPECT_EQ(o.status, 0) << o.err;
    auto set = h.daemon->CallsTo("/Settings/Set").at(0).As<SettingsSetRequest>();
    EXPECT_EQ(set.id(), "trustednetworks");
    // A missing collection would also read as size 0, so the size check below cannot tell the two
    // apart; this presence check does.
    EXPECT_TRUE(set.has_collection());
    EXPECT_EQ(set.collection().current_size(), 0);
  }
  {
    Harness h;
    h.daemon->Script("/Settings/Get", Reply::Ok(Catalogue()));
    // A type that is neither Wi-Fi nor wired. StatusOf still fills in the default SSID, so the
    // client has to go by the type and stop before it shows a menu.
    h.daemon->Script("/Status/Get", Reply::Ok(StatusOf(4, static_cast<NetworkType>(0))));
    auto o = h.Run({"--silent", "settings", "networks"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Unknown network type\n");
  }
}

}  // namespace
}  // namespace cmd::cli::testing
