/*
 * Turns the argument words into an Invocation with the help of one table of commands and flags.
 * Split separates the flags from the words, Find follows the words down the table, and the last
 * command found decides between an action and help. The table stores each Action as an int that
 * ParseCommandLine casts back, so a new command needs its own enum value.
 */
#include "cmd/resolvconf/command_line.h"

#include <fmt/format.h>

#include "cmdline/cmdline.h"

namespace cmd::resolvconf {
namespace {

constexpr std::string_view kSetHelp = "Set nameservers in /etc/resolv.conf";

// Built on the first call and shared by later ones. The root and "set" are not marked runnable,
// which is why they answer with help.
const cmdline::Program& Program() {
  static const cmdline::Program program = {
      .root = {.name = std::string(kProgram),
               .short_help = "skyfarrow-resolvconf is a CLI to update resolv.conf",
               .children =
                   {
                       {.name = "revert",
                        .short_help = "Revert /etc/resolv.conf from /etc/skyfarrow/resolv.conf-orig or flush if empty",
                        .runnable = true,
                        .action = static_cast<int>(Action::kRevert)},
                       {.name = "save",
                        .short_help = "Save /etc/resolv.conf to /etc/skyfarrow/resolv.conf-orig",
                        .runnable = true,
                        .action = static_cast<int>(Action::kSave)},
                       {.name = "set",
                        .short_help = "Set nameservers",
                        .long_help = std::string(kSetHelp),
                        .children = {{.name = "nameservers",
                                      .use = "nameservers <nameserver-ip> [...]",
                                      .short_help = "Set nameservers",
                                      .long_help = std::string(kSetHelp),
                                      .runnable = true,
                                      .action = static_cast<int>(Action::kSetNameservers)}}},
                   }},
      .flags = {{.name = "intf", .value_name = "string", .usage = "Interface to configure"},
                {.name = "mechanism",
                 .value_name = "string",
                 .usage = fmt::format("Mechanism to use (default \"{}\")", kResolverFileMechanism)}},
  };
  return program;
}

// Names the parent by its whole path: "set servers" reports "servers" for "skyfarrow-resolvconf
// set".
base::Error UnknownCommand(std::string_view word, const cmdline::Path& parent) {
  return base::Errorf("unknown command {:?} for {:?}", word, cmdline::PathText(parent));
}

}  // namespace

base::Result<Invocation> ParseCommandLine(std::span<const std::string> args) {
  const cmdline::Program& program = Program();
  // A bad flag goes first: after an unknown flag the words that follow may be its value.
  auto line = cmdline::Split(program, args);
  if (!line) return base::Fail(line.error());

  const std::span<const std::string> words = line->words;
  const auto [path, used] = cmdline::Find(program, words);
  const cmdline::Command& cmd = *path.back();
  const std::span<const std::string> rest = words.subspan(used);
  // Only a group's own commands and the nameservers' addresses may follow.
  if (!rest.empty() && (!cmd.children.empty() || cmd.action != static_cast<int>(Action::kSetNameservers))) {
    return base::Fail(UnknownCommand(rest.front(), path));
  }

  Invocation inv;
  // A flag that was not given leaves the Invocation default in place; "--mechanism=" replaces it
  // with an empty string.
  if (auto it = line->flags.find("mechanism"); it != line->flags.end()) inv.mechanism = it->second;
  if (auto it = line->flags.find("intf"); it != line->flags.end()) inv.intf = it->second;
  // Leftover words were refused above, so "bogus --help" is an error and does not reach this
  // point.
  if (line->help || !cmd.runnable) {
    inv.action = Action::kHelp;
    inv.help = cmdline::Help(program, path);
    return inv;
  }
  inv.action = static_cast<Action>(cmd.action);
  // For save and revert rest is empty here. The addresses are passed on unchecked, and "set
  // nameservers" without any is accepted.
  inv.addresses.assign(rest.begin(), rest.end());
  return inv;
}

}  // namespace cmd::resolvconf
