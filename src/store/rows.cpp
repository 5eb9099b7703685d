/*
 * Builds the SQL for reading and writing rows and moves values between Row and the statements.
 * Each Tx operation composes its text from quoted column names and placeholders, binds values
 * through Run, and then either steps once through Finish or collects rows through Query.
 * SelectList and Query agree on one order, that of the table's columns, so results are read by
 * position. Lists of ids go through ForChunks, which may run several statements for one call. A
 * Row keeps parsed times beside its values, and its texts are wiped before they are released.
 */
#include "store/rows.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/scope_guard.h"
#include "base/secret.h"
#include "store/datetime.h"

namespace store {
namespace {

// SQLCipher 3's SQLite takes at most 999 bound values per statement; lists of ids are sent in
// chunks of a power of two up to this size, padded with their last id, so few statement texts
// are prepared.
constexpr size_t kMaxInList = 512;

// Made by the same function that SetTime uses, so Insert can recognise a zero time by comparing
// texts.
const std::string kZeroTimeText = FormatDatetime(base::Time());

// The order matters: Query stores result column i as the value of t.columns[i].
std::string SelectList(const Table& t) {
  std::vector<std::string> cols;
  cols.reserve(t.columns.size());
  for (const Column& c : t.columns) cols.push_back(Quote(c.name));
  return fmt::format("{}", fmt::join(cols, ","));
}

// Column names come from the program, never from values; a wrong one is a programming error.
size_t MustHave(const Table& t, std::string_view column) {
  const int i = t.Index(column);
  if (i < 0) {
    // The views need not end in a zero byte, so their lengths are passed along.
    std::fprintf(stderr, "store: table %.*s has no column %.*s\n", static_cast<int>(t.name.size()), t.name.data(),
                 static_cast<int>(column.size()), column.data());
    std::abort();
  }
  return static_cast<size_t>(i);
}

// The deleted_at test comes first, so there is a WHERE even without conditions and callers can
// append further AND terms. The values are not in the text; the caller binds them in the order of
// where. A NULL value matches nothing, as SQL's = is not true for NULL.
std::string WhereSQL(const Table& t, const Where& where) {
  std::string s = fmt::format(" WHERE {} IS NULL", Quote("deleted_at"));
  for (const Cond& c : where) {
    MustHave(t, c.column);
    s += fmt::format(" AND {} = ?", Quote(c.column));
  }
  return s;
}

// Rounds up to a power of two: 5 gives 8, 88 gives 128, and anything above 256 gives 512.
size_t Bucket(size_t n) {
  size_t b = 1;
  while (b < n && b < kMaxInList) b *= 2;
  return b;
}

std::string Placeholders(size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

// Calls fn with each chunk of ids as bound values padded to its bucket size.
template <typename Fn>
base::Result<void> ForChunks(std::span<const int64_t> ids, Fn&& fn) {
  // An empty list runs no statement at all. 600 ids make two chunks, 512 and 88, the second sent
  // with 128 values.
  for (size_t off = 0; off < ids.size(); off += kMaxInList) {
    const size_t n = std::min(kMaxInList, ids.size() - off);
    std::vector<Value> binds;
    const size_t bucket = Bucket(n);
    binds.reserve(bucket);
    // Past the chunk's end the index stays at n - 1: 5 ids in a bucket of 8 bind the fifth four
    // times. A repeat inside IN does not change which rows match.
    for (size_t i = 0; i < bucket; ++i) binds.emplace_back(ids[off + std::min(i, n - 1)]);
    if (auto r = fn(bucket, std::span<const Value>(binds)); !r) return r;
  }
  return {};
}

void WipeValues(std::vector<Value>& values) {
  for (Value& v : values) {
    if (auto* s = std::get_if<std::string>(&v)) base::WipeString(*s);
  }
}

}  // namespace

// values_ and times_ run parallel to the table's columns. Only a pointer to the table is kept, so
// the table must outlive the row.
Row::Row(const Table& table) : table_(&table), values_(table.columns.size()), times_(table.columns.size()) {}

Row::~Row() { WipeValues(values_); }

Row& Row::operator=(Row&& o) noexcept {
  if (this != &o) {
    // Wiped first, since the assignment below releases or overwrites the old texts.
    WipeValues(values_);
    table_ = o.table_;
    values_ = std::move(o.values_);
    times_ = std::move(o.times_);
  }
  return *this;
}

Row& Row::operator=(const Row& o) {
  if (this != &o) {
    WipeValues(values_);
    table_ = o.table_;
    values_ = o.values_;
    times_ = o.times_;
  }
  return *this;
}

size_t Row::At(std::string_view column) const { return MustHave(*table_, column); }

Row& Row::Set(std::string_view column, Value v) {
  Value& slot = values_[At(column)];
  // The old text must be wiped while the slot still holds it; the assignment would drop it as it
  // is.
  if (auto* old = std::get_if<std::string>(&slot)) base::WipeString(*old);
  slot = std::move(v);
  return *this;
}

// Fills both the text that gets bound and the time that Time returns. Set changes the text alone,
// so datetimes belong here.
Row& Row::SetTime(std::string_view column, const base::Time& t) {
  const size_t i = At(column);
  values_[i] = FormatDatetime(t);
  times_[i] = t.UTC();
  return *this;
}

const Value& Row::Get(std::string_view column) const { return values_[At(column)]; }

bool Row::IsNull(std::string_view column) const { return std::holds_alternative<std::monostate>(Get(column)); }

// Numbers are formatted, but the reverse does not hold: Int and Real give 0 for a text.
std::string Row::Text(std::string_view column) const {
  const Value& v = Get(column);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&v)) return fmt::format("{}", *i);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  return {};
}

