/*
 * Checks what opening the store leaves in the database file: a new file must hold the exact table
 * and index texts, an older one must be brought up to them without losing rows, and a current one
 * must stay as it is. Expected texts are built once in kGoldenTables and serve both as the
 * expectation and as the recipe for an older file. Tests open the store through Fixture, then read
 * the same file over a separate connection with Query, so they see what is stored and not what the
 * store reports.
 */
#include "store/schema.h"

#include <map>

#include <gtest/gtest.h>

#include "store/store.h"
#include "testing/storefiles/store_files.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/logcapture/capture.h"

namespace store {
namespace {

namespace testing = ::testing::storefiles;

using testing::Query;
using testing::TempDir;

// The four columns that begin every table. The comparison with sqlite_master is by text, so the
// spacing, the letter case and the trailing comma all count.
constexpr const char* kCommon = R"("id" integer,"created_at" datetime,"updated_at" datetime,"deleted_at" datetime,)";

// Builds the expected statement as common columns, own columns, primary key, then constraints. The
// own list has no trailing comma, while a constraints text brings its own leading comma, so
// leaving it out still gives a valid statement. For example, own columns "a" text end the
// statement with "a" text,PRIMARY KEY ("id")).
std::string Table(const std::string& name, const std::string& own, const std::string& constraints = "") {
  return "CREATE TABLE \"" + name + "\" (" + kCommon + own + ",PRIMARY KEY (\"id\")" + constraints + ")";
}

// What sqlite_master must hold for a new database: table by table, with the column order,
// types, NOT NULL, defaults and constraint names the daemon's data depends on.
const std::map<std::string, std::string> kGoldenTables = {
    {"sessions", Table("sessions", R"("token" text NOT NULL,"renew_token" text NOT NULL,)"
                                   R"("organization" text NOT NULL DEFAULT '',"expires_at" datetime NOT NULL,)"
                                   R"("renew_expires_at" datetime NOT NULL)")},
    {"users", Table("users", R"("name" text NOT NULL,"email" text NOT NULL,"identifier" text NOT NULL,)"
                             R"("is_provisioned" numeric NOT NULL DEFAULT 0,)"
                             R"("terms_of_service_accepted" numeric NOT NULL DEFAULT 0,)"
                             R"("alt_tfa_method_shown" numeric NOT NULL DEFAULT 0,)"
                             R"("expires_at" datetime NOT NULL DEFAULT '0001-01-01 00:00:00',)"
                             R"("last_login" datetime NOT NULL DEFAULT '0001-01-01 00:00:00')")},
    {"connections", Table("connections", R"("ss_id" text NOT NULL,"protocol" text NOT NULL,)"
                                         R"("address" text NOT NULL,"user_id" text NOT NULL)")},
    {"gateways", Table("gateways", R"("external_id" integer,"expires_at" datetime NOT NULL,)"
                                   R"("organization" text NOT NULL,"name" text NOT NULL,"identifier" text NOT NULL,)"
                                   R"("user_id" text NOT NULL,"smart_access_enabled" numeric NOT NULL DEFAULT 0)")},
    {"servers", Table("servers",
                      R"("address" text NOT NULL,"hostname" text NOT NULL,"technology" text NOT NULL,)"
                      R"("longitude" real NOT NULL,"latitude" real NOT NULL,"tarnwisp_local_ip" text,)"
                      R"("public_key" text,"custom_dns" text,"user_id" text NOT NULL,"gateway_id" integer NOT NULL)",
                      R"(,CONSTRAINT "fk_gateways_servers" FOREIGN KEY ("gateway_id") REFERENCES "gateways"("id"))")},
    {"services", Table("services", R"("user_id" text NOT NULL,"expires_at" datetime NOT NULL,)"
                                   R"("ignore_expires_at" numeric NOT NULL,"name" text NOT NULL,)"
                                   R"("identifier" text NOT NULL,"service_expires_at" datetime NOT NULL)")},
    {"org_settings", Table("org_settings", R"("user_id" text NOT NULL,"expires_at" datetime NOT NULL,)"
                                           R"("identifier" text NOT NULL,"group" text NOT NULL,)"
                                           R"("description" text NOT NULL,"value" text NOT NULL)")},
    {"user_settings",
     Table("user_settings", R"("user_id" text NOT NULL,"setting" text NOT NULL,"value" text NOT NULL)")},
    {"trusted_networks", Table("trusted_networks", R"("user_id" text NOT NULL,"ss_id" text NOT NULL)")},
    {"dns_servers", Table("dns_servers", R"("address" text NOT NULL,"expires_at" datetime NOT NULL)")},
    {"dsp_profiles", Table("dsp_profiles", R"("user_id" text NOT NULL,"expires_at" datetime NOT NULL)")},
    {"dsp_criteria",
     Table(
         "dsp_criteria", R"("dsp_profile_id" integer,"identifier" text NOT NULL,"type" text NOT NULL,"criteria" text)",
         R"(,CONSTRAINT "fk_dsp_profiles_string_criteria" FOREIGN KEY ("dsp_profile_id") REFERENCES "dsp_profiles"("id"))"
         R"(,CONSTRAINT "fk_dsp_profiles_version_criteria" FOREIGN KEY ("dsp_profile_id") REFERENCES "dsp_profiles"("id"))"
         R"(,CONSTRAINT "fk_dsp_profiles_bool_criteria" FOREIGN KEY ("dsp_profile_id") REFERENCES "dsp_profiles"("id"))")},
    {"tarnwisp_keypairs",
     Table("tarnwisp_keypairs", R"("user_id" text NOT NULL,"private" text NOT NULL,"public" text NOT NULL)")},
    {"smart_access_fqdns", Table("smart_access_fqdns", R"("fqdn" text NOT NULL)")},
    {"portal_visits", Table("portal_visits", R"("start" datetime NOT NULL,"end" datetime)")},
    {"app_version_summaries", Table("app_version_summaries", R"("expires_at" datetime,"user_agent" text,"status" text,)"
                                                             R"("checked_version" text,"supported_version" text)")},
    {"vpn_credentials", Table("vpn_credentials", R"("user_id" text NOT NULL,"username" text NOT NULL,)"
                                                 R"("password" text NOT NULL,"expires_at" datetime NOT NULL)")},
};

// One temporary directory with one database path in it. The order of the members matters: path is
// initialised from dir, so dir must stay declared before it.
struct Fixture {
  TempDir dir;
  std::string path = dir.File("skyfarrow.db");
  fakeclock::FakeClock clock;
  ::testing::logcapture::Capture logs;

