/*
 * Feeds one fixed program description through splitting, command lookup and help rendering, and
 * compares every result exactly. The Split tests check words, flags and the help switch apart from
 * each other, then the text of the first error. The help test takes its paths from Find and hands
 * them on to Help and PathText, so lookup and rendering are checked together.
 */
#include "cmdline/cmdline.h"

#include <gtest/gtest.h>

namespace cmdline {
namespace {

using Args = std::vector<std::string>;

// Static because the paths Find returns hold pointers to these commands and must stay valid after
// the call.
const Program& Tool() {
  static const Program p = {
      .root = {.name = "tool",
               .short_help = "A tool",
               .children = {{.name = "run",
                             .use = "run <what> [...]",
                             .short_help = "Run something",
                             .long_help = "Run something now",
                             .runnable = true,
                             .action = 1}}},
      .flags = {{.shorthand = 'v', .name = "verbose", .usage = "Say more"},
                {.name = "dir", .value_name = "string", .usage = "Where to run (default \"/\")"}},
      .help_command = true,
  };
  return p;
}

TEST(Split, FlagsStandAnywhereBeforeTheEndMark) {
  struct Case {
    Args args;
    Args words;
    std::map<std::string, std::string> flags;
    bool help;
  };
  // "--dir /a" takes the next argument as its value, so "/a" is missing from the words. In the
  // last row "--help=0" undoes the earlier "-h", a lone "-" counts as a word, and "--" itself is
  // dropped while "-v" and "--x" after it stay words.
  const Case cases[] = {
      {{"run", "-v", "x", "--dir", "/a", "y"}, {"run", "x", "y"}, {{"verbose", "true"}, {"dir", "/a"}}, false},
      {{"--dir=", "--verbose=F", "run"}, {"run"}, {{"verbose", "false"}, {"dir", ""}}, false},
      {{"-hv", "--dir=b", "--dir=c"}, {}, {{"verbose", "true"}, {"dir", "c"}}, true},
      {{"-h", "--help=0", "-", "--", "-v", "--x"}, {"-", "-v", "--x"}, {}, false},
  };
  for (const auto& c : cases) {
    auto line = Split(Tool(), c.args);
    ASSERT_TRUE(line) << ::testing::PrintToString(c.args) << ": " << line.error().Text();
    EXPECT_EQ(line->words, c.words) << ::testing::PrintToString(c.args);
    EXPECT_EQ(line->flags, c.flags) << ::testing::PrintToString(c.args);
    EXPECT_EQ(line->help, c.help) << ::testing::PrintToString(c.args);
  }
}

TEST(Split, RefusesTheFirstBadFlag) {
  // In "-vx" the known v passes and x fails; the message quotes the whole group, and "--nope"
  // after it is not reached.
  const std::pair<Args, std::string> cases[] = {
      {{"--nope", "-x"}, "unknown flag: --nope"},
      {{"-vx", "--nope"}, "unknown shorthand flag: 'x' in -vx"},
      {{"run", "--dir"}, "flag needs an argument: --dir"},
      {{"--verbose=maybe"}, R"(invalid argument "maybe" for "--verbose" flag)"},
      {{"--help=\"q\""}, R"(invalid argument "\"q\"" for "--help" flag)"},
  };
  for (const auto& [args, error] : cases) {
    auto line = Split(Tool(), args);
    ASSERT_FALSE(line) << ::testing::PrintToString(args);
    EXPECT_EQ(line.error().Text(), error);
  }
}

TEST(Help, ListsCommandsAndAlignsFlagColumns) {
  auto root = Find(Tool(), Args{"x"});
  EXPECT_EQ(root.used, 0u);
  EXPECT_EQ(Help(Tool(), root.path),
            "A tool\n\n"
            "Usage:\n"
            "  tool [command]\n\n"
            "Available Commands:\n"
            "  run         Run something\n"
            "  help        Help about any command\n\n"
            "Flags:\n"
            "  -h, --help         help for tool\n"
            "  -v, --verbose      Say more\n"
            "      --dir string   Where to run (default \"/\")\n\n"
            "Use \"tool [command] --help\" for more information about a command.\n");
  // "x" is no child of run, so used stays at 1 and tells the caller where the command's own
  // arguments begin.
  auto run = Find(Tool(), Args{"run", "x"});
  EXPECT_EQ(run.used, 1u);
  EXPECT_EQ(PathText(run.path), "tool run");
  // Each flag section is aligned by itself: "--help" stands close to its text here, but is padded
  // to the width of "--dir string" in the root's single list.
  EXPECT_EQ(Help(Tool(), run.path),
            "Run something now\n\n"
            "Usage:\n"
            "  tool run <what> [...] [flags]\n\n"
            "Flags:\n"
            "  -h, --help   help for run\n\n"
            "Global Flags:\n"
            "  -v, --verbose      Say more\n"
            "      --dir string   Where to run (default \"/\")\n");
}

}  // namespace
}  // namespace cmdline
