// The settings commands: list, get and set of the daemon's user settings, and the trusted
// networks. They know no setting in advance: they show whatever catalogue the daemon returns.
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "cli/call.h"
#include "cli/cli.h"
#include "cli/errors.h"
#include "cli/spinner.h"
#include "ipc/events.grpc.pb.h"
#include "ipc/settings.grpc.pb.h"
#include "ipc/status.grpc.pb.h"
#include "rpc/client.h"

namespace cli {

namespace {

// Reads the daemon's settings, shows them, and sends back a changed value or a changed list of
// trusted networks. Each command opens a session first, which dials with the preamble and fetches
// the catalogue, and then works on that snapshot. List, get and set narrow it to settings with a
// single current value, while the networks command looks for its collection in the full catalogue.
// Changes are confirmed before they are sent, and a reconnect is requested after the daemon has
// accepted the new value.
constexpr std::string_view kManaged = " (managed by your organisation)";

base::Result<std::vector<Setting>> GetSettings(const base::Context& ctx, const Terminal& term, Settings::Stub& stub,
                                               bool silent) {
  Spinner spinner(term, silent);
  spinner.Message("Getting settings...");
  auto reply = Unary<SettingsGetResponse>(
      ctx, [&](grpc::ClientContext* c, SettingsGetResponse* r) { return stub.Get(c, {}, r); });
  spinner.Stop();
  if (!reply) return base::Fail(WrapGrpcErr(reply.error(), "Could not receive settings"));
  return std::vector<Setting>(reply->settings().begin(), reply->settings().end());
}

// Drops collections and any other kind, which have no single value to print. CurrentValue depends
// on this filter, since it treats whatever is not basic as a selection.
std::vector<Setting> SelAndBasicOnly(const std::vector<Setting>& all) {
  std::vector<Setting> out;
  for (const auto& s : all) {
    if (s.has_basic() || s.has_selection()) out.push_back(s);
  }
  return out;
}

std::string CurrentValue(const Setting& s) { return s.has_basic() ? s.basic().current() : s.selection().current(); }

// Lists the ids the caller would have accepted, so get offers all single-value settings and set
// just the changeable ones.
base::Error UnknownSetting(const std::vector<Setting>& offered) {
  std::string ids;
  for (const auto& s : offered) {
    if (!ids.empty()) ids += " ";
    ids += s.id();
  }
  return UserError(NewError("%s\navailable choices:\n%s", "Unknown setting", ids.c_str()));
}

base::Error Canceled() { return base::Wrap(ErrUserCanceled, "Failed to change the setting"); }

// One line straight from standard input, bounded; nothing at its end.
base::Result<std::optional<std::string>> ReadLine(int fd) {
  std::string line;
  for (;;) {
    char c;
    // Reading one byte at a time leaves whatever follows the newline on the descriptor for the
    // next reader.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError(errno, "read"));
    }
    // End of input after some text still yields that text: "abc" without a newline gives "abc",
    // and the next call gives nothing. An empty line is different, as it gives an empty string.
    if (n == 0) {
      if (line.empty()) return std::optional<std::string>();
      return std::optional<std::string>(line);
    }
    if (c == '\n') return std::optional<std::string>(line);
    // Bytes beyond the limit are dropped, but reading goes on to the newline so the rest is not
    // taken for the next line.
    if (line.size() < 4096) line.push_back(c);
  }
}

// What every settings command starts with: the dial with its preamble, then the catalogue.
struct SettingsSession {
  // Kept beside the stub because later steps open the Status and Events services on the same
  // connection.
  rpc::Client client;
  std::unique_ptr<Settings::Stub> stub;
  std::vector<Setting> all;
};

base::Result<SettingsSession> OpenSettings(const CLI& cli, const base::Context& ctx, const std::string& socket,
                                           bool silent) {
  auto client = cli.DialWithPreamble(ctx, socket);
  if (!client) return base::Fail(client.error());
  auto stub = Settings::NewStub(client->conn());
  auto all = GetSettings(ctx, cli.Term, *stub, silent);
  if (!all) return base::Fail(all.error());
  return SettingsSession{std::move(*client), std::move(stub), std::move(*all)};
}

}  // namespace

