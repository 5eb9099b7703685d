/*
 * Builds the command tree with CLI11 and turns one command line into one call on cli_, or one
 * completion request into a list of candidates. Registration stores everything under the command's
 * CLI::App pointer: argument and flag cells that the parser fills, the action Run calls, and the
 * completer Complete asks. Run parses first and then looks up the action, so the lambdas see the
 * final socket_ and silent_. Completion requests bypass the parser: Complete walks the words
 * itself and sets socket_ before a completer uses it.
 */
#include "cmd/cli/tree.h"

#include <fcntl.h>

#include <algorithm>

#include <CLI/CLI.hpp>

#include "base/secret.h"
#include "base/unique_fd.h"
#include "cli/errors.h"

namespace cmd::cli {

namespace {

using ::cli::UserError;

// Complete prints one of these as the number on its last line: 1 when a completer returned
// nothing, 4 when the candidates come from the tree's own option or command names, 0 otherwise.
constexpr int kDirectiveError = 1;
constexpr int kDirectiveNoFile = 4;
constexpr int kDirectiveDefault = 0;

constexpr std::string_view kCompleteCommand = "__complete";
// These are only the names offered, in this order; whether a shell is accepted depends on
// CompletionScript returning text for it.
const std::vector<std::string> kShells = {"bash", "fish", "zsh"};

// Applied at every level, since an option has to fall through each one: in "settings list --socket
// X" it passes from list to settings to the root.
void Configure(CLI::App& app) {
  app.fallthrough();  // global options may follow the command
  app.formatter(std::make_shared<CLI::Formatter>());
}

}  // namespace

// Overwrites in place, so "-pabc" becomes "-pxxx" and "--password=abc" becomes "--password=xxx";
// anything still pointing into argv sees the x's too.
void HidePasswordArguments(int argc, char** argv) {
  auto hide = [](char* value) {
    // The same length: the strings sit back to back, and the kernel reads them as one area.
    for (; *value != '\0'; ++value) *value = 'x';
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") return;
    if (arg == "-p" || arg == "--password") {
      // The increment steps over the value, so a password of "--" is overwritten and not taken for
      // the end of the options. A trailing -p has no value to hide.
      if (i + 1 < argc) hide(argv[++i]);
    } else if (arg.starts_with("--password=")) {
      hide(argv[i] + std::string_view("--password=").size());
    } else if (arg.starts_with("-p")) {
      // The exact "-p" was handled above, so at least one character follows here.
      hide(argv[i] + 2);
    }
  }
}

// CLI11 keeps a reference to the cell and writes to it during parsing, so cells must outlive the
// command. Map nodes do not move, so adding further flags leaves the reference valid.
void StringFlag::AttachTo(CLI::App& command, std::map<std::string, std::string>& cells) const {
  // Holds the default before parsing, which is what Value returns when the option is not given.
  std::string& cell = cells[name] = defaultValue;
  // Shorthand "o" with name "output" gives "-o,--output"; without a shorthand it is just
  // "--output".
  std::string names = shorthand.empty() ? "--" + name : "-" + shorthand + ",--" + name;
  command.add_option(names, cell, usage);
}

// Keeps a reference to cli, which must outlive the tree. The options bind to members and the
// actions capture this, so the object has to stay where it was built.
Tree::Tree(const ::cli::CLI& cli) : cli_(cli), ctx_(base::Background()), socket_(kDefaultSocket) {
  root_ = std::make_unique<CLI::App>("skyfarrow is a CLI frontend for SkyFarrow", "skyfarrow");
  root_->footer(
      "This CLI frontend communicates with and controls the\nSkyFarrow service application. You can adjust "
      "settings,\nwhich country and gateway to connect to from here.");
  Configure(*root_);
  root_->add_option("--socket", socket_, "IPC socket of SkyFarrow daemon");
  root_->add_flag("--silent", silent_, "Disable unnescesary stdout output");
  Register();
}

// Defined here because unique_ptr needs the complete CLI::App to delete it, and the header only
// declares that class.
Tree::~Tree() = default;

// The parent owns the new command; the returned pointer stays valid as long as the root does and
// serves as the key into all the maps.
CLI::App* Tree::AddCommand(CLI::App* parent, const std::string& name, const std::string& short_help,
                           const std::string& long_help, const std::vector<std::string>& aliases) {
  CLI::App* c = parent->add_subcommand(name, short_help);
  Configure(*c);
  if (!long_help.empty()) c->footer(long_help);
  for (const auto& a : aliases) c->alias(a);
  return c;
}

// The first call declares the positional option and later calls return the same vector. Each
// command that accepts words must therefore call this at registration, before parsing.
std::vector<std::string>& Tree::Args(CLI::App* command) {
  auto [it, fresh] = args_.try_emplace(command);
  // Zero or more values, so surplus words do not fail the parse.
  if (fresh) command->add_option("args", it->second)->expected(0, -1);
  return it->second;
}

// A missing argument and an empty one both give "", so the operation called with it cannot tell
// them apart.
std::string Tree::First(CLI::App* command) {
  const auto& args = Args(command);
  return args.empty() ? "" : args.front();
}

// The lookup creates missing entries, so a misspelt flag name yields "" and no error.
std::string Tree::Value(CLI::App* command, const std::string& flag) { return flags_[command][flag]; }

// The commands in the order of the help listing; the settings commands under settings.
void Tree::Register() {
  RegisterStatusCommands();
  RegisterAccountCommands();
  RegisterConnectionCommands();
  RegisterSettingsCommands();
  RegisterCompletion();
  // The shells' entry into completion: "skyfarrow __complete <words>... <word typed so far>".
  // Run() answers it before parsing, since the words may hold anything.
  root_->add_subcommand(std::string(kCompleteCommand), "")->group("");
}

void Tree::RegisterStatusCommands() {
  CLI::App& root = *root_;
  auto* dsp = AddCommand(&root, "dsp", "Device Security Posture", "Check Device Security Posture blocking");
  Args(dsp);
  // The lambda reads socket_ and silent_ when it runs, not here, when they still hold their
  // defaults.
  SetAction(dsp, [this] { return cli_.DSP(ctx_, socket_, silent_); });

  auto* always_on = AddCommand(&root, "alwaysonvpn", "Always On VPN.",
                               "Activate Temporary Internet Access when Always On is enabled.", {"a"});
  Args(always_on);
  SetAction(always_on, [this] { return cli_.AlwaysOn(ctx_, socket_, silent_); });

  auto* version = AddCommand(&root, "version", "Application version", "Print the version of this application");
  Args(version);
  // silent_ is not passed on, so --silent parses but has no effect on this command.
  SetAction(version, [this] { return cli_.Version(ctx_, socket_); });

  auto* status = AddCommand(&root, "status", "Display current status.",
                            "Display the current login, vpn, network statuses.", {"s"});
  Args(status);
  SetAction(status, [this] { return cli_.Status(ctx_, socket_, silent_); });
}

// Interactive login comes after status.
void Tree::RegisterAccountCommands() {
  CLI::App& root = *root_;

  auto* login = AddCommand(&root, "login", "Authenticate with SkyFarrow.",
                           "Use the available methods to authenticate with SkyFarrow.");
  Args(login);
  // Cells are kept per command, so the same name or shorthand can serve twice: -o is the
  // organization here and the output file under completion.
  StringFlag{"email", "e", "", "Email for authenticating with your email and password"}.AttachTo(*login, flags_[login]);
  StringFlag{"password", "p", "", "Password for authenticating with your email and password"}.AttachTo(*login,
                                                                                                       flags_[login]);
  StringFlag{"organization", "o", "", "Your organization ID"}.AttachTo(*login, flags_[login]);
  SetAction(login, [this, login] {
    // The password moves into locked memory at once; the option's cell is wiped.
    std::string& cell = flags_[login]["password"];
    base::SecureString password(cell);
    // Must come before clear(), which sets the size to 0 and would leave nothing to wipe.
    base::WipeMemory(cell.data(), cell.size());
    cell.clear();
    auto done = cli_.Login(ctx_, socket_, silent_, Value(login, "organization"), Value(login, "email"), password);
    // The result waits in done so that the password is cleared before Run gets to handle it.
    password.Clear();
    return done;
  });

  auto* click = AddCommand(&root, "click", "", "");
  click->group("");  // hidden: the desktop's link handler runs it
  Args(click);
  // The return type is spelled out because "return {}" gives the compiler nothing to deduce it
  // from.
  SetAction(click, [this, click]() -> base::Result<> {
    if (Args(click).empty()) {
      // Asks the formatter directly, because root_->help() would delegate to the parsed subcommand
      // and print the help of click.
      cli_.Term.Write(root_->get_formatter()->make_help(root_.get(), root_->get_name(), CLI::AppFormatMode::Normal));
      return {};
    }
    return cli_.Click(ctx_, socket_, First(click));
  });

  auto* logout = AddCommand(&root, "logout", "Logout.", "Logout from SkyFarrow.");
  Args(logout);
  SetAction(logout, [this] { return cli_.Logout(ctx_, socket_); });
}

void Tree::RegisterConnectionCommands() {
  CLI::App& root = *root_;

  auto* gateways =
      AddCommand(&root, "gateways", "List gateways.", "List the private and shared gateways available to you.");
  Args(gateways);
  StringFlag{"format", "f", "", "Supply a custom template for the output formatting"}.AttachTo(*gateways,
                                                                                               flags_[gateways]);
  SetAction(gateways, [this, gateways] { return cli_.Gateways(ctx_, socket_, silent_, Value(gateways, "format")); });

  auto* connect = AddCommand(&root, "connect", "Connect to a gateway.",
                             "Connect to a specified gateway with an ID from the list.", {"c"});
  Args(connect);
  SetAction(connect, [this, connect] { return cli_.Connect(ctx_, socket_, silent_, First(connect)); });
  // Runs only after Complete has taken --socket from the words, so it asks the daemon the user
  // named.
  SetCompleter(connect, [this](const std::string& prefix) { return cli_.AutocompleteGateways(ctx_, socket_, prefix); });

  auto* disconnect = AddCommand(&root, "disconnect", "Disconnect from VPN.",
                                "Disconnect from any active connection and do not reconnect.", {"d"});
  Args(disconnect);
  SetAction(disconnect, [this] { return cli_.Disconnect(ctx_, socket_, silent_); });
}

void Tree::RegisterSettingsCommands() {
  CLI::App& root = *root_;

  // Has neither an action nor arguments of its own, so a bare "settings" makes Run print its help.
  auto* settings = AddCommand(&root, "settings", "Manage settings.", "Manages user settings.");
  auto* settings_get = AddCommand(settings, "get", "Get current application settings values.", "");
  Args(settings_get);
  SetAction(settings_get,
            [this, settings_get] { return cli_.SettingsGet(ctx_, socket_, silent_, First(settings_get)); });
  SetCompleter(settings_get,
               [this](const std::string& prefix) { return cli_.AutocompleteSettings(ctx_, socket_, false, prefix); });
  auto* settings_set = AddCommand(settings, "set", "Change application settings.", "");
  Args(settings_set);
  // Only the setting's name is handed over; further words on the command line are ignored.
  SetAction(settings_set,
            [this, settings_set] { return cli_.SettingsSet(ctx_, socket_, silent_, First(settings_set)); });
  // True here and false for get: the tests expect the read-only device_name to be offered when
  // false is passed and left out when true is.
  SetCompleter(settings_set,
               [this](const std::string& prefix) { return cli_.AutocompleteSettings(ctx_, socket_, true, prefix); });
  auto* settings_list = AddCommand(settings, "list", "List available settings.", "");
  Args(settings_list);
  SetAction(settings_list, [this] { return cli_.SettingsList(ctx_, socket_, silent_); });
  auto* settings_networks = AddCommand(settings, "networks", "Manage trusted wifi networks.", "");
  Args(settings_networks);
  SetAction(settings_networks, [this] { return cli_.SettingsNetworks(ctx_, socket_, silent_); });
  auto* two_factor = AddCommand(settings, "2fa", "Configure Two Factor Authentication.", "");
  Args(two_factor);
  SetAction(two_factor, [this] { return cli_.TwoFactorSettings(ctx_, socket_, silent_); });
  auto* swg = AddCommand(settings, "swg", "Configure Secure Web Gateway - SWG Browser Extension (beta)", "");
  Args(swg);
  // The default directory appears only in the help text; the cell starts empty, so SettingsSWG
  // receives "" when --dir is absent.
  StringFlag{"dir", "d", "", "Set directory for generated configs (default \"$HOME/Downloads/\")"}.AttachTo(
      *swg, flags_[swg]);
  SetAction(swg, [this, swg] { return cli_.SettingsSWG(ctx_, socket_, silent_, Value(swg, "dir")); });
}

void Tree::RegisterCompletion() {
  CLI::App& root = *root_;

  auto* completion = AddCommand(&root, "completion", "Generate shell completions",
                                "This command allows you to generate auto-completion scripts\n\t\t  for multiple "
                                "different shells to improve the usability of the application.\n\t\t  Refer in "
                                "your specific shell installation instructions to set up.");
  Args(completion);
  StringFlag{"output", "o", "completion.out", "Specify where to output the generated completions."}.AttachTo(
      *completion, flags_[completion]);
  // The shell is checked before the file is opened, so an unsupported name does not truncate an
  // existing output file.
  SetAction(completion, [this, completion]() -> base::Result<> {
    if (Args(completion).empty()) return base::Fail(UserError("You need to specify the type of completions you want."));
    const std::string shell = First(completion);
    std::string script = CompletionScript(shell);
    if (script.empty()) {
      return base::Fail(
          UserError(::cli::NewError("The specified completion format %s is not supported.", shell.c_str())));
    }
    const std::string path = Value(completion, "output");
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // Close is part of the test because a write error may surface only there; the three failures
    // share one message.
    if (!fd || !base::WriteAll(fd.Get(), script) || !fd.Close()) {
      return base::Fail(UserError(::cli::NewError("Failed to generate %s completion file.", shell.c_str())));
    }
    return {};
  });
  SetCompleter(completion, [](const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& s : kShells) {
      if (s.starts_with(prefix)) out.push_back(s);
    }
    return out;
  });
}

