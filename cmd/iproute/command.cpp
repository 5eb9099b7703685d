// The command tree of skyfarrow-ip, its flags and help, and the one call to the daemon.
#include <charconv>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include <grpcpp/client_context.h>

#include "cmd/iproute/iproute.h"
#include "cmd/iproute/words.h"
#include "cmdline/cmdline.h"
#include "ipc/iproute.grpc.pb.h"
#include "rpc/client.h"
#include "rpc/status_error.h"

namespace cmd::iproute {

const base::Error ErrIncompleteArguments = base::NewError("incomplete arguments");
const base::Error ErrLinkAction = base::NewError("link action must be either up or down");
const base::Error ErrLinkSetting = base::NewError("additional link setting invalid");
const base::Error ErrMTU = base::NewError("MTU must be a non-zero numerical value");
const base::Error ErrNotEnoughArguments = base::NewError("not enough arguments");

// Reads a whole word as a decimal int32 with an optional sign, or gives nullopt. The sign is
// stripped by hand because std::from_chars accepts no leading "+": "+1400" gives 1400, and a lone
// "-" leaves an empty word and is refused.
std::optional<int32_t> ParseInt32(std::string_view word) {
  bool negative = false;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    negative = word[0] == '-';
    word.remove_prefix(1);
  }
  if (word.empty()) return std::nullopt;
  // Parsing in 64 bits leaves room to check the range after the sign is applied: "-2147483648"
  // fits, while "2147483648" is one too large and is refused.
  int64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), magnitude);
  // Parsing must reach the end of the word, so "1500b" is refused although from_chars reads 1500.
  // For "--5" the remaining "-5" parses as a negative magnitude, which is refused too.
  if (ec != std::errc() || end != word.data() + word.size() || magnitude < 0) return std::nullopt;
  const int64_t value = negative ? -magnitude : magnitude;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

namespace {

enum Action { kNone, kAddrAdd, kAddrDel, kLinkSetDev, kRouteAdd, kRouteDel };

cmdline::Command Leaf(std::string name, std::string short_help, Action action) {
  // Built before name is moved from in the return statement; afterwards its content could not be
  // relied on.
  std::string use = name + " [words]";
  return {.name = std::move(name),
          .use = std::move(use),
          .short_help = std::move(short_help),
          .runnable = true,
          .action = action};
}

// The tree is built on the first call and lives until the program ends. That matters because a
// cmdline::Path holds pointers to its commands. The leaves alone set runnable and an action; a new
// leaf also needs an Action value and a case in RequestFor.
const cmdline::Program& Program() {
  static const cmdline::Program
      program =
          {
              .root = {.name = std::string(kProgram),
                       .short_help = "iproute utility for SkyFarrow",
                       .long_help = "iproute utility that instructs the daemon to perform network configuration",
                       .children =
                           {
                               {.name = "addr",
                                .short_help = "Assign addresses and netmasks",
                                .children =
                                    {
                                        Leaf("add", "Add an address for device", kAddrAdd),
                                        Leaf("del", "Delete an address for device", kAddrDel),
                                    }},
                               {.name = "link",
                                .short_help = "Configure an interface",
                                .children = {{.name = "set",
                                              .short_help = "Set an option",
                                              .children = {Leaf("dev", "Set an option for a device", kLinkSetDev)}}}},
                               {.name = "route",
                                .short_help = "Add/Delete routing table entries",
                                .children =
                                    {
                                        Leaf("add", "Add a route", kRouteAdd),
                                        Leaf("del", "Delete a route", kRouteDel),
                                    }},
                           }},
              .flags = {{.shorthand = '6', .name = "ipv6", .usage = "Inform the application that ipv6 is involved"}},
              .help_command = true,
          };
  return program;
}

// A parser error: reported with the usage on standard error, its text again on standard output.
int ParserError(const base::Error& err, const cmdline::Path& path, const Environment& env) {
  env.err << "Error: " << err.Text() << "\n" << cmdline::Usage(Program(), path) << "\n";
  env.out << err.Text() << "\n";
  return 1;
}

// For errors found after the command line itself was understood: one line on standard error, with
// no usage and nothing on standard output, unlike ParserError.
int Refuse(const base::Error& err, const Environment& env) {
  env.err << err.Text() << "\n";
  return 1;
}

using Request = std::variant<AddrRequest, LinkSetRequest, TableRequest>;

// Hands the words to the converter for the action and brings the differing result types into one
// variant, passing errors on unchanged. The link converter takes no ipv6 argument, so -6 before
// "link set dev" is accepted and has no effect on the request.
base::Result<Request> RequestFor(int action, std::span<const std::string> words, bool ipv6) {
  auto wrap = [](auto r) -> base::Result<Request> {
    if (!r) return base::Fail(r.error());
    return Request(std::move(*r));
  };
  switch (action) {
    case kAddrAdd: return wrap(AddrRequestFrom(AddAddr, words, ipv6));
    case kAddrDel: return wrap(AddrRequestFrom(DelAddr, words, ipv6));
    case kLinkSetDev: return wrap(LinkSetRequestFrom(words));
    case kRouteAdd: return wrap(TableRequestFrom(AddTable, words, ipv6));
    case kRouteDel: return wrap(TableRequestFrom(DelTable, words, ipv6));
    default: break;
  }
  return base::Fail(base::NewError("no action"));
}

// Picks the RPC by the type held in the variant and returns its status; the response is dropped.
// The last step is a plain std::get, so a further alternative in Request needs its own branch, or
// it would throw std::bad_variant_access here.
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
  // These are views into path, so its buffer must outlive the loop that builds the result. The
  // temporary passed by SocketPath lives until the call returns.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // A ".." with nothing left to remove is dropped, so the path cannot climb above the root:
      // "/w/../../../c.sock" becomes "/c.sock".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    // Steps past the slash. After the last part start is size + 1, which ends the loop; a trailing
    // slash first yields one empty part, which is skipped.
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
  // Absolute paths leave before the working directory is asked for, so a failure to find that
  // directory matters just for relative ones.
  if (path.starts_with('/')) return path;
  auto cwd = env.working_dir();
  if (!cwd) return base::Fail(cwd.error());
  return Clean(*cwd + "/" + path);
}

