/*
 * Holds the tables as data and brings a database into line with them. Migrate walks AllTables
 * inside one transaction; for each table Inspect reads what the database has, and MigrateTable
 * then creates it, adds missing columns or rebuilds it. CREATE, ALTER and the rebuild's copy all
 * get their column text from the same descriptions, so a schema change starts in a table constant
 * below. Existing columns are matched by name alone: a changed type or default in a description
 * does not by itself alter a table that already has the column.
 */
#include "store/schema.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace store {
namespace {

using enum ColumnType;

// Puts the four shared columns ahead of the table's own. Tx relies on them: reads filter on
// deleted_at, writes stamp created_at and updated_at, and rows are found by id.
std::vector<Column> WithCommon(std::vector<Column> own) {
  std::vector<Column> all = {
      {"id", kInteger},
      {"created_at", kDatetime},
      {"updated_at", kDatetime},
      {"deleted_at", kDatetime},
  };
  all.insert(all.end(), own.begin(), own.end());
  return all;
}

constexpr bool kNotNull = true;
constexpr bool kNull = false;
// SQLCipher 3's SQLite reads the keyword false as the text 'false', so the default is the number.
constexpr std::string_view kFalse = "0";

std::string_view TypeName(ColumnType t) {
  switch (t) {
    // The spelling matters for id: SQLite makes a primary key an alias of the rowid, and so
    // assigns ids itself, only when the declared type is exactly "integer" in any case. "int"
    // would not do.
    case kInteger: return "integer";
    case kDatetime: return "datetime";
    case kText: return "text";
    case kNumeric: return "numeric";
    case kReal: return "real";
  }
  return "text";
}

// The value a NOT NULL column without a default takes in rows that existed before it.
std::string_view ZeroLiteral(ColumnType t) {
  switch (t) {
    case kText: return "''";
    // The same text that FormatDatetime gives for the zero time, so filled-in rows read back as
    // base::Time().
    case kDatetime: return "'0001-01-01 00:00:00+00:00'";
    default: return "0";
  }
}

// A NOT NULL text column called name becomes "name" text NOT NULL, and with for_added_column also
// DEFAULT ''. SQLite refuses to add a NOT NULL column without a default, while a new table has no
// old rows to fill and goes without one. A default from the description is written in both cases.
std::string ColumnSQL(const Column& c, bool for_added_column) {
  std::string s = fmt::format("{} {}", Quote(c.name), TypeName(c.type));
  if (c.not_null) s += " NOT NULL";
  if (!c.default_sql.empty()) {
    s += fmt::format(" DEFAULT {}", c.default_sql);
  } else if (c.not_null && for_added_column) {
    s += fmt::format(" DEFAULT {}", ZeroLiteral(c.type));
  }
  return s;
}

// The key always refers to the id of the other table. The constraint is named because
// HasConstraint later looks for that name in the stored SQL.
std::string ConstraintSQL(const ForeignKey& fk) {
  return fmt::format("CONSTRAINT {} FOREIGN KEY ({}) REFERENCES {}({})", Quote(fk.name), Quote(fk.column),
                     Quote(fk.ref_table), Quote("id"));
}

// What the database holds for one table now; sql is the CREATE statement as SQLite stored it.
struct Existing {
  bool present = false;
  std::string sql;
  std::vector<std::string> columns;
  // Declared type per column, in the same order.
  std::vector<std::string> types;
};

// A table that does not exist is no error: the result then has present false and empty lists.
base::Result<Existing> Inspect(Connection& conn, std::string_view table) {
  Existing e;
  auto master = conn.Prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?");
  if (!master) return base::Fail(master.error());
  Statement& m = **master;
  if (auto b = m.Bind(1, std::string(table)); !b) return base::Fail(b.error());
  auto row = m.Step();
  if (!row) return base::Fail(row.error());
  if (*row) {
    e.present = true;
    Value sql = m.Column(0);
    if (auto* s = std::get_if<std::string>(&sql)) e.sql = *s;
  }
  // Reset before anything else runs: a SELECT left in the middle stays active, and SQLite will not
  // drop a table while a statement of the connection is pending.
  m.Reset();
  if (!e.present) return e;
  // table_info takes its argument as a name, not a bound value; the name is one of ours.
  auto info = conn.Prepare(fmt::format("PRAGMA table_info({})", Quote(table)));
  if (!info) return base::Fail(info.error());
  Statement& i = **info;
  auto listed = i.Each([&]() -> base::Result<void> {
    // In table_info's rows, column 1 is the name and column 2 the declared type.
    Value name = i.Column(1);
    Value type = i.Column(2);
    if (auto* s = std::get_if<std::string>(&name)) {
      e.columns.push_back(*s);
      auto* t = std::get_if<std::string>(&type);
      // Pushed together with the name, as an empty text if need be, so that index i means the same
      // column in both lists.
      e.types.push_back(t != nullptr ? *t : std::string());
    }
    return {};
  });
  if (!listed) return base::Fail(listed.error());
  return e;
}

// Searches the stored CREATE statement as text. For fk_gateways_servers it tries the name in
// double quotes, in backticks, in square brackets and bare, each after the word CONSTRAINT and one
// space.
bool HasConstraint(const std::string& sql, std::string_view name) {
  // Constraint names may be quoted with double quotes or backticks by whoever made the table.
  for (std::string_view quote : {"\"", "`", "[", ""}) {
    std::string close = quote == "[" ? "]" : std::string(quote);
    if (sql.find(fmt::format("CONSTRAINT {}{}{}", quote, name, close)) != std::string::npos) return true;
  }
  return false;
}

// A declared type is carried over only when it reads as a type name ("varchar(255)", "unsigned
// big int"); otherwise the column is kept without one, which stores its values unchanged.
bool PlainTypeName(std::string_view type) {
  // The type is pasted into SQL unquoted, so quotes, semicolons and the like rule it out. An empty
  // type passes here, which is why Rebuild tests for that separately.
  return std::all_of(type.begin(), type.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '(' ||
           c == ')' || c == ',' || c == '_';
  });
}

