// A thin layer over the SQLCipher C API: one connection, prepared statements kept for reuse,
// values always bound, never spliced into statement text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace store {

// An error reported by SQLite. Its text is SQLite's message; callers tell cases apart by the
// primary result code (26: the file is not a database or the key does not fit).
class SQLiteError : public base::ErrorBase {
 public:
  SQLiteError(int code, int extended_code, std::string message)
      : code_(code), extended_code_(extended_code), message_(std::move(message)) {}
  std::string Text() const override { return message_; }
  int Code() const { return code_; }
  int ExtendedCode() const { return extended_code_; }

 private:
  int code_;
  int extended_code_;
  std::string message_;
};

inline constexpr int kSQLiteNotADB = 26;

// The primary SQLite result code carried by the error chain, or 0.
int SQLiteCode(const base::Error& err);

// A column value: NULL, integer, real or text.
using Value = std::variant<std::monostate, int64_t, double, std::string>;

class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds values to the placeholders 1..n in order.
  base::Result<void> Bind(int index, const Value& v);
  // True while a row is available.
  base::Result<bool> Step();
  // Steps through every row, calling fn on each, then resets; the first failure (of a step or
  // of fn) ends it.
  base::Result<void> Each(const std::function<base::Result<void>()>& fn);
  // Makes the statement ready for the next use and drops the bindings.
  void Reset();

  int ColumnCount() const;
  Value Column(int index) const;

 private:
  base::Error LastError(int rc) const;
  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  // Opens (creating when missing) the plain file at path; never as a URI, so nothing in the
  // name is read as an option. With a key, it is handed to SQLCipher before any other call.
  static base::Result<std::unique_ptr<Connection>> Open(const std::string& path, const std::optional<std::string>& key);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs statement text fixed by the program (no values).
  base::Result<void> Exec(const std::string& sql);
  // A prepared statement for the text, reused across calls; reset before it is handed out.
  base::Result<Statement*> Prepare(const std::string& sql);
  // Row id of the last insert.
  int64_t LastInsertID() const;
  int Changes() const;

  base::Error ErrorOf(int rc) const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> cache_;
};

}  // namespace store
