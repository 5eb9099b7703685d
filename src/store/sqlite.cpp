/*
 * Wraps the SQLite C calls so that failures come back as SQLiteError values and handles are
 * released by destructors. A Connection opens the file, sets the key and owns the statements it
 * prepares; callers bind values, step and read columns through a borrowed Statement pointer. Such
 * a pointer is good only while its Connection lives, and the same text yields the same Statement,
 * so one text can't serve two overlapping uses.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

namespace store {

int SQLiteCode(const base::Error& err) {
  const auto* e = base::As<SQLiteError>(err);
  return e ? e->Code() : 0;
}

namespace {

// Must run before another call on the handle, which would replace its message. The low byte of an
// extended code is the primary code: 2067 & 0xff is 19, a constraint failure.
base::Error ErrorFrom(sqlite3* db, int rc) {
  const int extended = db ? sqlite3_extended_errcode(db) : rc;
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The handle's last error belongs to the failing call only when the codes agree.
  if (db && (extended & 0xff) != (rc & 0xff)) msg = sqlite3_errstr(rc);
  return base::Make<SQLiteError>(rc & 0xff, db ? extended : rc, msg ? msg : sqlite3_errstr(rc));
}

}  // namespace

Statement::~Statement() { sqlite3_finalize(stmt_); }

base::Error Statement::LastError(int rc) const { return ErrorFrom(sqlite3_db_handle(stmt_), rc); }

base::Result<void> Statement::Bind(int index, const Value& v) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::monostate>(v)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (const auto* d = std::get_if<double>(&v)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else {
    const auto& s = std::get<std::string>(v);
    // SQLITE_TRANSIENT makes SQLite copy the text, so the value may be destroyed before the
    // statement is stepped.
    rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) return base::Fail(LastError(rc));
  return {};
}

base::Result<bool> Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(LastError(rc));
}

base::Result<void> Statement::Each(const std::function<base::Result<void>()>& fn) {
  for (;;) {
    auto row = Step();
    // A failed step makes r a failure too, so the test below stops at !r and never reads the
    // missing row. At the end of the rows r is a success and is returned after the reset.
    base::Result<void> r = row ? (*row ? fn() : base::Result<void>()) : base::Fail(row.error());
    if (!r || !*row) {
      Reset();
      return r;
    }
  }
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

Value Statement::Column(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_NULL: return std::monostate{};
    case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(stmt_, index));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt_, index);
    default: {
      // The text call comes first because it may convert the value, and the byte count must
      // describe the converted form. The count also keeps embedded zero bytes.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
      const int n = sqlite3_column_bytes(stmt_, index);
      return std::string(p ? p : "", static_cast<size_t>(n));
    }
  }
}

base::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path,
                                                           const std::optional<std::string>& key) {
  // A library built to read URIs everywhere would take "file:..." as one; "./file:..." is the
  // same file and never a URI.
  const std::string name = path.starts_with("file:") ? "./" + path : path;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the handle, so it is taken before the close. SQLite usually gives a
    // handle even when opening fails, and it has to be closed.
    base::Error err = ErrorFrom(db, rc);
    sqlite3_close(db);
    return base::Fail(err);
  }
  std::unique_ptr<Connection> conn(new Connection(db));
  // Setting a key doesn't test it. One that doesn't fit shows up as code 26 when the file is first
  // read.
  if (key) {
    // The same as PRAGMA key with the passphrase in double quotes, without putting the key
    // into statement text.
    const int krc = sqlite3_key(db, key->data(), static_cast<int>(key->size()));
    if (krc != SQLITE_OK) return base::Fail(conn->ErrorOf(krc));
  }
  return conn;
}

Connection::~Connection() {
  // sqlite3_close refuses while statements are unfinalized, so they go first.
  cache_.clear();
  sqlite3_close(db_);
}

base::Result<void> Connection::Exec(const std::string& sql) {
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return base::Fail(ErrorOf(rc));
  return {};
}

// The cache keeps ownership, and later insertions don't move a Statement already handed out.
base::Result<Statement*> Connection::Prepare(const std::string& sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) {
    it->second->Reset();
    return it->second.get();
  }
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return base::Fail(ErrorOf(rc));
  }
  auto [it, _] = cache_.emplace(sql, std::make_unique<Statement>(raw));
  return it->second.get();
}

int64_t Connection::LastInsertID() const { return sqlite3_last_insert_rowid(db_); }

int Connection::Changes() const { return sqlite3_changes(db_); }

base::Error Connection::ErrorOf(int rc) const { return ErrorFrom(db_, rc); }

}  // namespace store