// An empty as_name means the table's own name. SQLite wants all column definitions before the
// table constraints, so extra goes between the described columns and the primary key.
std::string CreateTableWith(const Table& t, std::string_view as_name, const std::vector<std::string>& extra) {
  std::vector<std::string> parts;
  for (const Column& c : t.columns) parts.push_back(ColumnSQL(c, false));
  parts.insert(parts.end(), extra.begin(), extra.end());
  parts.push_back(fmt::format("PRIMARY KEY ({})", Quote("id")));
  for (const ForeignKey& fk : t.foreign_keys) parts.push_back(ConstraintSQL(fk));
  return fmt::format("CREATE TABLE {} ({})", Quote(as_name.empty() ? t.name : as_name), fmt::join(parts, ","));
}

// Copies the rows into a table made from the description and puts it in the old one's place:
// SQLite cannot add a constraint to an existing table. Columns the description does not know
// (written by another version) come along with their values: migration never drops data.
base::Result<void> Rebuild(Connection& conn, const Table& t, const Existing& e) {
  const std::string temp = std::string(t.name) + "__rebuild";
  // names and exprs grow in step: expression i of the SELECT fills column i of the INSERT.
  std::vector<std::string> names, exprs, extra;
  for (const Column& c : t.columns) {
    names.push_back(Quote(c.name));
    const bool present = std::find(e.columns.begin(), e.columns.end(), c.name) != e.columns.end();
    // The declared default comes first, then the type's zero for NOT NULL columns, then NULL. A
    // missing servers.hostname is filled with '', a missing servers.public_key with NULL.
    std::string fallback = !c.default_sql.empty() ? std::string(c.default_sql)
                           : c.not_null           ? std::string(ZeroLiteral(c.type))
                                                  : std::string("NULL");
    if (!present) {
      exprs.push_back(fallback);
    } else if (c.not_null) {
      // The old table may have allowed NULL here; a single such row would otherwise break the NOT
      // NULL of the new table and stop the copy.
      exprs.push_back(fmt::format("COALESCE({}, {})", Quote(c.name), fallback));
    } else {
      exprs.push_back(Quote(c.name));
    }
  }
  for (size_t i = 0; i < e.columns.size(); ++i) {
    if (t.Index(e.columns[i]) >= 0) continue;
    const std::string& type = e.types[i];
    // Only name and type come along, not a NOT NULL or a default. Tx::Insert does not name such
    // columns, so a NOT NULL without a default would make its inserts fail.
    extra.push_back(PlainTypeName(type) && !type.empty() ? fmt::format("{} {}", Quote(e.columns[i]), type)
                                                         : Quote(e.columns[i]));
    names.push_back(Quote(e.columns[i]));
    exprs.push_back(Quote(e.columns[i]));
  }
  const std::string cols = fmt::format("{}", fmt::join(names, ","));
  // The order is fixed: the rows are copied before the old table goes, and the drop frees the name
  // for the rename. The index comes last because index names are unique within the database: while
  // the old table still had its index, IF NOT EXISTS would skip the new one, and the drop would
  // then remove the old. A savepoint is used because SQLite does not nest BEGIN, and Migrate has a
  // transaction open.
  const std::vector<std::string> steps = {
      "SAVEPOINT rebuild",
      CreateTableWith(t, temp, extra),
      fmt::format("INSERT INTO {} ({}) SELECT {} FROM {}", Quote(temp), cols, fmt::join(exprs, ","), Quote(t.name)),
      fmt::format("DROP TABLE {}", Quote(t.name)),
      fmt::format("ALTER TABLE {} RENAME TO {}", Quote(temp), Quote(t.name)),
      CreateIndexSQL(t),
      "RELEASE rebuild",
  };
  for (const std::string& s : steps) {
    if (auto r = conn.Exec(s); !r) {
      // ROLLBACK TO undoes the steps but keeps the savepoint open; the RELEASE after it closes it,
      // so Migrate's own ROLLBACK finds only its transaction.
      base::IgnoreError(conn.Exec("ROLLBACK TO rebuild"), "the failed step's error is the one reported");
      base::IgnoreError(conn.Exec("RELEASE rebuild"), "the failed step's error is the one reported");
      return r;
    }
  }
  return {};
}