base::Result<> CLI::SettingsList(const base::Context& ctx, const std::string& socket, bool silent) const {
  auto session = OpenSettings(*this, ctx, socket, silent);
  if (!session) return base::Fail(session.error());
  const auto* all = &session->all;
  Term.Write("Available settings to change: \n");
  for (const auto& s : SelAndBasicOnly(*all)) Term.Printf("{}\n", s.id());
  return {};
}

base::Result<> CLI::SettingsGet(const base::Context& ctx, const std::string& socket, bool silent,
                                const std::string& id) const {
  auto session = OpenSettings(*this, ctx, socket, silent);
  if (!session) return base::Fail(session.error());
  const auto* all = &session->all;
  const auto kept = SelAndBasicOnly(*all);
  auto line_end = [](const Setting& s) { return s.mutable_() ? std::string("\n") : std::string(kManaged) + "\n"; };
  // With an id the output is the bare value; without one, each line starts with the setting's
  // name. Both forms mark settings the user cannot change.
  if (!id.empty()) {
    auto it = std::find_if(kept.begin(), kept.end(), [&](const Setting& s) { return s.id() == id; });
    if (it == kept.end()) return base::Fail(UnknownSetting(kept));
    Term.Write(CurrentValue(*it) + line_end(*it));
    return {};
  }
  for (const auto& s : kept) Term.Printf("{}: {}{}", s.name(), CurrentValue(s), line_end(s));
  return {};
}

