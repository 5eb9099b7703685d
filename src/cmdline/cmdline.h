// The command lines of the helper programs: commands named by words ("route add"), flags that may
// stand anywhere before "--" ("--name", "--name=value", "--name value" for a flag that takes a
// value, "-abc" for one-letter switches, "-h"/"--help" always), and a command's help text.
// Each program keeps its own rules for words its commands do not know.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace cmdline {

struct Flag {
  char shorthand = 0;      // one letter, or none
  std::string name;        // without "--"
  std::string value_name;  // what the flag takes ("string"); empty for a switch
  std::string usage;       // one line, with any "(default ...)" note
};

struct Command {
  std::string name;
  std::string use;  // the usage words after the parent's path; the name when empty
  std::string short_help;
  std::string long_help;  // short_help when empty
  bool runnable = false;
  int action = 0;  // the program's own tag for what the command does
  std::vector<Command> children;
};

struct Program {
  Command root;               // named after the program
  std::vector<Flag> flags;    // taken by every command: the root's "Flags", "Global Flags" below it
  bool help_command = false;  // lists a "help" command at the root
};

// The commands from the root to the one named, root first.
using Path = std::vector<const Command*>;

struct Line {
  std::vector<std::string> words;            // everything that is not a flag, in order
  std::map<std::string, std::string> flags;  // by name; "true" or "false" for a switch; the last wins
  bool help = false;
};

// Splits args into words and flags. Fails on the first bad flag: "unknown flag: --x", "unknown
// shorthand flag: 'x' in -x", "flag needs an argument: --x", "invalid argument \"x\" for \"--x\"
// flag". A switch takes "true", "1", "t", "T", "TRUE", "True" and the like for false.
base::Result<Line> Split(const Program& program, std::span<const std::string> args);

struct Found {
  Path path;
  size_t used = 0;  // how many words named the commands
};
// The longest chain of commands that words name from the root.
Found Find(const Program& program, std::span<const std::string> words);

// "skyfarrow-ip route add".
std::string PathText(const Path& path);
// The command's usage: how it is called, its commands and its flags.
std::string Usage(const Program& program, const Path& path);
// Its description, then its usage.
std::string Help(const Program& program, const Path& path);

}  // namespace cmdline
