// Records to rows: a Row holds one value per column of its table, and a Tx reads and writes rows
// inside one transaction. Conditions name columns of the table and carry bound values; every
// read skips rows marked deleted, every delete removes rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "store/schema.h"
#include "store/sqlite.h"

namespace store {

// A row's texts may be secrets (tokens, keys, passwords): they are wiped when the row goes, and
// Tx wipes the copies it binds, so the store leaves no readable copy on the heap.
class Row {
 public:
  explicit Row(const Table& table);
  ~Row();
  Row(Row&&) noexcept = default;
  Row(const Row&) = default;
  Row& operator=(Row&& o) noexcept;
  Row& operator=(const Row& o);

  const Table& table() const { return *table_; }
  int64_t ID() const { return Int("id"); }

  Row& Set(std::string_view column, Value v);
  Row& SetText(std::string_view column, std::string v) { return Set(column, Value(std::move(v))); }
  Row& SetInt(std::string_view column, int64_t v) { return Set(column, Value(v)); }
  Row& SetBool(std::string_view column, bool v) { return Set(column, Value(int64_t{v ? 1 : 0})); }
  Row& SetReal(std::string_view column, float v) { return Set(column, Value(static_cast<double>(v))); }
  // Written in UTC; see FormatDatetime.
  Row& SetTime(std::string_view column, const base::Time& t);

  const Value& Get(std::string_view column) const;
  bool IsNull(std::string_view column) const;
  // NULL reads as the empty text, 0, false or the zero time.
  std::string Text(std::string_view column) const;
  std::optional<std::string> OptText(std::string_view column) const;
  int64_t Int(std::string_view column) const;
  bool Bool(std::string_view column) const;
  float Real(std::string_view column) const;
  // Datetime columns are checked when the row is read, so this cannot fail.
  base::Time Time(std::string_view column) const;

 private:
  friend class Tx;
  size_t At(std::string_view column) const;

  const Table* table_;
  std::vector<Value> values_;
  std::vector<base::Time> times_;
};

// Equality of a column with a value.
struct Cond {
  std::string_view column;
  Value value;
};
using Where = std::vector<Cond>;

enum class Order { kID, kCreatedAt };

class Tx {
 public:
  // ctx is only consulted when given: a done context ends the transaction before its next
  // statement with the context's error.
  Tx(Connection& conn, const base::Clock& clock, const base::Context* ctx) : conn_(conn), clock_(clock), ctx_(ctx) {}

  // Inserts the row (with its id when that is not 0) and sets id, created_at and updated_at.
  // A zero time in a column with a default is left to the default.
  base::Result<void> Insert(Row& row);
  // Writes every column but created_at to the row with the row's id and sets updated_at;
  // inserts the row when no row has that id.
  base::Result<void> Save(Row& row);

  base::Result<std::vector<Row>> Select(const Table& t, const Where& where, Order order = Order::kID);
  // Rows whose column holds one of the ids, in id order.
  base::Result<std::vector<Row>> SelectIn(const Table& t, std::string_view column, std::span<const int64_t> ids);
  // The matching row with the lowest id, or none.
  base::Result<std::optional<Row>> First(const Table& t, const Where& where);

  // Removes the matching rows; an empty condition removes every row.
  base::Result<void> Delete(const Table& t, const Where& where);
  base::Result<void> DeleteIn(const Table& t, std::string_view column, std::span<const int64_t> ids);

 private:
  base::Result<void> Live() const;
  base::Result<Statement*> Run(const std::string& sql, std::span<const Value> binds);
  base::Result<std::vector<Row>> Query(const Table& t, const std::string& sql, std::span<const Value> binds);
  base::Result<bool> Update(Row& row);

  Connection& conn_;
  const base::Clock& clock_;
  const base::Context* ctx_;
};

}  // namespace store