// Runs in three steps: parse, find the deepest command given, call its action and map the result
// to an exit code. Nothing from the command itself runs if parsing fails.
int Tree::Run(const std::vector<std::string>& args, int err_fd) {
  // Recognised only as the very first argument.
  if (!args.empty() && args.front() == kCompleteCommand) {
    cli_.Term.Write(Complete(std::vector<std::string>(args.begin() + 1, args.end())));
    return 0;
  }
  // CLI11 takes arguments from the back of the vector, so {"status", "--silent"} must be passed as
  // {"--silent", "status"}.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // A help request also arrives as an exception derived from ParseError, so its handlers must
    // stand before the general one, or --help would exit 1.
    root_->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // help() delegates to the subcommand parsed so far, so "status --help" describes status and
    // not the root.
    cli_.Term.Write(root_->help());
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    cli_.Term.Write(root_->help("", CLI::AppFormatMode::All));
    return 0;
  } catch (const CLI::ParseError& e) {
    base::IgnoreError(base::WriteAll(err_fd, std::string(e.what()) + "\n"),
                      "nowhere left to report a failed write of an error");
    return 1;
  }
  CLI::App* chosen = root_.get();
  // Descends through the parsed subcommands: "settings get protocol" goes from the root to
  // settings to get.
  for (auto subs = chosen->get_subcommands(); !subs.empty(); subs = chosen->get_subcommands()) chosen = subs.front();
  auto action = actions_.find(chosen);
  // The root and settings are groups without an action; naming just a group shows its help and
  // counts as success.
  if (action == actions_.end()) {
    cli_.Term.Write(chosen->help());
    return 0;
  }
  auto done = action->second();
  // The error is looked at only when done is false, which the order of the tests ensures.
  if (done || base::Is(done.error(), ::cli::ErrFrameWasCanceled) || base::Is(done.error(), base::ErrCanceled)) {
    return 0;
  }
  base::IgnoreError(base::WriteAll(err_fd, done.error().Text() + "\n"),
                    "nowhere left to report a failed write of an error");
  // The message is printed in both cases; only the exit code sets a cancelled connection apart.
  return base::Is(done.error(), ::cli::ErrConnectionCancelled) ? ::cli::kExitConnectionCancelled : 1;
}

