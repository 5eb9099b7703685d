/*
 * Runs ParseCommandLine over tables of argument lists, without touching any file or tool.
 * Successful lines are compared by the fields of the Invocation, refused ones by their exact
 * message, and help by selected pieces of its text. Argument lists hold only the words after the
 * program name, as main passes them.
 */
#include "cmd/resolvconf/command_line.h"

#include <gtest/gtest.h>

namespace cmd::resolvconf {
namespace {

using Args = std::vector<std::string>;

// Action, mechanism, interface and addresses are compared in every row, so a flag value that
// slipped in among the addresses would show up even if the action were right.
TEST(ParseCommandLine, FindsCommandAndFlagsWhereverTheyStand) {
  struct Case {
    Args args;
    Action action;
    std::string mechanism, intf;
    Args addresses;
  };
  // Some rows fix less obvious rules: flags may stand between "set" and "nameservers", a repeated
  // flag keeps its last value, and after "--" the word "--intf" is taken as an address.
  const Case cases[] = {
      {{"save"}, Action::kSave, "/etc/resolv.conf", "", {}},
      {{"revert"}, Action::kRevert, "/etc/resolv.conf", "", {}},
      {{"--mechanism", "/etc/resolv.conf", "set", "nameservers", "1.1.1.1", "::1"},
       Action::kSetNameservers,
       "/etc/resolv.conf",
       "",
       {"1.1.1.1", "::1"}},
      {{"--mechanism", "resolvconf", "--intf", "tun0", "set", "nameservers", "10.0.0.1"},
       Action::kSetNameservers,
       "resolvconf",
       "tun0",
       {"10.0.0.1"}},
      {{"--mechanism", "resolvconf", "--intf", "tun0", "revert"}, Action::kRevert, "resolvconf", "tun0", {}},
      {{"set", "nameservers"}, Action::kSetNameservers, "/etc/resolv.conf", "", {}},
      {{"set", "--intf=wg0", "nameservers", "1.1.1.1", "--mechanism=resolvconf"},
       Action::kSetNameservers,
       "resolvconf",
       "wg0",
       {"1.1.1.1"}},
      {{"--mechanism=", "save"}, Action::kSave, "", "", {}},
      {{"--mechanism", "a", "--mechanism", "b", "save"}, Action::kSave, "b", "", {}},
      {{"set", "nameservers", "--", "1.1.1.1", "--intf"},
       Action::kSetNameservers,
       "/etc/resolv.conf",
       "",
       {"1.1.1.1", "--intf"}},
  };
  for (const auto& c : cases) {
    auto inv = ParseCommandLine(c.args);
    // The assertion ends the test at once because the lines below read the value, which a failed
    // parse does not have.
    ASSERT_TRUE(inv) << ::testing::PrintToString(c.args) << ": " << inv.error().Text();
    EXPECT_EQ(inv->action, c.action) << ::testing::PrintToString(c.args);
    EXPECT_EQ(inv->mechanism, c.mechanism) << ::testing::PrintToString(c.args);
    EXPECT_EQ(inv->intf, c.intf) << ::testing::PrintToString(c.args);
    EXPECT_EQ(inv->addresses, c.addresses) << ::testing::PrintToString(c.args);
  }
}

// UsesTool compares the whole word including case, so a path ending in resolvconf does not select
// the tool. No mechanism is refused while parsing; other values simply leave UsesTool false.
TEST(ParseCommandLine, ToolMechanismIsOnlyTheExactWord) {
  struct Case {
    std::string mechanism;
    bool tool;
  };
  const Case cases[] = {{"resolvconf", true},
                        {"/etc/resolv.conf", false},
                        {"/usr/sbin/resolvconf", false},
                        {"Resolvconf", false},
                        {"", false}};
  for (const auto& c : cases) {
    auto inv = ParseCommandLine(Args{"--mechanism", c.mechanism, "save"});
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv->UsesTool(), c.tool) << c.mechanism;
  }
}

TEST(ParseCommandLine, RefusesUnknownWordsAndFlags) {
  struct Case {
    Args args;
    std::string error;
  };
  // An unknown word is reported against the deepest command reached, so "now" is blamed on "save"
  // and not on the root. "save --intf" fails because no word is left to be the value. The last row
  // shows that a help flag does not excuse an unknown word.
  const Case cases[] = {
      {{"bogus"}, R"(unknown command "bogus" for "skyfarrow-resolvconf")"},
      {{"set", "servers"}, R"(unknown command "servers" for "skyfarrow-resolvconf set")"},
      {{"save", "now"}, R"(unknown command "now" for "skyfarrow-resolvconf save")"},
      {{"revert", "1.1.1.1"}, R"(unknown command "1.1.1.1" for "skyfarrow-resolvconf revert")"},
      {{"--bogus", "save"}, "unknown flag: --bogus"},
      {{"save", "--bogus=1"}, "unknown flag: --bogus"},
      {{"-x", "save"}, "unknown shorthand flag: 'x' in -x"},
      {{"save", "--intf"}, "flag needs an argument: --intf"},
      {{"--help=maybe", "save"}, R"(invalid argument "maybe" for "--help" flag)"},
      {{"bogus", "--help"}, R"(unknown command "bogus" for "skyfarrow-resolvconf")"},
  };
  for (const auto& c : cases) {
    auto inv = ParseCommandLine(c.args);
    ASSERT_FALSE(inv) << ::testing::PrintToString(c.args);
    EXPECT_EQ(inv.error().Text(), c.error) << ::testing::PrintToString(c.args);
  }
}

// Help is reached in two ways: by stopping at a command that only groups others, as with no words
// or "set" alone, or by a help flag on a command that could run. In the second case the flag wins
// even when an address was given.
TEST(ParseCommandLine, GroupsAndHelpFlagsGiveHelp) {
  struct Case {
    Args args;
    std::string first_line, usage;
  };
  // The first line is the long help where a command has one, as for "set", and otherwise the short
  // help, as for "save".
  const Case cases[] = {
      {{}, "skyfarrow-resolvconf is a CLI to update resolv.conf", "  skyfarrow-resolvconf [command]\n"},
      {{"--help"}, "skyfarrow-resolvconf is a CLI to update resolv.conf", "  skyfarrow-resolvconf [command]\n"},
      {{"set"}, "Set nameservers in /etc/resolv.conf", "  skyfarrow-resolvconf set [command]\n"},
      {{"set", "nameservers", "1.1.1.1", "-h"},
       "Set nameservers in /etc/resolv.conf",
       "  skyfarrow-resolvconf set nameservers <nameserver-ip> [...] [flags]\n"},
      {{"save", "--help"},
       "Save /etc/resolv.conf to /etc/skyfarrow/resolv.conf-orig",
       "  skyfarrow-resolvconf save [flags]\n"},
      {{"revert", "--help=true"},
       "Revert /etc/resolv.conf from /etc/skyfarrow/resolv.conf-orig or flush if empty",
       "  skyfarrow-resolvconf revert [flags]\n"},
  };
  for (const auto& c : cases) {
    auto inv = ParseCommandLine(c.args);
    ASSERT_TRUE(inv) << ::testing::PrintToString(c.args) << ": " << inv.error().Text();
    EXPECT_EQ(inv->action, Action::kHelp);
    // The blank line and "Usage:" belong to the match, so first_line must be the complete
    // description and not just its beginning.
    EXPECT_TRUE(inv->help.starts_with(c.first_line + "\n\nUsage:\n")) << inv->help;
    EXPECT_NE(inv->help.find(c.usage), std::string::npos) << inv->help;
    // The flags belong to the program and not to one command, so each of these help texts has to
    // list them.
    EXPECT_NE(inv->help.find("--mechanism string   Mechanism to use (default \"/etc/resolv.conf\")"), std::string::npos)
        << inv->help;
  }
  // The command list uses the short help. The newline right after "Set nameservers" proves it,
  // since the long text would go on with "in /etc/resolv.conf".
  auto root = ParseCommandLine(Args{});
  ASSERT_TRUE(root);
  EXPECT_NE(root->help.find("  revert      Revert /etc/resolv.conf"), std::string::npos) << root->help;
  EXPECT_NE(root->help.find("  set         Set nameservers\n"), std::string::npos) << root->help;
}

}  // namespace
}  // namespace cmd::resolvconf
