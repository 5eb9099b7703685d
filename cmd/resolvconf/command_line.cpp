#include "cmd/resolvconf/command_line.h"

#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace cmd::resolvconf {
namespace {

struct Command {
  std::string_view path;   // words after the program name
  std::string_view use;    // usage line after the parent path
  std::string_view short_help;
  std::string_view long_help;
  std::vector<const Command*> children;
  bool runnable;
};

const Command kNameservers{"set nameservers", "nameservers <nameserver-ip> [...]", "Set nameservers",
                           "Set nameservers in /etc/resolv.conf", {}, true};
const Command kSet{"set", "set", "Set nameservers", "Set nameservers in /etc/resolv.conf", {&kNameservers}, false};
const Command kSave{"save", "save", "Save /etc/resolv.conf to /etc/skyfarrow/resolv.conf-orig", "", {}, true};
const Command kRevert{"revert",
                      "revert",
                      "Revert /etc/resolv.conf from /etc/skyfarrow/resolv.conf-orig or flush if empty",
                      "",
                      {},
                      true};
const Command kRoot{"",
                    "",
                    "skyfarrow-resolvconf is a CLI to update resolv.conf",
                    "skyfarrow-resolvconf is a CLI to update resolv.conf",
                    {&kRevert, &kSave, &kSet},
                    false};

constexpr std::string_view kGlobalFlags =
    "      --intf string        Interface to configure\n"
    "      --mechanism string   Mechanism to use (default \"/etc/resolv.conf\")\n";

std::string CommandPath(const Command& c) {
  return c.path.empty() ? std::string(kProgram) : fmt::format("{} {}", kProgram, c.path);
}

std::string Help(const Command& c) {
  std::string out;
  out += c.long_help.empty() ? c.short_help : c.long_help;
  out += "\n\nUsage:\n";
  if (c.runnable) {
    std::string parent = CommandPath(c);
    parent.resize(parent.rfind(' '));
    out += fmt::format("  {} {} [flags]\n", parent, c.use);
  }
  if (!c.children.empty()) out += fmt::format("  {} [command]\n", CommandPath(c));
  if (!c.children.empty()) {
    out += "\nAvailable Commands:\n";
    for (const Command* child : c.children) {
      std::string_view name = child->path.substr(child->path.rfind(' ') + 1);
      out += fmt::format("  {:<11} {}\n", name, child->short_help);
    }
  }
  std::string_view name = c.path.empty() ? kProgram : c.path.substr(c.path.rfind(' ') + 1);
  if (c.path.empty()) {
    out += fmt::format("\nFlags:\n  -h, --help               help for {}\n{}", name, kGlobalFlags);
  } else {
    out += fmt::format("\nFlags:\n  -h, --help   help for {}\n\nGlobal Flags:\n{}", name, kGlobalFlags);
  }
  if (!c.children.empty()) {
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", CommandPath(c));
  }
  return out;
}

struct Scan {
  std::vector<std::string> words;
  std::optional<base::Error> flag_error;  // the first bad flag
  bool help = false;
};

// Splits the arguments into command words and flags, in one pass from left to right.
Scan ScanArgs(std::span<const std::string> args, Invocation& inv) {
  Scan scan;
  auto fail = [&](base::Error err) {
    if (!scan.flag_error) scan.flag_error = std::move(err);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      scan.words.insert(scan.words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.starts_with("--")) {
      std::string_view body = std::string_view(a).substr(2);
      std::string_view name = body.substr(0, body.find('='));
      std::optional<std::string> value;
      if (name.size() < body.size()) value = std::string(body.substr(name.size() + 1));
      if (name == "help") {
        if (value) {
          if (*value == "true") scan.help = true;
          else if (*value != "false") fail(base::Errorf("invalid argument {:?} for \"--help\" flag", *value));
        } else {
          scan.help = true;
        }
        continue;
      }
      std::string* target = name == "mechanism" ? &inv.mechanism : name == "intf" ? &inv.intf : nullptr;
      if (!target) {
        fail(base::Errorf("unknown flag: --{}", name));
        continue;
      }
      if (!value) {
        if (i + 1 >= args.size()) {
          fail(base::Errorf("flag needs an argument: --{}", name));
          continue;
        }
        value = args[++i];
      }
      *target = *value;
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      for (char c : std::string_view(a).substr(1)) {
        if (c == 'h') {
          scan.help = true;
        } else {
          fail(base::Errorf("unknown shorthand flag: {:?} in {}", c, a));
          break;
        }
      }
      continue;
    }
    scan.words.push_back(a);
  }
  return scan;
}

base::Error UnknownCommand(std::string_view word, const Command& parent) {
  return base::Errorf("unknown command {:?} for {:?}", word, CommandPath(parent));
}

}  // namespace

base::Result<Invocation> ParseCommandLine(std::span<const std::string> args) {
  Invocation inv;
  Scan scan = ScanArgs(args, inv);
  // A bad flag goes first: after an unknown flag the words that follow may be its value.
  if (scan.flag_error) return base::Fail(*scan.flag_error);

  const Command* cmd = &kRoot;
  std::size_t used = 0;
  while (used < scan.words.size() && !cmd->children.empty()) {
    const Command* next = nullptr;
    for (const Command* child : cmd->children) {
      if (child->path.substr(child->path.rfind(' ') + 1) == scan.words[used]) next = child;
    }
    if (!next) return base::Fail(UnknownCommand(scan.words[used], *cmd));
    cmd = next;
    ++used;
  }
  std::span<const std::string> rest(scan.words.begin() + static_cast<std::ptrdiff_t>(used), scan.words.end());
  if (cmd != &kNameservers && !rest.empty()) return base::Fail(UnknownCommand(rest.front(), *cmd));

  if (scan.help || !cmd->runnable) {
    inv.action = Action::kHelp;
    inv.help = Help(*cmd);
    return inv;
  }
  if (cmd == &kNameservers) {
    inv.action = Action::kSetNameservers;
    inv.addresses.assign(rest.begin(), rest.end());
  } else if (cmd == &kSave) {
    inv.action = Action::kSave;
  } else {
    inv.action = Action::kRevert;
  }
  return inv;
}

}  // namespace cmd::resolvconf