// Takes the cheapest way that works: create a missing table, rebuild when SQLite cannot alter it
// as needed, otherwise add columns in place.
base::Result<void> MigrateTable(Connection& conn, const Table& t) {
  auto existing = Inspect(conn, t.name);
  if (!existing) return base::Fail(existing.error());
  if (!existing->present) {
    if (auto r = conn.Exec(CreateTableSQL(t)); !r) return r;
    return conn.Exec(CreateIndexSQL(t));
  }
  // Checked before the columns, since a rebuild also supplies every missing column and makes the
  // loop below needless.
  for (const ForeignKey& fk : t.foreign_keys) {
    if (!HasConstraint(existing->sql, fk.name)) return Rebuild(conn, t, *existing);
  }
  const auto& have = existing->columns;
  for (const Column& c : t.columns) {
    if (std::find(have.begin(), have.end(), c.name) != have.end()) continue;
    // SQLite's ADD COLUMN cannot add a primary key.
    if (c.name == "id") return Rebuild(conn, t, *existing);
    // Added columns land at the end of the table, whatever their place in the description. Queries
    // name their columns, so that order does not matter.
    if (auto r = conn.Exec(fmt::format("ALTER TABLE {} ADD COLUMN {}", Quote(t.name), ColumnSQL(c, true))); !r) {
      return r;
    }
  }
  // Needed for existing tables too, as one may lack the index; when it is there, the statement
  // does nothing.
  return conn.Exec(CreateIndexSQL(t));
}

}  // namespace

// The match is exact, including case. Rebuild reads -1 as a column the description does not know,
// while rows.cpp aborts on it.
int Table::Index(std::string_view column) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == column) return static_cast<int>(i);
  }
  return -1;
}