// The steps run from cheap to costly: split, help, unknown command, request, socket path, and the
// daemon last. Badly formed words are therefore refused without a connection. Help and success
// return 0, and each failure returns 1.
int Run(std::span<const std::string> args, const Environment& env) {
  const cmdline::Program& program = Program();
  auto line = cmdline::Split(program, args);
  if (!line) return ParserError(line.error(), {&program.root}, env);

  std::span<const std::string> rest = line->words;
  const bool help_command = !rest.empty() && rest[0] == "help" && !line->help;
  // With the word "help" removed, "help route" resolves to the same command as "route --help".
  if (help_command) rest = rest.subspan(1);
  const auto [path, used] = cmdline::Find(program, rest);
  if (help_command || line->help) {
    env.out << cmdline::Help(program, path);
    return 0;
  }
  // A path of one element is the root alone, so the first word named no command: "neigh add" fails
  // here. "addr show" matches a group first and falls through to that group's help with status 0.
  if (path.size() == 1 && used < rest.size()) {
    return ParserError(base::Errorf("unknown command \"{}\" for \"{}\"", rest[used], kProgram), path, env);
  }
  const cmdline::Command& command = *path.back();
  if (!command.runnable) {  // a group, alone or with words it does not know
    env.out << cmdline::Help(program, path);
    return 0;
  }
  const bool ipv6 = line->flags["ipv6"] == "true";

  auto request = RequestFor(command.action, rest.subspan(used), ipv6);
  if (!request) return Refuse(request.error(), env);

  auto socket = SocketPath(env);
  if (!socket) return Refuse(socket.error(), env);
  auto client = rpc::NewClient("unix://" + *socket);
  if (!client) {
    return Refuse(base::WrapWithText(client.error(), "no response from the daemon: " + client.error().Text()), env);
  }
  // OpenVPN's routing step fails with this call: a connect that fails for a moment (another
  // user's connect loop filling the daemon's queue) is tried again first.
  (void)client->Connect(rpc::kDialPatience);
  // The outcome of Connect is not examined, because a daemon that is still unreachable makes the
  // call below fail with its own status, and that is what gets reported.
  auto stub = IPRoute::NewStub(client->conn());
  const grpc::Status status = Call(*stub, *request);
  // The stub uses the client's connection, so it is released before the client is closed.
  stub.reset();
  base::IgnoreError(client->Close(), "the call's status is the outcome");
  if (!status.ok()) {
    return Refuse(base::Errorf("iproute failure: {}", rpc::StatusErrorOf(status)), env);
  }
  return 0;
}

}  // namespace cmd::iproute
