// `settings swg`: exports the organisation's Secure Web Gateway proxies for a browser extension.
#include "cli/swg.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "cli/call.h"
#include "cli/cli.h"
#include "cli/errors.h"
#include "cli/spinner.h"
#include "ipc/settings.grpc.pb.h"
#include "rpc/client.h"
#include "signal/signal.h"

namespace cli {

namespace {

// Runs the screen body under a go-back handler when allowed; a CTRL-c there (and not the end
// of ctx itself) turns the outcome into ErrFrameWasCanceled.
template <typename Body>
base::Result<FrameResult> WithGoBack(const Terminal& term, const base::Context& ctx, bool allow, Body&& body) {
  // Without go-back the body runs on ctx itself and its error mapper changes nothing, so
  // ErrFrameWasCanceled is never produced here.
  if (!allow) return body(ctx, [](const base::Error& e) { return e; });
  auto back = ArmGoBack(term, ctx);
  term.Write("\n");
  const base::Context& inner = back->Ctx();
  // All three conditions are needed: ctx still running rules out the end of the whole command,
  // inner done shows that the go-back handler fired, and a context error shows that the prompt
  // failed for that reason. Any other error passes through unchanged.
  auto went_back = [&](const base::Error& e) {
    return !ctx.Done() && inner.Done() && IsContextError(e) ? ErrFrameWasCanceled : e;
  };
  // The body applies went_back itself, so inner is judged before Stop is called on the handler.
  // Stop and WaitDone then run for success and failure alike, and the next screen starts with this
  // handler finished.
  auto out = body(inner, went_back);
  back->Stop();
  back->WaitDone();
  return out;
}

// A rule as wide as the longest line, measured in bytes.
std::string Hyphens(std::initializer_list<size_t> lengths) { return std::string(std::max(lengths), '-'); }

}  // namespace

// User name, password and gateways are collected in a first pass because they may come in any
// order, and every server gets the same credentials. Within the combo a later item of the right
// kind replaces an earlier one.
std::vector<proxy::Config> parseProxies(const std::vector<Setting>& settings) {
  auto it = std::find_if(settings.begin(), settings.end(),
                         [](const Setting& s) { return s.has_combo() && s.id() == "proxyservers"; });
  if (it == settings.end()) return {};
  std::string username, password;
  // Points into settings, which stays unchanged for the whole call.
  const Setting* gateways = nullptr;
  for (const auto& item : it->combo().items()) {
    if (item.name() == "Username" && item.has_basic()) username = item.basic().current();
    if (item.name() == "Password" && item.has_basic()) password = item.basic().current();
    if (item.name() == "Gateways" && item.has_combo()) gateways = &item;
  }
  std::vector<proxy::Config> out;
  if (gateways == nullptr) return out;
  for (const auto& gateway : gateways->combo().items()) {
    if (!gateway.has_combo()) continue;
    for (const auto& server : gateway.combo().items()) {
      // A server that is not a Basic setting is still listed, with an empty host name, whereas a
      // gateway that is not a Combo is skipped with all it holds.
      out.push_back(
          {gateway.name(), server.name(), server.has_basic() ? server.basic().current() : "", username, password});
    }
  }
  return out;
}

// Repeats the whole list after each wrong answer and leaves only with a valid choice, a context
// error or the end of input.
base::Result<FrameResult> ProxyServersFrame::Enter(const base::Context& ctx) {
  size_t width = 0;
  for (size_t i = 0; i < servers_.size(); ++i) {
    // The +1 is the colon after the gateway name; the 6 is four leading spaces plus ": ". Server
    // 12 named "Tokyo" needs 6 + 2 + 5 = 13 columns. One width serves all headings, so their rules
    // line up.
    width = std::max(
        {width, servers_[i].GatewayName.size() + 1, 6 + std::to_string(i + 1).size() + servers_[i].ServerName.size()});
  }
  term_.Write("\nSelect a server\n");
  for (;;) {
    for (size_t i = 0; i < servers_.size(); ++i) {
      // A heading is printed when the gateway differs from the previous entry's, so servers of one
      // gateway must be adjacent, as parseProxies leaves them. Numbering runs on across gateways.
      if (i == 0 || servers_[i].GatewayName != servers_[i - 1].GatewayName) {
        term_.Printf("\n{}:\n{}\n", servers_[i].GatewayName, std::string(width, '-'));
      }
      term_.Printf("    {}: {}\n", i + 1, servers_[i].ServerName);
    }
    auto answer = term_.PromptAndReadString(ctx, "\nSelect [number]");
    if (!answer) {
      // These errors would come back on each new prompt, so treating them as a blank answer would
      // loop forever.
      if (IsContextError(answer.error()) || base::Is(answer.error(), ErrEndOfInput)) return base::Fail(answer.error());
      term_.Write("Cannot be blank. Select a server\n");
      continue;
    }
    long long n = 0;
    const char* start = answer->data();
    const char* end = start + answer->size();
    // from_chars does not accept a leading plus, so it is skipped by hand when something follows:
    // "+2" reads as 2, while a lone "+" stays and fails to parse.
    if (end - start > 1 && *start == '+') ++start;
    auto [ptr, ec] = std::from_chars(start, end, n);
    // The ptr test rejects trailing text such as "2x"; a number too large for long long sets ec
    // and gets the same message.
    if (ec != std::errc() || ptr != end) {
      term_.Write("Not a valid number. Select a server\n");
      continue;
    }
    if (n < 1 || n > static_cast<long long>(servers_.size())) {
      term_.Write("Selection out of range. Select a server\n");
      continue;
    }
    // The user counts from 1 and the result from 0: answer 3 is returned as "2".
    return FrameResult{{std::string(kProxyServerIndex), std::to_string(n - 1)}};
  }
}

// Every way out of this screen ends with the masked password line, including a cancelled prompt.
// The password is printed only after an explicit yes.
base::Result<FrameResult> ProxyCredentialsFrame::Enter(const base::Context& ctx) {
  const std::string t = config_.GatewayName + " -> " + config_.ServerName;
  const std::string h = "Hostname: " + config_.Hostname;
  const std::string u = "Username: " + config_.Username;
  const std::string m = "Password: ********";
  auto redraw = [&](const std::string& x) {
    term_.ClearNLinesUp(3);
    term_.Printf("{}\n{}\n{}\n{}\n", Hyphens({t.size(), h.size(), u.size(), x.size()}), h, u, x);
  };
  term_.Write("\n\n");
  return WithGoBack(term_, ctx, allow_go_back_,
                    [&](const base::Context& c, auto went_back) -> base::Result<FrameResult> {
                      term_.Printf("{}\n{}\n{}\n{}\n", t, Hyphens({t.size(), h.size(), u.size(), m.size()}), h, u);
                      auto show = term_.AskYesNo2(c, "Show password? [yes|no]: ");
                      if (!show) {
                        redraw(m);
                        return base::Fail(went_back(show.error()));
                      }
                      if (*show) {
                        redraw("Password: " + config_.Password);
                        auto wait = term_.PromptAndReadString2(c, "\nPress Enter to hide password and continue...");
                        // Only a context error leaves the screen. Any other failed read counts as
                        // Enter, so the password is hidden and the command goes on.
                        if (!wait && IsContextError(wait.error())) {
                          redraw(m);
                          return base::Fail(went_back(wait.error()));
                        }
                        term_.ClearNLinesUp(4);
                        // Stops short of the password line: the print below adds the mask for both
                        // the yes and the no answer.
                        term_.Printf("{}\n{}\n{}\n", Hyphens({t.size(), h.size(), u.size(), m.size()}), h, u);
                      }
                      term_.Printf("{}\n", m);
                      return FrameResult{};
                    });
}

// The steps build on each other: O_NOFOLLOW makes the open fail if the last path component is a
// symbolic link, and the checks that follow use the open handle, so they concern the very file
// that will be written. The 0600 given here applies only to a file that the call creates. O_RDWR
// matters for a FIFO: on Linux a write-only open would wait for a reader, while this one returns
// and lets the type check refuse it.
base::Result<std::unique_ptr<fs::File>> OpenExportFile(fs::FS& fsys, const std::string& name) {
  auto file = fsys.OpenFile(name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!file) return base::Fail(file.error());
  auto info = (*file)->Stat();
  if (!info) {
    base::IgnoreError((*file)->Close(), "the earlier error is the one reported");
    return base::Fail(info.error());
  }
  if (!S_ISREG(info->mode)) {
    base::IgnoreError((*file)->Close(), "the earlier error is the one reported");
    return base::Fail(base::Make<fs::PathError>("open", name, base::NewError("not a regular file")));
  }
  // An existing file keeps its mode through the open; it holds a password.
  if (::fchmod((*file)->Fd(), 0600) != 0) {
    // The error is built from errno before Close runs, since Close may change errno.
    auto err = base::Make<fs::PathError>("chmod", name, base::ErrnoError(errno, ""));
    base::IgnoreError((*file)->Close(), "the earlier error is the one reported");
    return base::Fail(err);
  }
  return file;
}

// Only the menu can be cancelled to go back; the open and the writes do not take the context, and
// their errors are returned as they are.
base::Result<FrameResult> ProxyConfigFrame::Enter(const base::Context& ctx) {
  term_.Write("\n\n");
  return WithGoBack(
      term_, ctx, allow_go_back_, [&](const base::Context& c, auto went_back) -> base::Result<FrameResult> {
        term_.Write("How do you want to configure the proxy?\n");
        auto choice =
            term_.PickChoice(c, {
                                    "Generate configuration file for \"Proxy SwitchyOmega\" (Google Chrome extension)",
                                    "Generate configuration file for \"FoxyProxy Standard\" (Firefox extension)",
                                    "Manually",
                                });
        if (!choice) return base::Fail(went_back(choice.error()));
        term_.Write("\n");
        // Returns before any file is opened, so the manual choice leaves the directory untouched.
        if (*choice == 3) {
          term_.Printf("You can learn how to set up manual proxy here:\n{}\n\n", proxy::kManualHelpURL);
          return FrameResult{};
        }
        static const proxy::SwitchyOmega kOmega;
        static const proxy::FoxyProxy kFoxy;
        // The cast gives both branches the common base type, which two sibling classes would not
        // find by themselves. Choice 3 has already returned, so the other branch means 2.
        const proxy::Extension& ext = *choice == 1 ? static_cast<const proxy::Extension&>(kOmega) : kFoxy;
        const std::string name = ext.DefaultConfigName(config_.GatewayName);
        auto file = OpenExportFile(*fs_, name);
        if (!file) return base::Fail(file.error());
        // The generator hands over its text through this callback; a failed write is passed back
        // to it as an error.
        auto written = ext.GenerateConfig(
            [&](std::string_view s) -> base::Result<void> {
              auto n = (*file)->Write(s);
              if (!n) return base::Fail(n.error());
              return {};
            },
            config_);
        if (!written) {
          base::IgnoreError((*file)->Close(), "the earlier error is the one reported");
          return base::Fail(written.error());
        }
        // Built for display only: lexically_normal tidies the text without looking at the disk, so
        // "./out" and "x.json" show as "out/x.json".
        const std::string path = (std::filesystem::path(fs_->Prefix()) / name).lexically_normal().string();
        term_.Printf("Configuration file \"{}\" for \"{}\" was generated successfully.\n\n", path, ext.Name());
        term_.Printf("You can download \"{}\" here:\n{}\n\n", ext.Name(), ext.DownloadURL());
        term_.Printf("You can learn how to set up \"{}\" here:\n{}\n", ext.Name(), ext.HelpURL());
        term_.Write("\n");
        if (auto closed = (*file)->Close(); !closed) return base::Fail(closed.error());
        return FrameResult{};
      });
}

// Needs at least one server. With exactly one there is no list to return to, so the menu is
// skipped and go-back is switched off in both later screens.
base::Result<FrameResult> ProxyFrame::Enter(const base::Context& ctx) {
  const bool allow_go_back = servers_.size() > 1;
  for (;;) {
    size_t index = 0;
    if (allow_go_back) {
      auto chosen = ProxyServersFrame(term_, servers_).Enter(ctx);
      if (!chosen) return base::Fail(chosen.error());
      // Reads back the decimal index that ProxyServersFrame has already checked against the same
      // list.
      index = std::stoul(chosen->at(std::string(kProxyServerIndex)));
    }
    const proxy::Config& server = servers_.at(index);
    auto credentials = ProxyCredentialsFrame(term_, allow_go_back, server).Enter(ctx);
    if (!credentials) {
      // Going back starts the loop over, and the server is chosen afresh.
      if (base::Is(credentials.error(), ErrFrameWasCanceled)) continue;
      return base::Fail(credentials.error());
    }
    auto configured = ProxyConfigFrame(term_, allow_go_back, server, fs_).Enter(ctx);
    if (!configured) {
      if (base::Is(configured.error(), ErrFrameWasCanceled)) continue;
      return base::Fail(configured.error());
    }
    return FrameResult{};
  }
}

// The target directory is settled first, so a missing HOME is reported without contacting the
// daemon. An explicit dir makes HOME irrelevant.
base::Result<> CLI::SettingsSWG(const base::Context& ctx, const std::string& socket, bool silent,
                                const std::string& dir) const {
  std::string root = dir;
  if (root.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return base::Fail(base::NewError("$HOME is not defined"));
    root = (std::filesystem::path(home) / "Downloads").string();
  }
  auto client = GetRpcClient(socket);
  if (!client) return base::Fail(client.error());
  base::IgnoreError(CheckAppVersion(ctx, *client), "an unreachable daemon shows up on the command's own call");
  auto stub = Settings::NewStub(client->conn());
  std::vector<Setting> settings;
  {
    // The block ends the spinner before the screens begin to prompt. The settings are copied out
    // because reply does not outlive it.
    Spinner spinner(Term, silent);
    spinner.Message("Getting settings...");
    auto reply = Unary<SettingsGetResponse>(
        ctx, [&](grpc::ClientContext* c, SettingsGetResponse* r) { return stub->Get(c, {}, r); });
    spinner.Stop();
    if (!reply) return base::Fail(WrapGrpcErr(reply.error(), "Could not receive settings"));
    settings.assign(reply->settings().begin(), reply->settings().end());
  }
  auto servers = parseProxies(settings);
  // Also covers a proxy setting whose gateways hold no servers, and guarantees ProxyFrame the
  // non-empty list it relies on.
  if (servers.empty()) return base::Fail(UserError("Secure Web Gateway setting is not available"));
  auto done = ProxyFrame(Term, std::move(servers), fs::DirFS(root)).Enter(ctx);
  if (!done) return base::Fail(done.error());
  return {};
}

}  // namespace cli
