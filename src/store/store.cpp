#include "store/store.h"

#include <charconv>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/errors.h"
#include "store/rows.h"
#include "store/schema.h"

namespace store {
namespace {

using core::UserSettingKey;

// The texts stored for true ("1", "t", "T", "TRUE", "true", "True"); anything else is false.
bool ParseBool(std::string_view s) {
  // Encode writes only "true" or "false". The match is by exact spelling, without folding case, so
  // "tRUE" reads as false.
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// A decimal integer with an optional sign; anything else is 0.
int64_t ParseInt(std::string_view s) {
  // from_chars takes a minus sign but no plus, so one plus is removed here: "+5" gives 5 and "-5"
  // gives -5. A second plus is refused below, so "++5" gives 0.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "12x" stops at the x and gives 0, and so does a number too
  // large for 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// The key and stored text of a setting, or ErrUnimplementedSetting.
base::Result<std::pair<UserSettingKey, std::string>> Encode(const core::UserSetting& setting) {
  using R = base::Result<std::pair<UserSettingKey, std::string>>;
  // Picks the stored form by the type the variant holds. Fold must undo what is done here, so a
  // new kind of setting needs a branch in both; without one here it ends in the last branch and is
  // refused before anything is written.
  return std::visit(
      [](const auto& v) -> R {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, core::VPNProtocolSetting>) {
          return std::pair{v.Key(), v.Value.str()};
        } else if constexpr (std::is_same_v<V, core::AutoConnectSetting>) {
          // The enumeration is stored as its number, so the numeric values of its members are part
          // of the stored data and can't be renumbered without changing what old rows mean.
          return std::pair{v.Key(), fmt::format("{}", static_cast<int64_t>(v.Value))};
        } else if constexpr (std::is_same_v<V, core::AlwaysConnectToSetting> ||
                             std::is_same_v<V, core::SmartAccessSetting>) {
          return std::pair{v.Key(), v.Value};
        } else if constexpr (std::is_same_v<V, core::VizidoRorovSetting> || std::is_same_v<V, core::AlwaysOnSetting>) {
          return std::pair{v.Key(), std::string(v.Value ? "true" : "false")};
        } else {
          return base::Fail(ErrUnimplementedSetting);
        }
      },
      setting);
}

// Puts one stored setting into the record, the reverse of Encode. A key that matches no branch
// leaves the record as it was, so a row with an unknown key is passed over and the settings
// without a row keep the value the record started with.
void Fold(core::UserSettings& s, std::string_view key, const std::string& text) {
  if (key == core::kKeyVPNProtocol.str()) {
    s.VPNProtocolSetting.Value = core::VPNProtocol(text);
  } else if (key == core::kKeyAutoConnect.str()) {
    s.AutoConnectSetting.Value = static_cast<core::AutoConnect>(ParseInt(text));
  } else if (key == core::kKeyAlwaysConnectTo.str()) {
    s.AlwaysConnectToSetting.Value = text;
  } else if (key == core::kKeyThreatBlock.str()) {
    s.VizidoRorovSetting.Value = ParseBool(text);
  } else if (key == core::kKeyAlwaysOn.str()) {
    s.AlwaysOnSetting.Value = ParseBool(text);
  } else if (key == core::kKeySmartAccess.str()) {
    s.SmartAccessSetting.Value = text;
  }
}

// Splits the text that StoreUserGateways joins with commas: "a,b" gives a and b, and "a," gives a
// and an empty entry. An empty text gives an empty list and not a list with one empty entry, so a
// server without custom DNS comes back without any.
std::vector<std::string> SplitDNS(const std::string& joined) {
  std::vector<std::string> out;
  if (joined.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t comma = joined.find(',', start);
    // For the last piece comma is npos, and the count npos - start is larger than what remains, so
    // substr stops at the end of the text.
    out.push_back(joined.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// These texts are stored in the status column and read back with core::ParseAppVersionStatus, so
// changing a word here affects rows already written.
std::string StatusText(core::AppVersionStatus s) {
  switch (s) {
    case core::AppVersionStatus::kSupported: return "supported";
    case core::AppVersionStatus::kWarning: return "warning";
    case core::AppVersionStatus::kCritical: return "critical";
    default: return "invalid";
  }
}

core::User ToUser(const Row& r) {
  core::User u;
  u.Identifier = r.Text("identifier");
  u.Name = r.Text("name");
  u.Email = r.Text("email");
  u.IsProvisioned = r.Bool("is_provisioned");
  u.TermsOfServiceAccepted = r.Bool("terms_of_service_accepted");
  u.AltTFAMethodShown = r.Bool("alt_tfa_method_shown");
  u.ExpiresAt = r.Time("expires_at");
  u.LastLogin = r.Time("last_login");
  return u;
}

core::OrgSetting ToOrgSetting(const Row& r) {
  core::OrgSetting s;
  s.ExpiresAt = r.Time("expires_at");
  s.Identifier = r.Text("identifier");
  s.Group = r.Text("group");
  s.Description = r.Text("description");
  s.Value = r.Text("value");
  return s;
}

core::Service ToService(const Row& r) {
  core::Service s;
  s.ExpiresAt = r.Time("expires_at");
  s.ServiceExpiresAt = r.Time("service_expires_at");
  s.IgnoreExpiresAt = r.Bool("ignore_expires_at");
  s.Name = r.Text("name");
  s.Identifier = core::ServiceID(r.Text("identifier"));
  return s;
}

core::Server ToServer(const Row& r) {
  core::Server s;
  s.Address = r.Text("address");
  s.Hostname = r.Text("hostname");
  s.Technology = core::Technology(r.Text("technology"));
  s.Location.Lat = r.Real("latitude");
  s.Location.Lon = r.Real("longitude");
  s.TarnWispLocalIP = r.Text("tarnwisp_local_ip");
  s.PublicKey = r.Text("public_key");
  s.CustomDNS = SplitDNS(r.Text("custom_dns"));
  return s;
}

std::vector<int64_t> IDs(const std::vector<Row>& rows) {
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const Row& r : rows) ids.push_back(r.ID());
  return ids;
}

// Reads gateways and their servers with two queries and joins them in memory, which avoids one
// query per gateway. The result keeps the order of the gateway rows, and a gateway without servers
// gets an empty list.
base::Result<std::vector<core::Gateway>> ReadGateways(Tx& tx, const Where& where) {
  auto rows = tx.Select(kGateways, where);
  if (!rows) return base::Fail(rows.error());
  const std::vector<int64_t> ids = IDs(*rows);
  auto servers = tx.SelectIn(kServers, "gateway_id", ids);
  if (!servers) return base::Fail(servers.error());
  std::unordered_map<int64_t, std::vector<core::Server>> by_gateway;
  // Groups the servers by the row id of their gateway, not by its external id. Two users may hold
  // the same gateway, and the row id keeps their servers apart.
  for (const Row& s : *servers) by_gateway[s.Int("gateway_id")].push_back(ToServer(s));
  std::vector<core::Gateway> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    core::Gateway g;
    // The id is unsigned in the record and signed in the column. StoreUserGateways casts the other
    // way, so a value above the signed range is stored as a negative number and comes back
    // unchanged.
    g.ExternalID = static_cast<uint64_t>(r.Int("external_id"));
    g.ExpiresAt = r.Time("expires_at");
    g.Type = r.Text("organization");
    g.Name = r.Text("name");
    g.Identifier = r.Text("identifier");
    g.UserID = r.Text("user_id");
    g.SmartAccessEnabled = r.Bool("smart_access_enabled");
    // Moving the list out of the map is fine because a row id belongs to one gateway and is looked
    // up once.
    if (auto it = by_gateway.find(r.ID()); it != by_gateway.end()) g.Servers = std::move(it->second);
    out.push_back(std::move(g));
  }
  return out;
}

// Reads profiles, then the criteria of just those profiles, and hands each criterion to its owner.
// Criteria of all three kinds share one table, and their type text decides which list they join.
base::Result<std::vector<core::DSPProfile>> ReadProfiles(Tx& tx, const Where& where) {
  auto rows = tx.Select(kDSPProfiles, where);
  if (!rows) return base::Fail(rows.error());
  const std::vector<int64_t> ids = IDs(*rows);
  auto criteria = tx.SelectIn(kDSPCriteria, "dsp_profile_id", ids);
  if (!criteria) return base::Fail(criteria.error());
  std::vector<core::DSPProfile> out;
  std::unordered_map<int64_t, size_t> index;
  for (const Row& r : *rows) {
    // Remembers the position and not a pointer, since out may move its elements when it grows.
    index[r.ID()] = out.size();
    core::DSPProfile p;
    p.UserID = r.Text("user_id");
    p.ExpiresAt = r.Time("expires_at");
    out.push_back(std::move(p));
  }
  for (const Row& c : *criteria) {
    // at() throws for an unknown id. It finds one here because the criteria were selected by the
    // ids of the rows that filled the index.
    core::DSPProfile& p = out[index.at(c.Int("dsp_profile_id"))];
    const std::string type = c.Text("type");
    // These three words are the ones StoreUserDSPProfile writes. A row with another type is left
    // out without an error.
    if (type == "string") {
      p.StringCriteria.push_back({.Identifier = c.Text("identifier"), .Criteria = c.OptText("criteria")});
    } else if (type == "version") {
      p.VersionCriteria.push_back({.Identifier = c.Text("identifier")});
    } else if (type == "bool") {
      p.BoolCriteria.push_back({.Identifier = c.Text("identifier")});
    }
  }
  return out;
}

// Replaces the rows matching the condition (all rows when it is empty) by one row per item.
template <typename Item, typename Fill>
base::Result<void> Replace(Tx& tx, const Table& t, const Where& where, const std::vector<Item>& items, Fill&& fill) {
  // The old rows go first, so new rows that match the same condition aren't deleted with them.
  // Must run inside Transact: if an insert fails, the rollback brings the deleted rows back. An
  // empty list of items just clears the matching rows.
  if (auto r = tx.Delete(t, where); !r) return r;
  for (const Item& item : items) {
    Row row(t);
    fill(row, item);
    if (auto r = tx.Insert(row); !r) return r;
  }
  return {};
}

// One user's rows gathered into a record that carries the user: the zero record when the user
// has no rows.
template <typename Out, typename Add>
base::Result<Out> ReadUser(Tx& tx, const Table& t, const std::string& user, Add&& add) {
  auto rows = tx.Select(t, {{"user_id", user}});
  if (!rows) return base::Fail(rows.error());
  Out out;
  // Returns before UserID is set, so a caller can tell a user without rows by the empty UserID.
  if (rows->empty()) return out;
  out.UserID = user;
  for (const Row& r : *rows) add(out, r);
  return out;
}

// Every row gathered into one record per user, in the order of each user's first row.
template <typename Out, typename Add>
base::Result<std::vector<Out>> ReadPerUser(Tx& tx, const Table& t, Add&& add) {
  auto rows = tx.Select(t, {});
  if (!rows) return base::Fail(rows.error());
  std::vector<Out> out;
  std::unordered_map<std::string, size_t> index;
  for (const Row& r : *rows) {
    const std::string user = r.Text("user_id");
    // out.size() is the position the next record will take, and it is entered only if the user is
    // new. Rows of users u1, u2, u1 get positions 0, 1, 0, so the third row is added to the first
    // record. The push_back must follow at once or the positions no longer match.
    auto [it, added] = index.try_emplace(user, out.size());
    if (added) out.push_back(Out{.UserID = user});
    add(out[it->second], r);
  }
  return out;
}

// Rows are folded in the order they are read, so if two rows had the same key the later one would
// win.
void FoldRow(core::UserSettings& s, const Row& r) { Fold(s, r.Text("setting"), r.Text("value")); }
void AddOrgSetting(core::OrgSettings& s, const Row& r) { s.Settings.push_back(ToOrgSetting(r)); }
void AddService(core::Services& s, const Row& r) { s.Services.push_back(ToService(r)); }

}  // namespace

// Splits at the last occurrence of the key parameter, so an earlier occurrence remains part of the
// path. In the form the tests use, "a.db?_key=k" gives the path "a.db" and the key "k". A
// parameter with nothing after it is cut off and counts as no key, so the file is opened as a
// plain database.
ConnectionString ParseConnectionString(const std::string& conn) {
  const size_t at = conn.rfind(kKeyParameter);
  if (at == std::string::npos) return {conn, std::nullopt};
  std::string key = conn.substr(at + kKeyParameter.size());
  if (key.empty()) return {conn.substr(0, at), std::nullopt};
  return {conn.substr(0, at), std::move(key)};
}

Local::Local(std::unique_ptr<Connection> conn, logging::LoggerPtr logger, const base::Clock& clock)
    : conn_(std::move(conn)), logger_(std::move(logger)), clock_(clock) {}

Local::~Local() = default;

// Runs fn between BEGIN and COMMIT while holding the mutex, and returns its result only once the
// commit has succeeded. A failed result from fn undoes everything it wrote. fn must not call
// another method of Local that comes through here, because SQLite has no nested BEGIN. The return
// type is deduced, so this definition has to stand above the methods that use it.
template <typename Fn>
auto Local::Transact(const base::Context* ctx, Fn&& fn) {
  using R = decltype(fn(std::declval<Tx&>()));
  std::lock_guard lock(mu_);
  if (!conn_) return R(base::Fail(ErrClosed));
  // A null context means the caller's cancellation is ignored. Methods that pass null therefore
  // carry on even when their context is already done.
  if (ctx && ctx->Done()) return R(base::Fail(ctx->Err()));
  if (auto begin = conn_->Exec("BEGIN"); !begin) return R(base::Fail(begin.error()));
  Tx tx(*conn_, clock_, ctx);
  R result = fn(tx);
  if (!result) {
    base::IgnoreError(conn_->Exec("ROLLBACK"), "the transaction's error is the one reported");
    return result;
  }
  // A commit can fail and leave the transaction open, for instance when another connection holds a
  // lock. Without the rollback the next BEGIN on this connection would fail as well.
  if (auto commit = conn_->Exec("COMMIT"); !commit) {
    base::IgnoreError(conn_->Exec("ROLLBACK"), "the commit's error is the one reported");
    return R(base::Fail(commit.error()));
  }
  return result;
}

// Takes the mutex itself and doesn't go through Transact, so the schema change isn't wrapped in a
// transaction opened here.
base::Result<void> Local::Migrate() {
  std::lock_guard lock(mu_);
  if (!conn_) return base::Fail(ErrClosed);
  return store::Migrate(*conn_, *logger_);
}

base::Result<void> Local::Close() {
  std::lock_guard lock(mu_);
  // Destroying the connection closes the file. Later calls then find no connection and return
  // ErrClosed, and closing a second time does nothing.
  conn_.reset();
  return {};
}

// Sessions

base::Result<void> Local::DeleteSession(const base::Context&) {
  // An empty condition matches every row, so this logs out whoever is stored.
  return Transact(nullptr, [](Tx& tx) { return tx.Delete(kSessions, {}); });
}

base::Result<core::Session> Local::GetSession(const base::Context& ctx) {
  return Transact(&ctx, [](Tx& tx) -> base::Result<core::Session> {
    auto row = tx.First(kSessions, {});
    if (!row) return base::Fail(row.error());
    // No stored session is reported as a missing token and not as a missing record, so callers
    // have to test for that error.
    if (!*row) return base::Fail(core::ErrNoAuthToken);
    const Row& r = **row;
    return core::Session{
        .Token = r.Text("token"),
        .RenewToken = r.Text("renew_token"),
        .Organization = r.Text("organization"),
        .ExpiresAt = r.Time("expires_at"),
        .RenewExpiresAt = r.Time("renew_expires_at"),
    };
  });
}

base::Result<void> Local::StoreSession(const base::Context&, const core::Session& session) {
  return Transact(nullptr, [&](Tx& tx) {
    // The empty condition deletes any session before the new one is inserted, so the table holds
    // one row afterwards and GetSession needs no ordering to find it.
    return Replace(tx, kSessions, {}, std::vector{session}, [](Row& row, const core::Session& s) {
      row.SetText("token", s.Token)
          .SetText("renew_token", s.RenewToken)
          .SetText("organization", s.Organization)
          .SetTime("expires_at", s.ExpiresAt)
          .SetTime("renew_expires_at", s.RenewExpiresAt);
    });
  });
}

// Users

base::Result<core::User> Local::GetUserByID(const base::Context&, const std::string& user) {
  // An empty id is refused before the database is touched, the same check that the other methods
  // taking a user make.
  if (user.empty()) return base::Fail(ErrUserIDNotSet);
  return Transact(nullptr, [&](Tx& tx) -> base::Result<core::User> {
    auto row = tx.First(kUsers, {{"identifier", user}});
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Fail(ErrRecordNotFound);
    return ToUser(**row);
  });
}

base::Result<std::vector<core::User>> Local::GetUsers(const base::Context&) {
  return Transact(nullptr, [](Tx& tx) -> base::Result<std::vector<core::User>> {
    auto rows = tx.Select(kUsers, {});
    if (!rows) return base::Fail(rows.error());
    std::vector<core::User> out;
    for (const Row& r : *rows) out.push_back(ToUser(r));
    return out;
  });
}

// Updates the user's row if there is one and inserts it otherwise. The existing row is loaded and
// changed in place, not deleted and replaced as elsewhere, because two of its flags must outlive
// the update.
base::Result<void> Local::StoreUser(const base::Context&, const core::User& user) {
  return Transact(nullptr, [&](Tx& tx) -> base::Result<void> {
    auto found = tx.First(kUsers, {{"identifier", user.Identifier}});
    if (!found) return base::Fail(found.error());
    // The move empties the row inside found but not the optional around it, so *found in the next
    // line still tells whether a row was there.
    Row row = *found ? std::move(**found) : Row(kUsers);
    const bool stored = *found && row.ID() != 0;
    // Once accepted or shown, a flag stays set whatever a later copy of the user says.
    const bool tos = (stored && row.Bool("terms_of_service_accepted")) || user.TermsOfServiceAccepted;
    // For example, a stored true and an incoming false give true, while a stored false and an
    // incoming true also give true. Nothing in this method can clear the flag.
    const bool alt = (stored && row.Bool("alt_tfa_method_shown")) || user.AltTFAMethodShown;
    // The last login is the time of this call; the value in user.LastLogin isn't used.
    row.SetText("identifier", user.Identifier)
        .SetText("name", user.Name)
        .SetText("email", user.Email)
        .SetBool("is_provisioned", user.IsProvisioned)
        .SetBool("terms_of_service_accepted", tos)
        .SetBool("alt_tfa_method_shown", alt)
        .SetTime("expires_at", user.ExpiresAt)
        .SetTime("last_login", clock_.Now());
    return tx.Save(row);
  });
}

// Settings

base::Result<std::vector<core::UserSettings>> Local::GetSettings(const base::Context&) {
  return Transact(nullptr, [](Tx& tx) { return ReadPerUser<core::UserSettings>(tx, kUserSettings, FoldRow); });
}

base::Result<core::UserSettings> Local::GetSettingsByUser(const base::Context&, const std::string& user) {
  if (user.empty()) return base::Fail(ErrUserIDNotSet);
  return Transact(nullptr, [&](Tx& tx) { return ReadUser<core::UserSettings>(tx, kUserSettings, user, FoldRow); });
}

// Keeps one row per user and setting: the first store inserts it, later ones change its value.
base::Result<void> Local::StoreUserSetting(const base::Context&, const std::string& user,
                                           const core::UserSetting& setting) {
  if (user.empty()) return base::Fail(ErrUserIDNotSet);
  // Encoding comes before the transaction, so a setting that can't be stored is refused without
  // taking the lock or writing anything.
  auto encoded = Encode(setting);
  if (!encoded) return base::Fail(encoded.error());
  const auto& [key, text] = *encoded;
  return Transact(nullptr, [&](Tx& tx) -> base::Result<void> {
    // Lookup and write share one transaction under the mutex, so two calls on this store can't
    // both miss the row and insert it twice.
    auto found = tx.First(kUserSettings, {{"user_id", user}, {"setting", key.str()}});
    if (!found) return base::Fail(found.error());
    if (*found) {
      (*found)->SetText("value", text);
      return tx.Save(**found);
    }
    Row row(kUserSettings);
    row.SetText("user_id", user).SetText("setting", key.str()).SetText("value", text);
    return tx.Insert(row);
  });
}

// GatewayStore

base::Result<std::vector<core::Gateway>> Local::GetGateways(const base::Context&) {
  return Transact(nullptr, [](Tx& tx) { return ReadGateways(tx, {}); });
}

base::Result<std::vector<core::Gateway>> Local::GetGatewaysByUser(const base::Context&, const std::string& user,
                                                                  const std::string& gateway_type,
                                                                  const std::string& gateway_id) {
  if (user.empty()) return base::Fail(ErrUserIDNotSet);
  Where where = {{"user_id", user}};
  // An empty type or id adds no condition, so passing both empty returns all of the user's
  // gateways.
  if (!gateway_type.empty()) where.push_back({"organization", gateway_type});
  if (!gateway_id.empty()) where.push_back({"identifier", gateway_id});
  return Transact(nullptr, [&](Tx& tx) { return ReadGateways(tx, where); });
}

// Replaces the user's whole set of gateways and servers by the given list. An empty list removes
// them all.
base::Result<void> Local::StoreUserGateways(const base::Context&, const std::string& user,
                                            const std::vector<core::Gateway>& gateways) {
  if (user.empty()) return base::Fail(ErrUserIDNotSet);
  return Transact(nullptr, [&](Tx& tx) -> base::Result<void> {
    // Servers go before gateways because their rows refer to gateway rows through the foreign key.
    // They carry the user id too, so they can be deleted without looking up the gateways first.
    if (auto r = tx.Delete(kServers, {{"user_id", user}}); !r) return r;
    if (auto r = tx.Delete(kGateways, {{"user_id", user}}); !r) return r;
    for (const core::Gateway& g : gateways) {
      // The check comes after the deletes and possibly after some inserts. That does no harm: the
      // error makes Transact roll back, and the user's earlier gateways are all still there.
      if (g.UserID != user) return base::Fail(ErrUnexpectedUserID);
      Row gw(kGateways);
      gw.SetInt("external_id", static_cast<int64_t>(g.ExternalID))
          .SetTime("expires_at", g.ExpiresAt)
          .SetText("organization", g.Type)
          .SetText("name", g.Name)
          .SetText("identifier", g.Identifier)
          .SetText("user_id", user)
          .SetBool("smart_access_enabled", g.SmartAccessEnabled);
      // The gateway is inserted before its servers, since each server row stores gw.ID() as its
      // reference and that id is settled by the insert.
      if (auto r = tx.Insert(gw); !r) return r;
      for (const core::Server& s : g.Servers) {
        Row sv(kServers);
        // The DNS entries become one text joined by commas, which SplitDNS takes apart again on
        // reading. An entry must therefore not contain a comma itself, or it would come back as
        // two.
        sv.SetText("address", s.Address)
            .SetText("hostname", s.Hostname)
            .SetText("technology", s.Technology.str())
            .SetReal("longitude", s.Location.Lon)
            .SetReal("latitude", s.Location.Lat)
            .SetText("tarnwisp_local_ip", s.TarnWispLocalIP)
            .SetText("public_key", s.PublicKey)
            .SetText("custom_dns", fmt::format("{}", fmt::join(s.CustomDNS, ",")))
            .SetText("user_id", user)
            .SetInt("gateway_id", gw.ID());
        if (auto r = tx.Insert(sv); !r) return r;
      }
    }
    return {};
  });
}

// ServiceStore

base::Result<core::Services> Local::GetServicesByUser(const base::Context&, const std::string& user) {
  if (user.empty()) return base::Fail(ErrUserIDNotSet);
  return Transact(nullptr, [&](Tx& tx) { return ReadUser<core::Services>(tx, kServices, user, AddService); });
}

// Replaces all services of the user named in the record. After an empty list is stored,
// GetServicesByUser returns the zero record, whose UserID is empty, and not a record with the user
// and no services.
base::Result<void> Local::StoreUserServices(const base::Context&, const core::Services& services) {
  if (services.UserID.empty()) return base::Fail(ErrUserIDNotSet);
  const std::string& user = services.UserID;
  return Transact(nullptr, [&](Tx& tx) {
    return Replace(tx, kServices, {{"user_id", user}}, services.Services, [&](Row& row, const core::Service& s) {
      // The flag belongs to the cache of one session and is never kept.
      row.SetText("user_id", user)
          .SetTime("expires_at", s.ExpiresAt)
          .SetBool("ignore_expires_at", false)
          .SetText("name", s.Name)
          .SetText("identifier", s.Identifier.str())
          .SetTime("service_expires_at", s.ServiceExpiresAt);
    });
  });
}

// OrgSettingStore

base::Result<std::vector<core::OrgSettings>> Local::GetOrgSettings(const base::Context&) {
  return Transact(nullptr, [](Tx& tx) { return ReadPerUser<core::OrgSettings>(tx, kOrgSettings, AddOrgSetting); });
}

base::Result<core::OrgSettings> Local::GetOrgSettingsByUser(const base::Context&, const std::string& user) {
  if (user.empty()) return base::Fail(ErrUserIDNotSet);
  return Transact(nullptr, [&](Tx& tx) { return ReadUser<core::OrgSettings>(tx, kOrgSettings, user, AddOrgSetting); });
}

// Takes the user from the record and replaces that user's rows only; the settings of other users
// stay. GetOrgSettings builds its records from rows, so a user stored with an empty list doesn't
// appear there at all.
base::Result<void> Local::StoreUserOrgSettings(const base::Context&, const core::OrgSettings& settings) {
  if (settings.UserID.empty()) return base::Fail(ErrUserIDNotSet);
  const std::string& user = settings.UserID;
  return Transact(nullptr, [&](Tx& tx) {
    return Replace(tx, kOrgSettings, {{"user_id", user}}, settings.Settings, [&](Row& row, const core::OrgSetting& s) {
      row.SetText("user_id", user)
          .SetTime("expires_at", s.ExpiresAt)
          .SetText("identifier", s.Identifier)
          .SetText("group", s.Group)
          .SetText("description", s.Description)
          .SetText("value", s.Value);
    });
  });
}

// TBStore

base::Result<core::TBServers> Local::GetTBServers(const base::Context&) {
  return Transact(nullptr, [](Tx& tx) -> base::Result<core::TBServers> {
    auto rows = tx.Select(kDNSServers, {});
    if (!rows) return base::Fail(rows.error());
    core::TBServers out;
    for (const Row& r : *rows) out.push_back({.Address = r.Text("address"), .ExpiresAt = r.Time("expires_at")});
    return out;
  });
}

// The list isn't tied to a user: each call replaces the whole table, and an empty list clears it.
base::Result<void> Local::StoreTBServers(const base::Context&, const core::TBServers& servers) {
  return Transact(nullptr, [&](Tx& tx) {
    return Replace(tx, kDNSServers, {}, servers, [](Row& row, const core::TBServer& s) {
      row.SetText("address", s.Address).SetTime("expires_at", s.ExpiresAt);
    });
  });
}

// DSP

base::Result<core::DSPProfile> Local::GetDSPProfileByUser(const base::Context&, const std::string& user) {
  if (user.empty()) return base::Fail(ErrUserIDNotSet);
  return Transact(nullptr, [&](Tx& tx) -> base::Result<core::DSPProfile> {
    auto profiles = ReadProfiles(tx, {{"user_id", user}});
    if (!profiles) return base::Fail(profiles.error());
    if (profiles->empty()) return base::Fail(core::ErrDSPProfileNotFound);
    // StoreUserDSPProfile leaves one profile per user, so a second one means the rows didn't come
    // from it. That is reported and no profile is picked at random.
    if (profiles->size() > 1) return base::Fail(ErrDataCorrupted);
    return std::move(profiles->front());
  });
}

base::Result<std::vector<core::DSPProfile>> Local::GetDSPProfiles(const base::Context&) {
  return Transact(nullptr, [](Tx& tx) { return ReadProfiles(tx, {}); });
}

// Replaces the user's profile together with its criteria. Criteria rows don't hold a user id, so
// the old profile rows are read first and their ids lead to the criteria.
base::Result<void> Local::StoreUserDSPProfile(const base::Context&, const core::DSPProfile& profile) {
  if (profile.UserID.empty()) return base::Fail(ErrUserIDNotSet);
  return Transact(nullptr, [&](Tx& tx) -> base::Result<void> {
    auto old = tx.Select(kDSPProfiles, {{"user_id", profile.UserID}});
    if (!old) return base::Fail(old.error());
    if (!old->empty()) {
      const std::vector<int64_t> ids = IDs(*old);
      // Criteria are deleted before the profiles they refer to, in keeping with the foreign key.
      if (auto r = tx.DeleteIn(kDSPCriteria, "dsp_profile_id", ids); !r) return r;
      if (auto r = tx.DeleteIn(kDSPProfiles, "id", ids); !r) return r;
    }
    Row p(kDSPProfiles);
    p.SetText("user_id", profile.UserID).SetTime("expires_at", profile.ExpiresAt);
    // The criteria below store p.ID() as their reference, so the profile has to be inserted before
    // the first of them.
    if (auto r = tx.Insert(p); !r) return r;
    // Writes one criterion of any kind. The criteria column is set only if there is a value, and
    // ReadProfiles reads it as optional for string criteria, so a missing value and an empty one
    // are kept apart.
    auto add = [&](const std::string& identifier, const char* type, const std::optional<std::string>& criteria) {
      Row c(kDSPCriteria);
      c.SetInt("dsp_profile_id", p.ID()).SetText("identifier", identifier).SetText("type", type);
      if (criteria) c.SetText("criteria", *criteria);
      return tx.Insert(c);
    };
    for (const auto& c : profile.StringCriteria) {
      if (auto r = add(c.Identifier, "string", c.Criteria); !r) return r;
    }
    for (const auto& c : profile.VersionCriteria) {
      if (auto r = add(c.Identifier, "version", std::nullopt); !r) return r;
    }
    for (const auto& c : profile.BoolCriteria) {
      if (auto r = add(c.Identifier, "bool", std::nullopt); !r) return r;
    }
    return {};
  });
}

// AppVersionStore

base::Result<std::optional<core::AppVersionSummary>> Local::GetAppVersionSummary(const base::Context& ctx) {
  return Transact(&ctx, [](Tx& tx) -> base::Result<std::optional<core::AppVersionSummary>> {
    auto row = tx.First(kAppVersionSummaries, {});
    if (!row) return base::Fail(row.error());
    // Having no summary yet isn't an error: the result is a success that holds nothing.
    if (!*row) return std::optional<core::AppVersionSummary>();
    const Row& r = **row;
    // An unreadable status fails the whole read, because the summary means nothing without it.
    // Version texts that don't parse are tolerated and become the zero version.
    auto status = core::ParseAppVersionStatus(r.Text("status"));
    if (!status) return base::Fail(core::ErrAppVersionStatus);
    core::AppVersionSummary s;
    s.Status = *status;
    s.UserAgent = r.Text("user_agent");
    s.CheckedVersion = core::ParseVersion(r.Text("checked_version")).value_or(core::Version{});
    s.SupportedVersion = core::ParseVersion(r.Text("supported_version")).value_or(core::Version{});
    s.ExpiresAt = r.Time("expires_at");
    return std::optional<core::AppVersionSummary>(std::move(s));
  });
}

base::Result<void> Local::StoreAppVersionSummary(const base::Context& ctx, const core::AppVersionSummary& summary) {
  return Transact(&ctx, [&](Tx& tx) {
    // One summary is kept for the whole installation. The supported version is written as an empty
    // text when it is zero, so that no made-up version number lands in the table.
    return Replace(tx, kAppVersionSummaries, {}, std::vector{summary}, [](Row& row, const core::AppVersionSummary& s) {
      row.SetTime("expires_at", s.ExpiresAt)
          .SetText("user_agent", s.UserAgent)
          .SetText("status", StatusText(s.Status))
          .SetText("checked_version", s.CheckedVersion.String())
          .SetText("supported_version", s.SupportedVersion.IsZero() ? "" : s.SupportedVersion.String());
    });
  });
}

// TrustedNetworks

base::Result<void> Local::DeleteUserTrustedNetwork(const base::Context&, const std::string& user,
                                                   const core::SSID& ssid) {
  if (user.empty()) return base::Fail(ErrUserIDNotSet);
  Where where = {{"user_id", user}};
  // No name removes every trusted network of the user.
  if (!ssid.empty()) where.push_back({"ss_id", ssid.str()});
  return Transact(nullptr, [&](Tx& tx) { return tx.Delete(kTrustedNetworks, where); });
}

base::Result<std::vector<core::SSID>> Local::GetTrustedNetworksByUser(const base::Context&, const std::string& user) {
  if (user.empty()) return base::Fail(ErrUserIDNotSet);
  return Transact(nullptr, [&](Tx& tx) -> base::Result<std::vector<core::SSID>> {
    auto rows = tx.Select(kTrustedNetworks, {{"user_id", user}});
    if (!rows) return base::Fail(rows.error());
    std::vector<core::SSID> out;
    for (const Row& r : *rows) out.emplace_back(r.Text("ss_id"));
    return out;
  });
}

// Deleting the same pair before the insert keeps one row per user and network, however often the
// network is stored. The row is a new one each time, so its id may change.
base::Result<void> Local::StoreUserTrustedNetwork(const base::Context&, const std::string& user,
                                                  const core::SSID& ssid) {
  if (user.empty()) return base::Fail(ErrUserIDNotSet);
  return Transact(nullptr, [&](Tx& tx) {
    return Replace(
        tx, kTrustedNetworks, {{"user_id", user}, {"ss_id", ssid.str()}}, std::vector{ssid},
        [&](Row& row, const core::SSID& name) { row.SetText("user_id", user).SetText("ss_id", name.str()); });
  });
}

base::Result<void> Local::ReplaceUserTrustedNetworks(const base::Context&, const std::string& user,
                                                     const std::vector<core::SSID>& names) {
  if (user.empty()) return base::Fail(ErrUserIDNotSet);
  return Transact(nullptr, [&](Tx& tx) -> base::Result<void> {
    if (auto r = tx.Delete(kTrustedNetworks, {{"user_id", user}}); !r) return r;
    // Going through Replace for each name removes duplicates in the list: a, b, a inserts a, then
    // b, then deletes the first a and inserts it again, which leaves b and a. A plain insert would
    // leave three rows.
    for (const core::SSID& name : names) {
      auto r = Replace(tx, kTrustedNetworks, {{"user_id", user}, {"ss_id", name.str()}}, std::vector{name},
                       [&](Row& row, const core::SSID& n) { row.SetText("user_id", user).SetText("ss_id", n.str()); });
      if (!r) return r;
    }
    return {};
  });
}

// ConnectionStore

base::Result<std::vector<core::Connection>> Local::GetConnectionsByUser(const base::Context&, const std::string& user,
                                                                        const core::SSID& ssid) {
  if (user.empty()) return base::Fail(ErrUserIDNotSet);
  return Transact(nullptr, [&](Tx& tx) -> base::Result<std::vector<core::Connection>> {
    // Sorted by creation time, the order StoreUserConnection relies on as well when it picks the
    // records to drop.
    auto rows = tx.Select(kConnections, {{"user_id", user}, {"ss_id", ssid.str()}}, Order::kCreatedAt);
    if (!rows) return base::Fail(rows.error());
    std::vector<core::Connection> out;
    for (const Row& r : *rows) {
      out.push_back({.UserID = r.Text("user_id"),
                     .SSID = core::SSID(r.Text("ss_id")),
                     .Address = r.Text("address"),
                     .Protocol = core::VPNProtocol(r.Text("protocol")),
                     .CreatedAt = r.Time("created_at")});
    }
    return out;
  });
}

// The history keeps the ten newest records per user and network.
constexpr size_t kHistoryPerNetwork = 10;

// Trims the history before adding to it, within the same transaction, so a failed insert also
// brings back the dropped records. Records of other users and of the user's other networks are
// neither counted nor deleted.
base::Result<void> Local::StoreUserConnection(const base::Context&, const core::Connection& connection) {
  return Transact(nullptr, [&](Tx& tx) -> base::Result<void> {
    const Where same = {{"user_id", connection.UserID}, {"ss_id", connection.SSID.str()}};
    auto rows = tx.Select(kConnections, same, Order::kCreatedAt);
    if (!rows) return base::Fail(rows.error());
    if (rows->size() >= kHistoryPerNetwork) {
      const std::vector<int64_t> all = IDs(*rows);
      // Leaves nine so that the new record makes ten. With 10 rows this drops 1; with 12 rows, as
      // an overfull table might have, it drops 3. The check above guarantees at least ten rows, so
      // the unsigned subtraction can't wrap.
      const size_t drop = all.size() - (kHistoryPerNetwork - 1);
      // The ids are in order of creation, so the first ones are the oldest.
      if (auto r = tx.DeleteIn(kConnections, "id", std::span(all).first(drop)); !r) return r;
    }
    Row row(kConnections);
    row.SetText("ss_id", connection.SSID.str())
        .SetText("protocol", connection.Protocol.str())
        .SetText("address", connection.Address)
        .SetText("user_id", connection.UserID);
    return tx.Insert(row);
  });
}

// PortalVisits

base::Result<core::PortalVisit> Local::CreatePortalVisit(const base::Context& ctx) {
  return Transact(&ctx, [&](Tx& tx) -> base::Result<core::PortalVisit> {
    // The time is read once, so the stored row and the returned record have the same start.
    const base::Time start = clock_.Now().UTC();
    Row row(kPortalVisits);
    // The zero time stands for an end that isn't known yet; UpdatePortalVisit writes the real one.
    row.SetTime("start", start).SetTime("end", base::Time());
    if (auto r = tx.Insert(row); !r) return base::Fail(r.error());
    return core::PortalVisit{.ID = static_cast<uint64_t>(row.ID()), .Start = start, .End = base::Time()};
  });
}

base::Result<void> Local::DeletePortalVisits(const base::Context& ctx) {
  return Transact(&ctx, [](Tx& tx) { return tx.Delete(kPortalVisits, {}); });
}

base::Result<std::vector<core::PortalVisit>> Local::GetPortalVisits(const base::Context& ctx) {
  return Transact(&ctx, [](Tx& tx) -> base::Result<std::vector<core::PortalVisit>> {
    auto rows = tx.Select(kPortalVisits, {});
    if (!rows) return base::Fail(rows.error());
    std::vector<core::PortalVisit> out;
    for (const Row& r : *rows) {
      out.push_back({.ID = static_cast<uint64_t>(r.ID()), .Start = r.Time("start"), .End = r.Time("end")});
    }
    return out;
  });
}

// Writes the visit back by its id and then brings the caller's record in line with the row. The
// record is changed only after the commit, so on failure the caller still has what it passed in.
base::Result<void> Local::UpdatePortalVisit(const base::Context& ctx, core::PortalVisit& visit) {
  auto id = Transact(&ctx, [&](Tx& tx) -> base::Result<int64_t> {
    Row row(kPortalVisits);
    row.SetInt("id", static_cast<int64_t>(visit.ID)).SetTime("start", visit.Start).SetTime("end", visit.End);
    if (auto r = tx.Save(row); !r) return base::Fail(r.error());
    // The id is read from the row after the save and handed out of the transaction, so the
    // caller's record carries the id the row ended up with.
    return row.ID();
  });
  if (!id) return base::Fail(id.error());
  visit.ID = static_cast<uint64_t>(*id);
  // CreatePortalVisit returns its start in UTC too, so a visit has the same form after either
  // call. The instant doesn't change, only the zone.
  visit.Start = visit.Start.UTC();
  visit.End = visit.End.UTC();
  return {};
}

// SmartAccess

base::Result<void> Local::DeleteSmartAccessFQDN(const base::Context&) {
  return Transact(nullptr, [](Tx& tx) { return tx.Delete(kSmartAccessFQDNs, {}); });
}

base::Result<std::string> Local::GetSmartAccessFQDN(const base::Context&) {
  return Transact(nullptr, [](Tx& tx) -> base::Result<std::string> {
    auto row = tx.First(kSmartAccessFQDNs, {});
    if (!row) return base::Fail(row.error());
    // No stored name is an empty text and not an error, so a caller can't tell it from an empty
    // name that was stored.
    return *row ? (*row)->Text("fqdn") : std::string();
  });
}

// The table holds at most one name: the empty condition clears it before the insert.
base::Result<void> Local::StoreSmartAccessFQDN(const base::Context&, const std::string& fqdn) {
  return Transact(nullptr, [&](Tx& tx) {
    return Replace(tx, kSmartAccessFQDNs, {}, std::vector{fqdn},
                   [](Row& row, const std::string& name) { row.SetText("fqdn", name); });
  });
}

// TarnWispKeys

base::Result<core::TarnWispKeypair> Local::GetTarnWispKeypairByUser(const base::Context&, const std::string& user) {
  if (user.empty()) return base::Fail(ErrUserIDNotSet);
  return Transact(nullptr, [&](Tx& tx) -> base::Result<core::TarnWispKeypair> {
    auto row = tx.First(kTarnwispKeypairs, {{"user_id", user}});
    if (!row) return base::Fail(row.error());
    // A user without a keypair is an error here, unlike credentials below, where the caller gets
    // an empty record.
    if (!*row) return base::Fail(core::ErrNoTarnWispKey);
    return core::TarnWispKeypair{.Public = (*row)->Text("public"), .Private = (*row)->Text("private")};
  });
}

base::Result<void> Local::StoreUserTarnWispKeypair(const base::Context&, const std::string& user,
                                                   const core::TarnWispKeypair& keypair) {
  if (user.empty()) return base::Fail(ErrUserIDNotSet);
  return Transact(nullptr, [&](Tx& tx) {
    // Only this user's keypair is replaced, and keypairs of other users stay in the table.
    return Replace(tx, kTarnwispKeypairs, {{"user_id", user}}, std::vector{keypair},
                   [&](Row& row, const core::TarnWispKeypair& k) {
                     row.SetText("user_id", user).SetText("private", k.Private).SetText("public", k.Public);
                   });
  });
}

// CredentialsStore

base::Result<core::Credentials> Local::GetCredentialsByUser(const base::Context&, const std::string& user) {
  if (user.empty()) return base::Fail(ErrUserIDNotSet);
  return Transact(nullptr, [&](Tx& tx) -> base::Result<core::Credentials> {
    auto row = tx.First(kVPNCredentials, {{"user_id", user}});
    if (!row) return base::Fail(row.error());
    // Missing credentials are a success with the zero record, so callers have to look at the
    // fields and not at the error.
    if (!*row) return core::Credentials{};
    return core::Credentials{.Username = (*row)->Text("username"),
                             .Password = (*row)->Text("password"),
                             .ExpiresAt = (*row)->Time("expires_at")};
  });
}

base::Result<void> Local::StoreUserCredentials(const base::Context&, const std::string& user,
                                               const core::Credentials& credentials) {
  if (user.empty()) return base::Fail(ErrUserIDNotSet);
  // Another user's are replaced too: only the session's user may connect with them.
  return Transact(nullptr, [&](Tx& tx) -> base::Result<void> {
    // Deletes with an empty condition on purpose, so the table holds one row at most. If the
    // insert fails, the rollback keeps the previous credentials.
    if (auto r = tx.Delete(kVPNCredentials, {}); !r) return r;
    Row row(kVPNCredentials);
    row.SetText("user_id", user)
        .SetText("username", credentials.Username)
        .SetText("password", credentials.Password)
        .SetTime("expires_at", credentials.ExpiresAt);
    return tx.Insert(row);
  });
}

base::Result<void> Local::DeleteCredentials(const base::Context&) {
  return Transact(nullptr, [](Tx& tx) { return tx.Delete(kVPNCredentials, {}); });
}

// Opens, configures and migrates in that order, and returns a store only if every step succeeded.
// A key that doesn't fit isn't noticed by Open itself, so it shows up as an error from one of the
// later steps, once the file is read.
base::Result<std::unique_ptr<Local>> NewLocalStorage(const std::string& conn, logging::LoggerPtr logger,
                                                     const base::Clock& clock) {
  const ConnectionString cs = ParseConnectionString(conn);
  auto db = Connection::Open(cs.path, cs.key);
  if (!db) return base::Fail(db.error());
  // The busy timeout makes a call wait up to 5000 milliseconds for another connection's lock
  // before it fails. Normal locking gives up the file lock after each transaction, so other
  // connections can read the file while the store is open. All three apply to this connection and
  // have to be set on every opening.
  for (const char* pragma :
       {"PRAGMA busy_timeout = 5000", "PRAGMA locking_mode = NORMAL", "PRAGMA synchronous = NORMAL"}) {
    if (auto r = (*db)->Exec(pragma); !r) return base::Fail(r.error());
  }
  auto local = std::make_unique<Local>(std::move(*db), std::move(logger), clock);
  // Migration must finish before the store is returned, since the methods take all tables and
  // columns for granted.
  if (auto r = local->Migrate(); !r) return base::Fail(r.error());
  return local;
}

}  // namespace store
