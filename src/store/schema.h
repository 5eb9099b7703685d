// The database's tables, one description per row model. Statement text is made only from these
// descriptions, so names are fixed by the program and values are always bound.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "log/logger.h"
#include "store/sqlite.h"

namespace store {

enum class ColumnType { kInteger, kDatetime, kText, kNumeric, kReal };

struct Column {
  std::string_view name;
  ColumnType type = ColumnType::kText;
  bool not_null = false;
  // SQL text of the default; empty for none.
  std::string_view default_sql = {};
};

struct ForeignKey {
  std::string_view name;
  std::string_view column;
  std::string_view ref_table;
};

struct Table {
  std::string_view name;
  // Every column in order: id, created_at, updated_at, deleted_at, then the model's own.
  std::vector<Column> columns;
  std::vector<ForeignKey> foreign_keys;

  // Position of the column, -1 when the table has none of that name.
  int Index(std::string_view column) const;
  std::string IndexName() const { return "idx_" + std::string(name) + "_deleted_at"; }
};

// SQLite's double-quoted identifier.
std::string Quote(std::string_view identifier);

extern const Table kSessions;
extern const Table kUsers;
extern const Table kConnections;
extern const Table kGateways;
extern const Table kServers;
extern const Table kServices;
extern const Table kOrgSettings;
extern const Table kUserSettings;
extern const Table kTrustedNetworks;
extern const Table kDNSServers;
extern const Table kDSPProfiles;
extern const Table kDSPCriteria;
extern const Table kTarnwispKeypairs;
extern const Table kSmartAccessFQDNs;
extern const Table kPortalVisits;
extern const Table kAppVersionSummaries;
extern const Table kVPNCredentials;

// All tables in the order they are created: a referenced table comes before the one that
// references it.
const std::vector<const Table*>& AllTables();

// The statement that creates the table and the one that creates its index.
std::string CreateTableSQL(const Table& t, std::string_view as_name = {});
std::string CreateIndexSQL(const Table& t);

// A table an older version of the daemon kept; removed on opening.
inline constexpr std::string_view kDroppedTable = "connection_logs";

// Creates missing tables, adds missing columns, indexes and foreign-key constraints, keeping
// every row; then drops the old table (a failure there is only logged).
base::Result<void> Migrate(Connection& conn, const logging::Logger& logger);

}  // namespace store
