// The command tree of skyfarrow-ip, its flags and help, and the one call to the daemon.
#include <charconv>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include <grpcpp/client_context.h>

#include "cmd/iproute/iproute.h"
#include "cmd/iproute/words.h"
#include "ipc/iproute.grpc.pb.h"
#include "rpc/client.h"
#include "rpc/status_error.h"

namespace cmd::iproute {

const base::Error ErrIncompleteArguments = base::NewError("incomplete arguments");
const base::Error ErrLinkAction = base::NewError("link action must be either up or down");
const base::Error ErrLinkSetting = base::NewError("additional link setting invalid");
const base::Error ErrMTU = base::NewError("MTU must be a non-zero numerical value");
const base::Error ErrNotEnoughArguments = base::NewError("not enough arguments");

std::optional<int32_t> ParseInt32(std::string_view word) {
  bool negative = false;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    negative = word[0] == '-';
    word.remove_prefix(1);
  }
  if (word.empty()) return std::nullopt;
  int64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), magnitude);
  if (ec != std::errc() || end != word.data() + word.size() || magnitude < 0) return std::nullopt;
  const int64_t value = negative ? -magnitude : magnitude;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

namespace {

enum class Action { kNone, kAddrAdd, kAddrDel, kLinkSetDev, kRouteAdd, kRouteDel };

struct Command {
  std::string name;
  std::string short_text;
  std::string long_text;
  Action action = Action::kNone;
  std::vector<Command> children;
};

const Command& Tree() {
  static const Command root = {
      std::string(kProgram),
      "iproute utility for SkyFarrow",
      "iproute utility that instructs the daemon to perform network configuration",
      Action::kNone,
      {
          {"addr",
           "Assign addresses and netmasks",
           "",
           Action::kNone,
           {
               {"add", "Add an address for device", "", Action::kAddrAdd, {}},
               {"del", "Delete an address for device", "", Action::kAddrDel, {}},
           }},
          {"link",
           "Configure an interface",
           "",
           Action::kNone,
           {
               {"set",
                "Set an option",
                "",
                Action::kNone,
                {{"dev", "Set an option for a device", "", Action::kLinkSetDev, {}}}},
           }},
          {"route",
           "Add/Delete routing table entries",
           "",
           Action::kNone,
           {
               {"add", "Add a route", "", Action::kRouteAdd, {}},
               {"del", "Delete a route", "", Action::kRouteDel, {}},
           }},
      }};
  return root;
}

constexpr std::string_view kIPv6Usage = "Inform the application that ipv6 is involved";

const Command* Child(const Command& c, std::string_view name) {
  for (const auto& child : c.children) {
    if (child.name == name) return &child;
  }
  return nullptr;
}

std::string PathText(const std::vector<const Command*>& path) {
  std::string s;
  for (const auto* c : path) {
    if (!s.empty()) s += ' ';
    s += c->name;
  }
  return s;
}

std::string Padded(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// Usage of the command at the end of `path`: its form, commands and flags.
std::string Usage(const std::vector<const Command*>& path) {
  const Command& c = *path.back();
  const bool is_root = path.size() == 1;
  const std::string name = PathText(path);
  std::string s = "Usage:\n";
  if (c.children.empty()) {
    s += "  " + name + " [words] [flags]\n";
  } else {
    s += "  " + name + " [command]\n\nAvailable Commands:\n";
    for (const auto& child : c.children) {
      s += "  " + Padded(child.name, 12) + child.short_text + "\n";
    }
    if (is_root) s += "  " + Padded("help", 12) + "Help about any command\n";
  }
  s += "\nFlags:\n  -h, --help   help for " + c.name + "\n";
  if (is_root) {
    s += "  -6, --ipv6   " + std::string(kIPv6Usage) + "\n";
  } else {
    s += "\nGlobal Flags:\n  -6, --ipv6   " + std::string(kIPv6Usage) + "\n";
  }
  if (!c.children.empty()) {
    s += "\nUse \"" + name + " [command] --help\" for more information about a command.\n";
  }
  return s;
}

// Help: the description, then the usage.
std::string Help(const std::vector<const Command*>& path) {
  const Command& c = *path.back();
  return (c.long_text.empty() ? c.short_text : c.long_text) + "\n\n" + Usage(path);
}

struct Flags {
  bool ipv6 = false;
  bool help = false;
};

// Splits the command line into flags and words; flags may stand anywhere before "--".
base::Result<std::vector<std::string>> SplitFlags(std::span<const std::string> args,
                                                  Flags& flags) {
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.starts_with("--")) {
      const std::string_view body = std::string_view(a).substr(2);
      const size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      bool* target = name == "ipv6" ? &flags.ipv6 : name == "help" ? &flags.help : nullptr;
      if (target == nullptr) return base::Fail(base::Errorf("unknown flag: --{}", name));
      if (eq == std::string_view::npos) {
        *target = true;
        continue;
      }
      const std::string_view value = body.substr(eq + 1);
      if (value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" ||
          value == "True") {
        *target = true;
      } else if (value == "false" || value == "0" || value == "f" || value == "F" ||
                 value == "FALSE" || value == "False") {
        *target = false;
      } else {
        return base::Fail(base::Errorf("invalid argument \"{}\" for \"--{}\" flag", value, name));
      }
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      for (char ch : std::string_view(a).substr(1)) {
        if (ch == '6') {
          flags.ipv6 = true;
        } else if (ch == 'h') {
          flags.help = true;
        } else {
          return base::Fail(base::Errorf("unknown shorthand flag: '{}' in {}", ch, a));
        }
      }
      continue;
    }
    words.push_back(a);
  }
  return words;
}