std::optional<std::string> Row::OptText(std::string_view column) const {
  if (IsNull(column)) return std::nullopt;
  return Text(column);
}

// A double loses its fraction towards zero, so 2.9 reads as 2.
int64_t Row::Int(std::string_view column) const {
  const Value& v = Get(column);
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  return 0;
}

bool Row::Bool(std::string_view column) const {
  const Value& v = Get(column);
  if (const auto* i = std::get_if<int64_t>(&v)) return *i != 0;
  if (const auto* d = std::get_if<double>(&v)) return *d != 0;
  // Exactly these three spellings count as true; "True" or "yes" reads as false.
  if (const auto* s = std::get_if<std::string>(&v)) return *s == "1" || *s == "true" || *s == "TRUE";
  return false;
}

float Row::Real(std::string_view column) const {
  const Value& v = Get(column);
  if (const auto* d = std::get_if<double>(&v)) return static_cast<float>(*d);
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<float>(*i);
  return 0;
}

base::Time Row::Time(std::string_view column) const { return times_[At(column)]; }

base::Result<void> Tx::Live() const {
  if (ctx_ && ctx_->Done()) return base::Fail(ctx_->Err());
  return {};
}

// Hands back a statement that is bound but not yet stepped; the caller runs it and makes it ready
// for reuse.
base::Result<Statement*> Tx::Run(const std::string& sql, std::span<const Value> binds) {
  if (auto live = Live(); !live) return base::Fail(live.error());
  auto stmt = conn_.Prepare(sql);
  if (!stmt) return stmt;
  for (size_t i = 0; i < binds.size(); ++i) {
    // SQLite numbers parameters from 1, the span from 0.
    if (auto b = (*stmt)->Bind(static_cast<int>(i + 1), binds[i]); !b) {
      (*stmt)->Reset();
      return base::Fail(b.error());
    }
  }
  return stmt;
}

