/*
 * Turns an argument list into flags and words, resolves words to a command, and renders the help
 * text for it. Split needs only the program's flag list and does not know the commands. Find walks
 * the command tree from the root and yields the path that Usage and Help take, with the chosen
 * command last. Running the command is left to the caller.
 */
#include "cmdline/cmdline.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace cmdline {
namespace {

// Set recognises this flag by its address, so the lookups must return this very object. They test
// it first, so it wins over a program flag with the same name or letter.
const Flag kHelpFlag{'h', "help", "", ""};

// An empty result means no accepted spelling, which Split reports as an error; "yes" and the empty
// value of "--help=" both end there.
std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

const Flag* Named(const Program& program, std::string_view name) {
  if (name == kHelpFlag.name) return &kHelpFlag;
  for (const auto& f : program.flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const Flag* Lettered(const Program& program, char letter) {
  if (letter == kHelpFlag.shorthand) return &kHelpFlag;
  for (const auto& f : program.flags) {
    // Flags that take a value are skipped, so they work in their long form only and a letter never
    // consumes an argument.
    if (f.shorthand != 0 && f.shorthand == letter && f.value_name.empty()) return &f;
  }
  return nullptr;
}

void Set(Line& line, const Flag& flag, std::string value) {
  if (&flag == &kHelpFlag) {
    line.help = value == "true";
    return;
  }
  // A repeated flag keeps its last value.
  line.flags[flag.name] = std::move(value);
}

// The flag column: "  -h, --help" or "      --intf string".
std::string FlagName(const Flag& f) {
  std::string s = f.shorthand != 0 ? fmt::format("  -{}, --{}", f.shorthand, f.name) : "      --" + f.name;
  if (!f.value_name.empty()) s += " " + f.value_name;
  return s;
}

// The flags as a table whose usage column starts three spaces after the longest name.
std::string FlagTable(const std::vector<Flag>& flags) {
  size_t width = 0;
  for (const auto& f : flags) width = std::max(width, FlagName(f).size());
  std::string out;
  for (const auto& f : flags) out += fmt::format("{:<{}}   {}\n", FlagName(f), width, f.usage);
  return out;
}

}  // namespace

// Flags may stand before, between or after words. The first bad flag ends the split with an error,
// and no partial line is returned.
base::Result<Line> Split(const Program& program, std::span<const std::string> args) {
  Line line;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      line.words.insert(line.words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.starts_with("--")) {
      const std::string_view body = std::string_view(a).substr(2);
      // Only the first "=" separates, so "--filter=a=b" gives the name "filter" and the value
      // "a=b". Without one, eq is npos and the name is the whole body.
      const size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      const Flag* flag = Named(program, name);
      if (flag == nullptr) return base::Fail(base::Errorf("unknown flag: --{}", name));
      std::optional<std::string> value;
      if (eq != std::string_view::npos) value = std::string(body.substr(eq + 1));
      if (flag->value_name.empty()) {
        // A switch never takes the next argument: "--help false" turns help on and leaves "false"
        // as a word.
        std::optional<bool> on = value ? ParseBool(*value) : true;
        if (!on) return base::Fail(base::Errorf("invalid argument {:?} for \"--{}\" flag", *value, name));
        Set(line, *flag, *on ? "true" : "false");
        continue;
      }
      if (!value) {
        if (i + 1 >= args.size()) return base::Fail(base::Errorf("flag needs an argument: --{}", name));
        // The next argument is taken whatever it looks like, even "--" or another flag, and the
        // increment keeps the loop from reading it again.
        value = args[++i];
      }
      Set(line, *flag, std::move(*value));
      continue;
    }
    // A lone "-" is too short for this branch and becomes a word. Several letters may share one
    // dash, each setting its own switch.
    if (a.size() > 1 && a[0] == '-') {
      for (char letter : std::string_view(a).substr(1)) {
        const Flag* flag = Lettered(program, letter);
        if (flag == nullptr) return base::Fail(base::Errorf("unknown shorthand flag: {:?} in {}", letter, a));
        Set(line, *flag, "true");
      }
      continue;
    }
    line.words.push_back(a);
  }
  return line;
}

Found Find(const Program& program, std::span<const std::string> words) {
  // The path starts with the root and is therefore never empty, which Usage relies on. It points
  // into program, so program must outlive the result.
  Found found{.path = {&program.root}};
  while (found.used < words.size()) {
    const auto& children = found.path.back()->children;
    auto next =
        std::find_if(children.begin(), children.end(), [&](const Command& c) { return c.name == words[found.used]; });
    // The first word that names no child ends the walk; used then tells the caller where the
    // remaining words start.
    if (next == children.end()) break;
    found.path.push_back(&*next);
    ++found.used;
  }
  return found;
}

std::string PathText(const Path& path) {
  std::string s;
  for (const auto* c : path) {
    if (!s.empty()) s += ' ';
    s += c->name;
  }
  return s;
}

std::string Usage(const Program& program, const Path& path) {
  const Command& c = *path.back();
  const bool is_root = path.size() == 1;
  const std::string name = PathText(path);
  std::string s = "Usage:\n";
  if (c.runnable) {
    // Only the ancestors are joined here, because use repeats the command's own name: with the
    // root "app" and use "get KEY" the line reads "app get KEY [flags]".
    std::string line = PathText(Path(path.begin(), path.end() - 1));
    if (!line.empty()) line += ' ';
    line += c.use.empty() ? c.name : c.use;
    s += fmt::format("  {} [flags]\n", line);
  }
  if (!c.children.empty()) {
    s += fmt::format("  {} [command]\n\nAvailable Commands:\n", name);
    for (const auto& child : c.children) s += fmt::format("  {:<11} {}\n", child.name, child.short_help);
    if (is_root && program.help_command) s += fmt::format("  {:<11} {}\n", "help", "Help about any command");
  }
  std::vector<Flag> local = {Flag{kHelpFlag.shorthand, kHelpFlag.name, "", "help for " + c.name}};
  // At the root the program's flags belong to the command itself; below it they move to the
  // "Global Flags" table.
  if (is_root) local.insert(local.end(), program.flags.begin(), program.flags.end());
  s += "\nFlags:\n" + FlagTable(local);
  if (!is_root && !program.flags.empty()) s += "\nGlobal Flags:\n" + FlagTable(program.flags);
  if (!c.children.empty()) {
    s += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", name);
  }
  return s;
}

std::string Help(const Program& program, const Path& path) {
  const Command& c = *path.back();
  return (c.long_help.empty() ? c.short_help : c.long_help) + "\n\n" + Usage(program, path);
}

}  // namespace cmdline
