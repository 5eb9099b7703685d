/*
 * Reads the daemon's arguments from left to right into a Parsed value, stopping at the first
 * non-option, at "--", at a help request or at the first error. Options set before the stop stay
 * in the result, so a failed parse can still carry some of them. The usage text is built
 * separately, from the same default paths that the options start with.
 */
#include "cmd/daemon/options.h"

#include <fmt/format.h>

#include <optional>

namespace daemonmain {
namespace {

std::optional<bool> ParseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

}  // namespace

std::string Usage(const std::string& program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -config string\n    \tHCL configuration file (default \"{}\")\n"
      "  -network-type string\n    \tDaemon IPC server network type (default \"unix\")\n"
      "  -proxy string\n    \tDaemon IPC proxy address\n"
      "  -socket string\n    \tDaemon IPC socket file (default \"{}\")\n"
      "  -version\n    \tPrint the version of this application\n",
      program, kDefaultConfig, kDefaultSocket);
}

Parsed ParseOptions(const std::vector<std::string>& args) {
  Parsed p;
  // Sets the error fields on the shared p and returns a copy, so an error site can leave the parse
  // with one return.
  auto fail = [&](std::string err) {
    p.exit_status = 2;
    p.err = std::move(err);
    p.usage = true;
    return p;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first non-option ends the options
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--"
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", a));
    std::optional<std::string> value;
    // The first "=" splits, so "-proxy=a=b" gives the value "a=b", and "-config=" gives an empty
    // value that still counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      p.exit_status = 0;
      p.usage = true;
      return p;
    }
    if (name == "version") {
      // A bare flag does not take the next argument: "-version false" sets true, then parsing
      // stops at "false".
      if (!value) {
        p.options.version = true;
        continue;
      }
      auto b = ParseBool(*value);
      if (!b) return fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
      p.options.version = *b;
      continue;
    }
    std::string* target = nullptr;
    if (name == "config") target = &p.options.config;
    else if (name == "socket") target = &p.options.socket;
    else if (name == "network-type") target = &p.options.network_type;
    else if (name == "proxy") target = &p.options.proxy;
    if (!target) return fail(fmt::format("flag provided but not defined: -{}", name));
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken even if it starts with a dash; advancing i keeps it from being
      // read as an option.
      value = args[++i];
    }
    *target = *value;
  }
  return p;
}

}  // namespace daemonmain