namespace {

// Steps a statement that returns no rows and makes it ready for reuse.
base::Result<void> Finish(Statement& stmt) {
  auto r = stmt.Step();
  // Reset comes before the error check so that a failed step also leaves the statement reusable.
  stmt.Reset();
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace

base::Result<void> Tx::Insert(Row& row) {
  const Table& t = row.table();
  const base::Time now = clock_.Now();
  row.SetTime("created_at", now);
  row.SetTime("updated_at", now);
  std::vector<std::string> cols;
  std::vector<Value> binds;
  // Room for all at once: a growing vector would free moved-from copies of short texts unwiped.
  binds.reserve(t.columns.size());
  // Runs on every way out, including the early returns after a failed statement.
  base::ScopeGuard wipe([&] { WipeValues(binds); });
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const Column& c = t.columns[i];
    // Without an id in the statement SQLite assigns one, which is read back at the end.
    if (c.name == "id" && row.Int("id") == 0) continue;
    if (c.type == ColumnType::kDatetime && !c.default_sql.empty()) {
      // Leaving the column out lets its DEFAULT apply. A zero time in a column without a default
      // is written as text.
      const auto* s = std::get_if<std::string>(&row.values_[i]);
      if (s && *s == kZeroTimeText) continue;
    }
    cols.push_back(Quote(c.name));
    binds.push_back(row.values_[i]);
  }
  const std::string sql =
      fmt::format("INSERT INTO {} ({}) VALUES ({})", Quote(t.name), fmt::join(cols, ","), Placeholders(cols.size()));
  auto stmt = Run(sql, binds);
  if (!stmt) return base::Fail(stmt.error());
  if (auto r = Finish(**stmt); !r) return r;
  row.values_[t.Index("id")] = conn_.LastInsertID();
  return {};
}

// Gives false when no row has the id, which Save takes as the sign to insert. There is no test of
// deleted_at, so a row marked deleted is updated as well.
base::Result<bool> Tx::Update(Row& row) {
  const Table& t = row.table();
  row.SetTime("updated_at", clock_.Now());
  std::vector<std::string> sets;
  std::vector<Value> binds;
  binds.reserve(t.columns.size() + 1);
  base::ScopeGuard wipe([&] { WipeValues(binds); });
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const std::string_view name = t.columns[i].name;
    if (name == "id" || name == "created_at") continue;
    sets.push_back(fmt::format("{} = ?", Quote(name)));
    binds.push_back(row.values_[i]);
  }
  // Bound last, to match the ? in the WHERE clause after those of the SET list.
  binds.emplace_back(row.ID());
  const std::string sql =
      fmt::format("UPDATE {} SET {} WHERE {} = ?", Quote(t.name), fmt::join(sets, ","), Quote("id"));
  auto stmt = Run(sql, binds);
  if (!stmt) return base::Fail(stmt.error());
  if (auto r = Finish(**stmt); !r) return base::Fail(r.error());
  // SQLite counts the rows matched, even when the new values equal the old ones.
  return conn_.Changes() > 0;
}

base::Result<void> Tx::Save(Row& row) {
  if (row.ID() != 0) {
    auto updated = Update(row);
    if (!updated) return base::Fail(updated.error());
    if (*updated) return {};
  }
  // A row with an id that the table lacks keeps that id, but gets a new created_at from Insert.
  return Insert(row);
}

// The sql must select exactly SelectList(t), as values are taken by position.
base::Result<std::vector<Row>> Tx::Query(const Table& t, const std::string& sql, std::span<const Value> binds) {
  auto stmt = Run(sql, binds);
  if (!stmt) return base::Fail(stmt.error());
  Statement& s = **stmt;
  std::vector<Row> rows;
  auto read = s.Each([&]() -> base::Result<void> {
    Row row(t);
    for (size_t i = 0; i < t.columns.size(); ++i) {
      row.values_[i] = s.Column(static_cast<int>(i));
      if (t.columns[i].type != ColumnType::kDatetime) continue;
      if (const auto* text = std::get_if<std::string>(&row.values_[i])) {
        auto parsed = ParseDatetime(*text);
        // One unreadable datetime fails the whole query, and no partial result is returned. A NULL
        // skips the parse and keeps the zero time.
        if (!parsed) return base::Fail(parsed.error());
        row.times_[i] = *parsed;
      }
    }
    rows.push_back(std::move(row));
    return {};
  });
  if (!read) return base::Fail(read.error());
  return rows;
}

