// The `skyfarrow` command tree: commands, aliases, options and help texts, the exit rule, and
// shell completion.
//
// Adding a command: write its operation on cli::CLI, then register it in its group's Register
// step in tree.cpp, at its place in the order of the help listing, with AddCommand (and, for an
// argument that completes from the daemon, a Completer).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/cli.h"

namespace CLI {
class App;
}

namespace cmd::cli {

inline constexpr std::string_view kDefaultSocket = "/run/skyfarrow/skyfarrow.sock";

// Overwrites the value of every password option ("-p X", "-pX", "--password X",
// "--password=X"; none after "--") in the process's own argument strings, which every local user
// can read in /proc/PID/cmdline while the command runs. Call it once the arguments have been
// copied for parsing.
void HidePasswordArguments(int argc, char** argv);

// A local string option with a fresh value cell; commands read the value back by name.
struct StringFlag {
  std::string name;
  std::string shorthand;
  std::string defaultValue;
  std::string usage;
  void AttachTo(CLI::App& command, std::map<std::string, std::string>& cells) const;
};

class Tree {
 public:
  using Action = std::function<base::Result<>()>;
  // Candidates for the argument being typed (prefix), under the completion's own deadline.
  using Completer = std::function<std::vector<std::string>(const std::string& prefix)>;

  explicit Tree(const ::cli::CLI& cli);
  ~Tree();

  // Parses args (without the program name), runs the chosen command and applies the exit rule:
  // success, a go-back and a cancellation exit 0; any other error is printed on err_fd and
  // exits 1.
  int Run(const std::vector<std::string>& args, int err_fd);

  // Registration helpers for Register().
  CLI::App* AddCommand(CLI::App* parent, const std::string& name, const std::string& short_help,
                       const std::string& long_help, const std::vector<std::string>& aliases = {});
  // The command's positional arguments; further ones are ignored.
  std::vector<std::string>& Args(CLI::App* command);
  std::string First(CLI::App* command);
  std::string Value(CLI::App* command, const std::string& flag);
  void SetAction(CLI::App* command, Action action) { actions_[command] = std::move(action); }
  void SetCompleter(CLI::App* command, Completer c) { completers_[command] = std::move(c); }

  CLI::App& root() { return *root_; }
  const std::string& socket() const { return socket_; }
  bool silent() const { return silent_; }
  const base::Context& ctx() const { return ctx_; }
  const ::cli::CLI& cli() const { return cli_; }

  // The answer to the shell's request for completions of words (the last being the word typed
  // so far): one candidate per line, "name<TAB>description", then ":<directive>".
  std::string Complete(std::vector<std::string> words);

 private:
  // The commands in the order of the help listing, one group after the other.
  void Register();
  void RegisterStatusCommands();
  void RegisterAccountCommands();
  void RegisterConnectionCommands();
  void RegisterSettingsCommands();
  void RegisterCompletion();

  const ::cli::CLI& cli_;
  base::Context ctx_;
  std::unique_ptr<CLI::App> root_;
  std::string socket_;
  bool silent_ = false;
  std::map<CLI::App*, Action> actions_;
  std::map<CLI::App*, Completer> completers_;
  std::map<CLI::App*, std::vector<std::string>> args_;
  std::map<CLI::App*, std::map<std::string, std::string>> flags_;
};

// The completion scripts for "bash", "zsh" and "fish"; empty for any other shell.
std::string CompletionScript(const std::string& shell);

}  // namespace cmd::cli