  // Opens the store on the fixture's file, adding the key to the path as the connection string
  // expects. Calling it again opens the same file. A test that doesn't keep the result closes the
  // store at the end of that statement.
  base::Result<std::unique_ptr<Local>> Open(const std::optional<std::string>& key = std::nullopt) {
    return NewLocalStorage(key ? path + "?_key=" + *key : path, logs.Logger(), clock);
  }
};

TEST(Schema, NewDatabaseHoldsTheGoldenTablesAndIndexes) {
  Fixture f;
  // The store is a temporary here and is gone before the file is read, so the rows below come from
  // what was really written.
  ASSERT_TRUE(f.Open("k"));
  std::map<std::string, std::string> tables, indexes;
  for (const auto& row : Query(f.path, "k", "SELECT type, name, tbl_name, sql FROM sqlite_master")) {
    if (row[0] == "table") tables[row[1]] = row[3];
    if (row[0] == "index") {
      indexes[row[1]] = row[3];
      // The fourth column is the statement as it was written, so the index text is compared
      // literally too. An integer primary key is the row id itself in SQLite and needs no
      // automatic index, which is why each index found here can be held to this one form.
      EXPECT_EQ(row[3], "CREATE INDEX \"idx_" + row[2] + "_deleted_at\" ON \"" + row[2] + "\"(\"deleted_at\")");
    }
  }
  EXPECT_EQ(tables, kGoldenTables);
  // Equal counts together with the name check below mean one index for each table and no others.
  ASSERT_EQ(indexes.size(), kGoldenTables.size());
  for (const auto& [name, sql] : kGoldenTables) EXPECT_TRUE(indexes.contains("idx_" + name + "_deleted_at")) << name;
  EXPECT_FALSE(f.logs.Contains("connection_logs"));
  // A new database has no old table to remove, and nothing else about a first opening may be worth
  // a log record.
  EXPECT_TRUE(f.logs.Records().empty());
}

// A migration that rebuilt or altered a table that is already current would show up as a changed
// statement text. Sorting by name keeps the two listings comparable whatever order the entries are
// stored in.
TEST(Schema, OpeningAgainChangesNothing) {
  Fixture f;
  ASSERT_TRUE(f.Open());
  const auto before = Query(f.path, std::nullopt, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
  ASSERT_TRUE(f.Open());
  EXPECT_EQ(Query(f.path, std::nullopt, "SELECT type, name, sql FROM sqlite_master ORDER BY name"), before);
}

// A database of an older version: tables with fewer columns, no constraint, an obsolete table.
TEST(Schema, MigrationAddsWhatIsMissingAndKeepsRows) {
  Fixture f;
  {
    // The older file is written over a bare connection, because opening the store would already
    // create the current tables. The block closes that connection before the store opens the file.
    auto conn = Connection::Open(f.path, std::nullopt);
    ASSERT_TRUE(conn);
    for (
        const char* sql : {
            R"(CREATE TABLE "users" ("id" integer,"created_at" datetime,"updated_at" datetime,)"
            R"("deleted_at" datetime,"name" text NOT NULL,"email" text NOT NULL,"identifier" text NOT NULL,)"
            R"(PRIMARY KEY ("id")))",
            R"(INSERT INTO users (name, email, identifier) VALUES ('Ann', 'ann@example.com', 'u1'))",
            R"(CREATE TABLE "servers" ("id" integer,"created_at" datetime,"updated_at" datetime,)"
            R"("deleted_at" datetime,"address" text NOT NULL,"user_id" text NOT NULL,"gateway_id" integer,)"
            R"("region" varchar(16) NOT NULL DEFAULT 'eu',"note",PRIMARY KEY ("id")))",
            R"(INSERT INTO servers (address, user_id, gateway_id, region, note) VALUES ('10.0.0.1', 'u1', 7, 'us', x'00ff'))",
            R"(CREATE TABLE connection_logs (id integer, line text))",
            R"(INSERT INTO connection_logs VALUES (1, 'old'))",
        }) {
      // The old servers table lacks columns such as hostname that are NOT NULL without a default,
      // and has two columns, region and note, that the current description doesn't know. Both
      // sides of the merge are thus exercised.
      ASSERT_TRUE((*conn)->Exec(sql)) << sql;
    }
  }
  auto local = f.Open();
  ASSERT_TRUE(local) << local.error().Text();

  const auto master = Query(f.path, std::nullopt, "SELECT name, sql FROM sqlite_master WHERE type = 'table'");
  for (const auto& row : master) EXPECT_NE(row[0], "connection_logs");
  const auto columns = Query(f.path, std::nullopt, "PRAGMA table_info(users)");
  // The old table had seven columns and the current one has twelve, so five must have been added.
  EXPECT_EQ(columns.size(), kUsers.columns.size());

  auto user = (*local)->GetUserByID(base::Background(), "u1");
  ASSERT_TRUE(user) << user.error().Text();
  EXPECT_EQ(user->Name, "Ann");
  // Ann's row was written before this column existed, so the value comes from the column default
  // 0. In the same way the last login below gets the default of year 1, which must read back as
  // the zero time.
  EXPECT_FALSE(user->TermsOfServiceAccepted);
  EXPECT_TRUE(user->LastLogin.IsZero());

  // The constraint could only come with a rebuilt table; its row survived it.
  bool has_fk = false;
  for (const auto& row : master) {
    // A constraint can't be added to an existing SQLite table by ALTER TABLE, so its presence in
    // the statement text shows that the table was made anew.
    if (row[0] == "servers") has_fk = row[1].find("CONSTRAINT \"fk_gateways_servers\"") != std::string::npos;
  }
  EXPECT_TRUE(has_fk);
  // A new NOT NULL text column is filled with an empty text for old rows, while a nullable one
  // stays NULL. Gateway 7 has no row in gateways, so the copy must also keep a row whose reference
  // leads nowhere.
  EXPECT_EQ(Query(f.path, std::nullopt, "SELECT address, hostname, gateway_id, public_key FROM servers"),
            (std::vector<std::vector<std::string>>{{"10.0.0.1", "", "7", "NULL"}}));
  // Columns of another version are not the rebuild's to drop: they keep their type and values.
  EXPECT_EQ(Query(f.path, std::nullopt, "SELECT region, typeof(region), hex(note) FROM servers"),
            (std::vector<std::vector<std::string>>{{"us", "text", "00FF"}}));
  bool typed = false;
  for (const auto& row : Query(f.path, std::nullopt, "PRAGMA table_info(servers)")) {
    // In table_info rows, position 1 is the column's name and position 2 its declared type. The
    // length in the type must survive as well.
    if (row[1] == "region") typed = row[2] == "varchar(16)";
  }
  EXPECT_TRUE(typed);
  // The index must exist once on the new table, since the old file had none and dropping a table
  // drops its indexes.
  EXPECT_EQ(Query(f.path, std::nullopt, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_servers_deleted_at'"),
            (std::vector<std::vector<std::string>>{{"1"}}));
}

// A database written before the credentials were kept (every other table as it stands, with a
// session and a user in it): opening it adds the table and its index and keeps every row.
TEST(Schema, AnOlderDatabaseGainsTheCredentialsTable) {
  Fixture f;
  {
    auto conn = Connection::Open(f.path, "k");
    ASSERT_TRUE(conn);
    // The map runs in name order, so dsp_criteria is created before the dsp_profiles it refers to.
    // SQLite accepts that, because it doesn't look up the referenced table when it creates a
    // table.
    for (const auto& [name, sql] : kGoldenTables) {
      // Leaving out this one table is all that makes the file older than the current one.
      if (name == "vpn_credentials") continue;
      ASSERT_TRUE((*conn)->Exec(sql)) << sql;
      ASSERT_TRUE((*conn)->Exec("CREATE INDEX \"idx_" + name + "_deleted_at\" ON \"" + name + "\"(\"deleted_at\")"));
    }
    for (const char* sql : {
             R"(INSERT INTO sessions (token, renew_token, expires_at, renew_expires_at))"
             R"( VALUES ('t', 'r', '2030-01-01 00:00:00+00:00', '2030-02-01 00:00:00+00:00'))",
             R"(INSERT INTO users (name, email, identifier) VALUES ('Ann', 'ann@example.com', 'u1'))",
         }) {
      ASSERT_TRUE((*conn)->Exec(sql)) << sql;
    }
  }
  auto local = f.Open("k");
  ASSERT_TRUE(local) << local.error().Text();

  std::map<std::string, std::string> tables;
  size_t indexes = 0;
  for (const auto& row : Query(f.path, "k", "SELECT type, name, sql FROM sqlite_master")) {
    if (row[0] == "table") tables[row[1]] = row[2];
    // Adds one for an index row and zero for any other.
    indexes += row[0] == "index";
  }
  EXPECT_EQ(tables, kGoldenTables);
  EXPECT_EQ(indexes, kGoldenTables.size());
  auto ctx = base::Background();
  // The rows written by hand must be readable through the store, not merely present in the file.
  auto session = (*local)->GetSession(ctx);
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_EQ(session->Token, "t");
  EXPECT_EQ((*local)->GetUserByID(ctx, "u1")->Name, "Ann");
  // The added table must also work for writing and reading, beyond having the right text.
  ASSERT_TRUE((*local)->StoreUserCredentials(ctx, "u1", {.Username = "n", .Password = "p"}));
  EXPECT_EQ((*local)->GetCredentialsByUser(ctx, "u1")->Password, "p");
}

// Each store deletes the old row and inserts a new one. Without AUTOINCREMENT, SQLite picks one
// more than the largest row id in the table, and 1 when the table is empty, so the second name
// gets id 1 again and not 2. Code that keeps an id can't take it as unique over time.
TEST(Schema, RowIDsStartAgainAtOneOnceATableIsEmpty) {
  Fixture f;
  auto local = f.Open();
  ASSERT_TRUE(local);
  auto ctx = base::Background();
  ASSERT_TRUE((*local)->StoreSmartAccessFQDN(ctx, "a.example"));
  ASSERT_TRUE((*local)->StoreSmartAccessFQDN(ctx, "b.example"));
  EXPECT_EQ(Query(f.path, std::nullopt, "SELECT id FROM smart_access_fqdns"),
            (std::vector<std::vector<std::string>>{{"1"}}));
}

}  // namespace
}  // namespace store