base::Result<std::vector<Row>> Tx::Select(const Table& t, const Where& where, Order order) {
  // Stored times sort as text in time order; the id settles equal ones.
  const std::string by = order == Order::kID ? Quote("id") : fmt::format("{},{}", Quote("created_at"), Quote("id"));
  const std::string sql =
      fmt::format("SELECT {} FROM {}{} ORDER BY {}", SelectList(t), Quote(t.name), WhereSQL(t, where), by);
  std::vector<Value> binds;
  binds.reserve(where.size());
  for (const Cond& c : where) binds.push_back(c.value);
  return Query(t, sql, binds);
}

base::Result<std::optional<Row>> Tx::First(const Table& t, const Where& where) {
  const std::string sql = fmt::format("SELECT {} FROM {}{} ORDER BY {} LIMIT 1", SelectList(t), Quote(t.name),
                                      WhereSQL(t, where), Quote("id"));
  std::vector<Value> binds;
  for (const Cond& c : where) binds.push_back(c.value);
  auto rows = Query(t, sql, binds);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows->front()));
}

base::Result<std::vector<Row>> Tx::SelectIn(const Table& t, std::string_view column, std::span<const int64_t> ids) {
  MustHave(t, column);
  std::vector<Row> all;
  size_t chunks = 0;
  // The text is the same for chunks of equal size, and the empty condition still supplies the
  // WHERE that the AND needs.
  auto r = ForChunks(ids, [&](size_t n, std::span<const Value> binds) -> base::Result<void> {
    ++chunks;
    const std::string sql = fmt::format("SELECT {} FROM {}{} AND {} IN ({}) ORDER BY {}", SelectList(t), Quote(t.name),
                                        WhereSQL(t, {}), Quote(column), Placeholders(n), Quote("id"));
    auto rows = Query(t, sql, binds);
    if (!rows) return base::Fail(rows.error());
    std::move(rows->begin(), rows->end(), std::back_inserter(all));
    return {};
  });
  if (!r) return base::Fail(r.error());
  if (chunks > 1) {
    // Each chunk arrives sorted by id, but the ranges of two chunks may overlap.
    std::stable_sort(all.begin(), all.end(), [](const Row& a, const Row& b) { return a.ID() < b.ID(); });
  }
  return all;
}

// Builds its own WHERE instead of using WhereSQL, so rows marked deleted are removed too.
base::Result<void> Tx::Delete(const Table& t, const Where& where) {
  std::string sql = fmt::format("DELETE FROM {}", Quote(t.name));
  std::vector<Value> binds;
  for (size_t i = 0; i < where.size(); ++i) {
    MustHave(t, where[i].column);
    sql += fmt::format("{} {} = ?", i == 0 ? " WHERE" : " AND", Quote(where[i].column));
    binds.push_back(where[i].value);
  }
  auto stmt = Run(sql, binds);
  if (!stmt) return base::Fail(stmt.error());
  return Finish(**stmt);
}

// Chunks run in turn, and those before a failing one have already removed their rows. An empty
// list removes nothing, unlike Delete with an empty condition.
base::Result<void> Tx::DeleteIn(const Table& t, std::string_view column, std::span<const int64_t> ids) {
  MustHave(t, column);
  return ForChunks(ids, [&](size_t n, std::span<const Value> binds) -> base::Result<void> {
    const std::string sql =
        fmt::format("DELETE FROM {} WHERE {} IN ({})", Quote(t.name), Quote(column), Placeholders(n));
    auto stmt = Run(sql, binds);
    if (!stmt) return base::Fail(stmt.error());
    return Finish(**stmt);
  });
}

}  // namespace store