// Takes a copy of the words because it removes the last one, the prefix. What is left selects the
// current command; then option names, a completer or subcommand names supply the candidates, in
// that order of precedence.
std::string Tree::Complete(std::vector<std::string> words) {
  std::string prefix;
  if (!words.empty()) {
    prefix = words.back();
    words.pop_back();
  }
  CLI::App* cur = root_.get();
  // Looks in the current command first and then in the root, so global options are also recognised
  // after a command. It captures cur by reference and so follows the walk.
  auto find_option = [&](const std::string& name) -> CLI::Option* {
    if (auto* o = cur->get_option_no_throw(name)) return o;
    return root_->get_option_no_throw(name);
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.starts_with("-")) {
      const size_t eq = w.find('=');
      // Without "=" eq is npos and the whole word is the name; "--socket=/x" splits into
      // "--socket" and "/x".
      const std::string name = w.substr(0, eq);
      CLI::Option* o = find_option(name);
      // A flag takes no value, so the next word must stay in the walk: in "--silent connect"
      // connect is still found.
      if (!o || o->get_expected_min() == 0) continue;
      std::string value;
      if (eq != std::string::npos) {
        value = w.substr(eq + 1);
      } else if (i + 1 < words.size()) {
        // Consumes the value, so that one which happens to match a command name does not move cur.
        value = words[++i];
      }
      if (name == "--socket") socket_ = value;
      continue;
    }
    // check_name matches aliases too, so "c" leads to connect. A word that matches nothing is an
    // argument and leaves cur alone.
    auto subs = cur->get_subcommands([&](CLI::App* s) { return s->check_name(w); });
    if (!subs.empty()) cur = subs.front();
  }

  std::vector<std::pair<std::string, std::string>> candidates;
  int directive = kDirectiveDefault;
  if (prefix.starts_with("-")) {
    for (CLI::App* app : {cur, root_.get()}) {
      for (const CLI::Option* o : app->get_options()) {
        for (const auto& l : o->get_lnames()) {
          if (("--" + l).starts_with(prefix)) candidates.emplace_back("--" + l, o->get_description());
        }
      }
      // When cur is the root itself, a second pass would list its options twice.
      if (app == root_.get()) break;
    }
    directive = kDirectiveNoFile;
  } else if (auto c = completers_.find(cur); c != completers_.end()) {
    for (auto& id : c->second(prefix)) candidates.emplace_back(std::move(id), "");
    // A completer returns only strings, so no match and an unreachable daemon look the same here
    // and both give 1.
    directive = candidates.empty() ? kDirectiveError : kDirectiveDefault;
  } else {
    // An empty group marks a hidden command, which keeps click and __complete out of the
    // candidates.
    auto subs = cur->get_subcommands([](CLI::App* s) { return !s->get_group().empty(); });
    for (CLI::App* s : subs) {
      if (s->get_name().starts_with(prefix)) candidates.emplace_back(s->get_name(), s->get_description());
    }
    // Depends on the subcommands present, not on matches: an unmatched prefix at the root still
    // gives 4, while a command without any, such as status, gives 0.
    if (!subs.empty()) directive = kDirectiveNoFile;
  }
  std::string out;
  for (const auto& [name, description] : candidates) {
    out += description.empty() ? name + "\n" : name + "\t" + description + "\n";
  }
  out += fmt::format(":{}\n", directive);
  return out;
}

}  // namespace cmd::cli