base::Result<> CLI::SettingsSet(const base::Context& ctx, const std::string& socket, bool silent,
                                const std::string& id) const {
  auto session = OpenSettings(*this, ctx, socket, silent);
  if (!session) return base::Fail(session.error());
  auto& stub = session->stub;
  const auto* all = &session->all;
  std::vector<Setting> mutables;
  // Settings that cannot be changed are removed before the look-up, so naming one gives the same
  // error as an id that does not exist.
  for (const auto& s : *all) {
    if (s.mutable_()) mutables.push_back(s);
  }
  const auto candidates = SelAndBasicOnly(mutables);

  Setting setting;
  if (!id.empty()) {
    auto it = std::find_if(candidates.begin(), candidates.end(), [&](const Setting& s) { return s.id() == id; });
    if (it == candidates.end()) return base::Fail(UnknownSetting(candidates));
    setting = *it;
  } else {
    Term.Write("\nSelect setting to change: \n");
    std::vector<std::string> names;
    for (const auto& s : candidates) names.push_back(s.name());
    auto pick = Term.PickChoice(ctx, names);
    if (!pick) return base::Fail(pick.error());
    // Choices are numbered from 1, so pick 1 is index 0.
    setting = candidates.at(static_cast<size_t>(*pick - 1));
  }

  SettingsSetRequest req;
  req.set_id(setting.id());
  std::string value;
  if (setting.has_selection()) {
    Term.Printf("\nAvailable values for {}\n", setting.name());
    std::vector<std::string> choices(setting.selection().choices().begin(), setting.selection().choices().end());
    auto pick = Term.PickChoice(ctx, choices);
    if (!pick) return base::Fail(pick.error());
    value = choices.at(static_cast<size_t>(*pick - 1));
    req.mutable_selection()->set_current(value);
  } else if (setting.has_basic()) {
    static const std::regex kDeviceName("^[a-zA-Z0-9]{0,32}$");
    for (;;) {
      Term.Printf("{}: ", "Smart remote access device name");
      auto line = ReadLine(Term.in());
      if (!line) return base::Fail(line.error());
      // An empty line does not end up here: it matches the pattern and counts as an empty name.
      if (!*line) return {};  // end of input: no change
      if (std::regex_match(**line, kDeviceName)) {
        value = **line;
        break;
      }
      Term.Write("The device name must be alphanumeric and less than 32 characters\n");
    }
    req.mutable_basic()->set_current(value);
  } else {
    return base::Fail(UserError("Unknown setting"));
  }

  // Leaving here means that choosing the current value sends nothing, asks nothing and causes no
  // reconnect.
  if (value == CurrentValue(setting)) {
    Term.Printf("\"{}\" setting is already set to \"{}\"\n", setting.name(), value);
    return {};
  }

  auto status_stub = ::Status::NewStub(session->client.conn());
  // The connection state is read before the change, because the question below depends on it. If
  // this call fails, the setting is still untouched.
  auto state = Unary<StatusGetResponse>(
      ctx, [&](grpc::ClientContext* c, StatusGetResponse* r) { return status_stub->Get(c, {}, r); });
  if (!state) return base::Fail(WrapGrpcErr(state.error(), "Could not receive status"));

  bool reconnect = false;
  // The question is asked just when a live connection would be affected. Turning off autoconnect
  // gets its own wording, though the same reconnect request follows.
  if (state->state().vpn_status() == CONNECTED && setting.reconnectable()) {
    const bool disabling_autoconnect = setting.id() == "autoconnect" && value == "Disabled";
    auto yes = Term.AskYesNo(
        ctx, disabling_autoconnect
                 ? "\nDisabling this setting will terminate VPN connection, do you wish to proceed? [yes/no]"
                 : "\nReconnect is required, do you wish to proceed? [yes/no]");
    // A failed prompt counts as a no. Nothing has been sent yet, so cancelling leaves the daemon
    // as it was.
    if (!yes || !*yes) return base::Fail(Canceled());
    reconnect = true;
  }

  if (setting.id() == "alwayson" && value == "Enabled") {
    auto ac =
        std::find_if(candidates.begin(), candidates.end(), [](const Setting& s) { return s.id() == "autoconnect"; });
    // An autoconnect setting that is absent from the candidates, is not a selection, has no value
    // or is "Disabled" leads to the question. The request itself still names just alwayson. A
    // connected user may have to answer both this and the reconnect question.
    if (ac == candidates.end() || !ac->has_selection() || ac->selection().current().empty() ||
        ac->selection().current() == "Disabled") {
      auto yes = Term.AskYesNo(
          ctx,
          "\nWhen you enable Always On VPN, Auto-Connect is also enabled automatically. This ensures that you're "
          "always connected to the Internet. You can always disable Auto-Connect in Settings.\n\nDo you want to "
          "enable both Always On VPN and Auto-Connect? [yes/no]");
      if (!yes || !*yes) return base::Fail(Canceled());
    }
  }

  {
    Spinner spinner(Term, silent);
    spinner.Message(fmt::format("Setting {} to {}", setting.name(), value));
    auto set = Unary<SettingsSetResponse>(
        ctx, [&](grpc::ClientContext* c, SettingsSetResponse* r) { return stub->Set(c, req, r); });
    spinner.Stop();
    if (!set) return base::Fail(WrapGrpcErr(set.error(), "Failed to change the setting"));
  }
  Term.Printf("Changed \"{}\" setting successfully \n", setting.name());

  // The new value is already stored at this point, so an error from here on concerns the reconnect
  // and does not undo the change.
  if (reconnect) {
    auto events = ::Events::NewStub(session->client.conn());
    EmitRequest emit;
    emit.mutable_event()->set_type(RECONNECT_REQUESTED);
    auto r =
        Unary<EmitResponse>(ctx, [&](grpc::ClientContext* c, EmitResponse* out) { return events->Emit(c, emit, out); });
    if (!r) return base::Fail(UserError("Failed to reconnect. Reconnect manually for changes to take effect."));
  }
  return {};
}