// A quote inside the name is doubled, so a"b becomes "a""b". Quoting also lets SQL keywords serve
// as column names.
std::string Quote(std::string_view identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Both times lack a default, so Tx::Insert writes even a zero time for them instead of leaving the
// column out.
const Table kSessions{"sessions", WithCommon({
                                      {"token", kText, kNotNull},
                                      {"renew_token", kText, kNotNull},
                                      {"organization", kText, kNotNull, "''"},
                                      {"expires_at", kDatetime, kNotNull},
                                      {"renew_expires_at", kDatetime, kNotNull},
                                  })};

// The two datetime defaults have no offset. Tx::Insert leaves a zero time to them, so such rows
// store the shorter text, which ParseDatetime reads as the same zero time.
const Table kUsers{"users", WithCommon({
                                {"name", kText, kNotNull},
                                {"email", kText, kNotNull},
                                {"identifier", kText, kNotNull},
                                {"is_provisioned", kNumeric, kNotNull, kFalse},
                                {"terms_of_service_accepted", kNumeric, kNotNull, kFalse},
                                {"alt_tfa_method_shown", kNumeric, kNotNull, kFalse},
                                {"expires_at", kDatetime, kNotNull, "'0001-01-01 00:00:00'"},
                                {"last_login", kDatetime, kNotNull, "'0001-01-01 00:00:00'"},
                            })};

const Table kConnections{"connections", WithCommon({
                                            {"ss_id", kText, kNotNull},
                                            {"protocol", kText, kNotNull},
                                            {"address", kText, kNotNull},
                                            {"user_id", kText, kNotNull},
                                        })};

const Table kGateways{"gateways", WithCommon({
                                      {"external_id", kInteger, kNull},
                                      {"expires_at", kDatetime, kNotNull},
                                      {"organization", kText, kNotNull},
                                      {"name", kText, kNotNull},
                                      {"identifier", kText, kNotNull},
                                      {"user_id", kText, kNotNull},
                                      {"smart_access_enabled", kNumeric, kNotNull, kFalse},
                                  })};

// A servers table whose stored SQL lacks this constraint is rebuilt when the database is migrated.
const Table kServers{"servers",
                     WithCommon({
                         {"address", kText, kNotNull},
                         {"hostname", kText, kNotNull},
                         {"technology", kText, kNotNull},
                         {"longitude", kReal, kNotNull},
                         {"latitude", kReal, kNotNull},
                         {"tarnwisp_local_ip", kText, kNull},
                         {"public_key", kText, kNull},
                         {"custom_dns", kText, kNull},
                         {"user_id", kText, kNotNull},
                         {"gateway_id", kInteger, kNotNull},
                     }),
                     {{"fk_gateways_servers", "gateway_id", "gateways"}}};

// ignore_expires_at has no default, unlike the flags in kUsers, so an INSERT must name it, as
// Tx::Insert does.
const Table kServices{"services", WithCommon({
                                      {"user_id", kText, kNotNull},
                                      {"expires_at", kDatetime, kNotNull},
                                      {"ignore_expires_at", kNumeric, kNotNull},
                                      {"name", kText, kNotNull},
                                      {"identifier", kText, kNotNull},
                                      {"service_expires_at", kDatetime, kNotNull},
                                  })};

// group is an SQL keyword and works as a column name only in quotes, so hand-written SQL must
// quote it too.
const Table kOrgSettings{"org_settings", WithCommon({
                                             {"user_id", kText, kNotNull},
                                             {"expires_at", kDatetime, kNotNull},
                                             {"identifier", kText, kNotNull},
                                             {"group", kText, kNotNull},
                                             {"description", kText, kNotNull},
                                             {"value", kText, kNotNull},
                                         })};

const Table kUserSettings{"user_settings", WithCommon({
                                               {"user_id", kText, kNotNull},
                                               {"setting", kText, kNotNull},
                                               {"value", kText, kNotNull},
                                           })};

const Table kTrustedNetworks{"trusted_networks", WithCommon({
                                                     {"user_id", kText, kNotNull},
                                                     {"ss_id", kText, kNotNull},
                                                 })};

const Table kDNSServers{"dns_servers", WithCommon({
                                           {"address", kText, kNotNull},
                                           {"expires_at", kDatetime, kNotNull},
                                       })};

const Table kDSPProfiles{"dsp_profiles", WithCommon({
                                             {"user_id", kText, kNotNull},
                                             {"expires_at", kDatetime, kNotNull},
                                         })};

// Three constraints tie the same column to the same table. Each is looked for by its own name, so
// a table lacking just one of them is rebuilt. A NULL dsp_profile_id refers to no profile and
// satisfies all three.
const Table kDSPCriteria{"dsp_criteria",
                         WithCommon({
                             {"dsp_profile_id", kInteger, kNull},
                             {"identifier", kText, kNotNull},
                             {"type", kText, kNotNull},
                             {"criteria", kText, kNull},
                         }),
                         {
                             {"fk_dsp_profiles_string_criteria", "dsp_profile_id", "dsp_profiles"},
                             {"fk_dsp_profiles_version_criteria", "dsp_profile_id", "dsp_profiles"},
                             {"fk_dsp_profiles_bool_criteria", "dsp_profile_id", "dsp_profiles"},
                         }};

const Table kTarnwispKeypairs{"tarnwisp_keypairs", WithCommon({
                                                       {"user_id", kText, kNotNull},
                                                       {"private", kText, kNotNull},
                                                       {"public", kText, kNotNull},
                                                   })};

const Table kSmartAccessFQDNs{"smart_access_fqdns", WithCommon({
                                                        {"fqdn", kText, kNotNull},
                                                    })};

// end is a keyword as well. It may be NULL, which Row::Time gives as the zero time; IsNull tells
// the two apart.
const Table kPortalVisits{"portal_visits", WithCommon({
                                               {"start", kDatetime, kNotNull},
                                               {"end", kDatetime, kNull},
                                           })};

// All of these allow NULL, so when one is added to an older table its existing rows hold NULL
// there.
const Table kAppVersionSummaries{"app_version_summaries", WithCommon({
                                                              {"expires_at", kDatetime, kNull},
                                                              {"user_agent", kText, kNull},
                                                              {"status", kText, kNull},
                                                              {"checked_version", kText, kNull},
                                                              {"supported_version", kText, kNull},
                                                          })};

// Added after the first release: an older database gains the table when it is opened.
const Table kVPNCredentials{"vpn_credentials", WithCommon({
                                                   {"user_id", kText, kNotNull},
                                                   {"username", kText, kNotNull},
                                                   {"password", kText, kNotNull},
                                                   {"expires_at", kDatetime, kNotNull},
                                               })};

// Migrate sees only what is listed here, so a new table constant must be added too. Tables that
// others refer to stand ahead of them: gateways before servers, dsp_profiles before dsp_criteria.
const std::vector<const Table*>& AllTables() {
  static const std::vector<const Table*> tables = {
      &kSessions,         &kUsers,
      &kConnections,      &kGateways,
      &kServers,          &kServices,
      &kOrgSettings,      &kUserSettings,
      &kTrustedNetworks,  &kDNSServers,
      &kDSPProfiles,      &kDSPCriteria,
      &kTarnwispKeypairs, &kSmartAccessFQDNs,
      &kPortalVisits,     &kAppVersionSummaries,
      &kVPNCredentials,
  };
  return tables;
}

std::string CreateTableSQL(const Table& t, std::string_view as_name) { return CreateTableWith(t, as_name, {}); }

// Indexes the column that every read through WhereSQL filters on.
std::string CreateIndexSQL(const Table& t) {
  return fmt::format("CREATE INDEX IF NOT EXISTS {} ON {}({})", Quote(t.IndexName()), Quote(t.name),
                     Quote("deleted_at"));
}

base::Result<void> Migrate(Connection& conn, const logging::Logger& logger) {
  // One transaction: a schema is brought up to date entirely or not at all, and a new database
  // is written with one sync instead of one per statement.
  if (auto r = conn.Exec("BEGIN"); !r) return r;
  for (const Table* t : AllTables()) {
    if (auto r = MigrateTable(conn, *t); !r) {
      base::IgnoreError(conn.Exec("ROLLBACK"), "the migration's error is the one reported");
      return r;
    }
  }
  // A COMMIT can fail and leave the transaction open, for instance when the database is busy;
  // without the ROLLBACK the connection would stay inside it.
  if (auto r = conn.Exec("COMMIT"); !r) {
    base::IgnoreError(conn.Exec("ROLLBACK"), "the commit's error is the one reported");
    return r;
  }
  // Runs after the commit, so a failure here cannot undo the migration. It is logged and Migrate
  // still succeeds; the next call tries again, and IF EXISTS makes that harmless once the table is
  // gone.
  if (auto r = conn.Exec(fmt::format("DROP TABLE IF EXISTS {}", Quote(kDroppedTable))); !r) {
    logger.WithField("procedure", "migrate")->Error(r.error());
  }
  return {};
}

}  // namespace store