// A parser error: reported with the usage on standard error, its text again on standard output.
int ParserError(const base::Error& err, const std::vector<const Command*>& path,
                const Environment& env) {
  env.err << "Error: " << err.Text() << "\n" << Usage(path) << "\n";
  env.out << err.Text() << "\n";
  return 1;
}

int Refuse(const base::Error& err, const Environment& env) {
  env.err << err.Text() << "\n";
  return 1;
}

using Request = std::variant<AddrRequest, LinkSetRequest, TableRequest>;

base::Result<Request> RequestFor(Action action, std::span<const std::string> words, bool ipv6) {
  auto wrap = [](auto r) -> base::Result<Request> {
    if (!r) return base::Fail(r.error());
    return Request(std::move(*r));
  };
  switch (action) {
    case Action::kAddrAdd:
      return wrap(AddrRequestFrom(AddAddr, words, ipv6));
    case Action::kAddrDel:
      return wrap(AddrRequestFrom(DelAddr, words, ipv6));
    case Action::kLinkSetDev:
      return wrap(LinkSetRequestFrom(words));
    case Action::kRouteAdd:
      return wrap(TableRequestFrom(AddTable, words, ipv6));
    case Action::kRouteDel:
      return wrap(TableRequestFrom(DelTable, words, ipv6));
    case Action::kNone:
      break;
  }
  return base::Fail(base::NewError("no action"));
}

grpc::Status Call(IPRoute::Stub& stub, const Request& request) {
  grpc::ClientContext ctx;
  if (const auto* r = std::get_if<AddrRequest>(&request)) {
    AddrResponse resp;
    return stub.Addr(&ctx, *r, &resp);
  }
  if (const auto* r = std::get_if<LinkSetRequest>(&request)) {
    LinkSetResponse resp;
    return stub.LinkSet(&ctx, *r, &resp);
  }
  TableResponse resp;
  return stub.Table(&ctx, std::get<TableRequest>(request), &resp);
}

// Lexical clean of an absolute path.
std::string Clean(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

base::Result<std::string> SocketPath(const Environment& env) {
  const std::string path = env.socket.empty() ? std::string(kDefaultSocket) : env.socket;
  if (path.starts_with('/')) return path;
  auto cwd = env.working_dir();
  if (!cwd) return base::Fail(cwd.error());
  return Clean(*cwd + "/" + path);
}

int Run(std::span<const std::string> args, const Environment& env) {
  Flags flags;
  auto words = SplitFlags(args, flags);

  // The command is found from the words alone, so that a flag error can show its usage.
  std::vector<const Command*> path = {&Tree()};
  std::vector<std::string> rest = words ? *words : std::vector<std::string>{};
  size_t used = 0;
  bool help_command = false;
  if (!rest.empty() && rest[0] == "help" && !flags.help) {
    help_command = true;
    used = 1;
  }
  while (used < rest.size()) {
    const Command* next = Child(*path.back(), rest[used]);
    if (next == nullptr) break;
    path.push_back(next);
    ++used;
  }
  if (!words) return ParserError(words.error(), path, env);
  if (help_command || flags.help) {
    env.out << Help(path);
    return 0;
  }
  if (path.size() == 1 && used < rest.size()) {
    return ParserError(base::Errorf("unknown command \"{}\" for \"{}\"", rest[used], kProgram),
                       path, env);
  }
  const Command& command = *path.back();
  if (command.action == Action::kNone) {  // a group, alone or with words it does not know
    env.out << Help(path);
    return 0;
  }

  const std::span<const std::string> command_words(rest.data() + used, rest.size() - used);
  auto request = RequestFor(command.action, command_words, flags.ipv6);
  if (!request) return Refuse(request.error(), env);

  auto socket = SocketPath(env);
  if (!socket) return Refuse(socket.error(), env);
  auto client = rpc::NewClient("unix://" + *socket);
  if (!client) {
    return Refuse(base::WrapWithText(client.error(),
                                     "no response from the daemon: " + client.error().Text()),
                  env);
  }
  auto stub = IPRoute::NewStub(client->conn());
  const grpc::Status status = Call(*stub, *request);
  stub.reset();
  (void)client->Close();
  if (!status.ok()) {
    return Refuse(base::Errorf("iproute failure: {}", rpc::StatusErrorOf(status)), env);
  }
  return 0;
}

}  // namespace cmd::iproute