base::Result<> CLI::SettingsNetworks(const base::Context& ctx, const std::string& socket, bool silent) const {
  auto session = OpenSettings(*this, ctx, socket, silent);
  if (!session) return base::Fail(session.error());
  auto& stub = session->stub;
  const auto* all = &session->all;

  base::Result<StatusGetResponse> state;
  {
    Spinner spinner(Term, silent);
    spinner.Message("Getting status...");
    auto status_stub = ::Status::NewStub(session->client.conn());
    state = Unary<StatusGetResponse>(
        ctx, [&](grpc::ClientContext* c, StatusGetResponse* r) { return status_stub->Get(c, {}, r); });
    spinner.Stop();
  }
  if (!state) return base::Fail(WrapGrpcErr(state.error(), "Could not receive status"));
  std::string network;
  // Connections without an SSID get a fixed label, which is also what is stored and compared. On a
  // cable, the list is searched for the literal text "wired connection".
  switch (state->state().network_type()) {
    case WIFI: network = state->state().wifi_ssid(); break;
    case MOBILE: network = "mobile connection"; break;
    case SATELLITE: network = "satellite connection"; break;
    case WIRED: network = "wired connection"; break;
    default: return base::Fail(UserError("Unknown network type"));
  }
  Term.Printf("\nCurrent network: {}\n", network);

  // Searches the full catalogue, since the single-value filter would have removed this collection.
  auto tn = std::find_if(all->begin(), all->end(), [](const Setting& s) { return s.id() == "trustednetworks"; });
  if (tn == all->end() || !tn->has_collection()) return base::Fail(UserError("Could not receive settings"));
  std::vector<std::string> trusted(tn->collection().current().begin(), tn->collection().current().end());
  const bool is_trusted = std::find(trusted.begin(), trusted.end(), network) != trusted.end();

  // The numbering depends on what is offered. With an untrusted network and a filled list, 1 adds
  // and 2 removes; if the network is already trusted, 1 removes; with an empty list, adding is the
  // sole action.
  std::vector<std::string> actions;
  if (!is_trusted) actions.push_back(fmt::format("Add \"{}\" to trusted networks.", network));
  if (!trusted.empty()) actions.push_back("Remove network from trusted networks.");

  Term.Write("\nTrusted networks \n");
  if (trusted.empty()) {
    Term.Write("You have no trusted networks\n");
  } else {
    for (size_t i = 0; i < trusted.size(); ++i) Term.Printf("{} {}\n", i + 1, trusted[i]);
  }
  Term.Write("\nSelect action\n");
  auto pick = Term.PickChoice(ctx, actions);
  if (!pick) return base::Fail(pick.error());

  // The daemon replaces the whole list, so the request always carries it, even empty: a request
  // without a collection is refused and would leave the last network trusted.
  auto store_trusted = [&]() -> base::Result<> {
    // The list is captured by reference, so callers must edit it before they call this.
    SettingsSetRequest req;
    req.set_id("trustednetworks");
    auto* list = req.mutable_collection();
    for (const auto& n : trusted) list->add_current(n);
    auto set = Unary<SettingsSetResponse>(
        ctx, [&](grpc::ClientContext* c, SettingsSetResponse* r) { return stub->Set(c, req, r); });
    if (!set) return base::Fail(WrapGrpcErr(set.error(), "Failed to set the network as trusted"));
    return {};
  };
  Spinner spinner(Term, silent);
  // Pick 1 means adding only while the network is untrusted, as otherwise the remove action moves
  // up to that number.
  if ((*pick == 1 && !is_trusted) || trusted.empty()) {
    spinner.Message(fmt::format("Adding {} to trusted networks", network));
    trusted.push_back(network);
  } else {
    // The outer spinner is stopped before the prompt, and a second one covers the removal.
    spinner.Stop();
    Term.Write("Select network to remove\n");
    auto which = Term.PickChoice(ctx, trusted);
    if (!which) return base::Fail(which.error());
    Spinner removing(Term, silent);
    removing.Message(fmt::format("Removing {} from trusted networks", trusted[static_cast<size_t>(*which - 1)]));
    // Erases by position, so if a name is listed twice just the chosen entry goes. The message
    // above reads the name first, while the index still points to it.
    trusted.erase(trusted.begin() + (*which - 1));
    auto set = store_trusted();
    removing.Stop();
    return set;
  }
  auto set = store_trusted();
  spinner.Stop();
  return set;
}

}  // namespace cli
