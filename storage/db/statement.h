// Prepared statements, the rows they give and one run of a statement with its arguments.
//
// A Connection keeps each statement it prepared in its cache; `Connection::query` borrows one,
// binds the positional arguments and hands back a Query. The Query resets the statement and
// clears its arguments when it goes away, so the next borrower starts clean. A Row is a view of
// the statement's current result row, valid only until the next step.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/db/database_value.h"

struct sqlite3_stmt;

namespace nimbar::storage {

class Connection;

class Statement {
 public:
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  std::string_view sql() const noexcept { return sql_; }
  // How many positional arguments ("?") the statement takes.
  int parameterCount() const noexcept;

 private:
  friend class Connection;
  friend class Query;
  friend class Row;
  Statement(Connection& connection, sqlite3_stmt* handle, std::string sql);

  // `copy` = false binds texts and blobs in place: only for runs that finish inside the call.
  void bindNull(int index);
  void bindInt64(int index, std::int64_t value);
  void bindDouble(int index, double value);
  void bindText(int index, std::string_view value, bool copy);
  void bindBlob(int index, std::string_view bytes, bool copy);
  void bindValue(int index, const DatabaseValue& value, bool copy);

  template <class T>
  void bindOne(int& index, const T& value, bool copy);
  template <class T>
  static std::size_t argumentCount(const T& value) {
    if constexpr (std::is_same_v<T, Arguments>) {
      return value.values.size();
    } else {
      return 1;
    }
  }
  template <class... Args>
  void bindAll([[maybe_unused]] bool copy, const Args&... args) {
    checkArgumentCount((std::size_t{0} + ... + argumentCount(args)));
    [[maybe_unused]] int index = 1;
    (bindOne(index, args, copy), ...);
  }
  void checkArgumentCount(std::size_t given) const;

  // Position of the named result column, or -1. Built once per run, after the first step.
  int columnIndex(std::string_view name) const;
  void forgetColumns() noexcept { columns_.clear(); }

  Connection* connection_;
  sqlite3_stmt* handle_;
  std::string sql_;
  bool busy_ = false;
  mutable std::vector<std::pair<std::string_view, int>> columns_;
};

// The current result row of a query. Reading by column name: a column the row lacks, NULL in a
// required column or a value of another storage class throws RowDecodingError. An integer reads
// as a double; a double reads as an integer only when it is one exactly. Texts are never
// converted to numbers or the other way round.
class Row {
 public:
  std::string text(std::string_view column) const;
  std::optional<std::string> optionalText(std::string_view column) const;
  std::int64_t int64(std::string_view column) const;
  std::optional<std::int64_t> optionalInt64(std::string_view column) const;
  double real(std::string_view column) const;
  std::optional<double> optionalReal(std::string_view column) const;
  Blob blob(std::string_view column) const;
  std::optional<Blob> optionalBlob(std::string_view column) const;
  // Whatever the column holds; only a missing column throws.
  DatabaseValue value(std::string_view column) const;
  bool isNull(std::string_view column) const;
  bool hasColumn(std::string_view column) const;

  int columnCount() const noexcept;
  std::string_view columnName(int index) const;
  DatabaseValue valueAt(int index) const;

 private:
  friend class Query;
  explicit Row(const Statement& statement) : statement_(&statement) {}
  int indexOf(std::string_view column) const;
  const Statement* statement_;
};

// One run of a statement. Steps with `step()`/`row()`, or all at once with `all`, `one`, `each`
// or `run`. An error of a step throws DatabaseError; the statement is reset on destruction.
class Query {
 public:
  Query(Query&& other) noexcept;
  Query& operator=(Query&&) = delete;
  ~Query();

  // True when a result row is ready; false when the statement has finished.
  bool step();
  Row row() const { return Row(*statement_); }

  // Steps to the end; returns the number of rows the statement inserted, updated or deleted.
  std::int64_t run();

  // Every row read by `read` (a row reader: `T read(const Row&)`).
  template <class Reader>
  auto all(Reader&& read) -> std::vector<std::invoke_result_t<Reader&, const Row&>> {
    std::vector<std::invoke_result_t<Reader&, const Row&>> rows;
    while (step()) rows.push_back(read(row()));
    return rows;
  }
  // The first row read by `read`, or none when there is no row.
  template <class Reader>
  auto one(Reader&& read) -> std::optional<std::invoke_result_t<Reader&, const Row&>> {
    if (!step()) return std::nullopt;
    return read(row());
  }
  // Calls `visit(row)` for every row.
  template <class Visit>
  void each(Visit&& visit) {
    while (step()) visit(row());
  }
  // The first column of the first row; none when there is no row or it holds NULL.
  std::optional<std::int64_t> int64();
  std::optional<std::string> text();

 private:
  friend class Connection;
  Query(Statement* statement, std::unique_ptr<Statement> owned) noexcept
      : statement_(statement), owned_(std::move(owned)) {}
  Statement* statement_;
  std::unique_ptr<Statement> owned_;  // set when the cached statement was in use already
  bool done_ = false;
};

template <class T>
void Statement::bindOne(int& index, const T& value, bool copy) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, Arguments>) {
    for (const auto& v : value.values) bindValue(index++, v, copy);
  } else if constexpr (std::is_same_v<V, DatabaseValue>) {
    bindValue(index++, value, copy);
  } else if constexpr (std::is_same_v<V, std::nullptr_t> || std::is_same_v<V, std::nullopt_t>) {
    bindNull(index++);
  } else if constexpr (std::is_same_v<V, bool>) {
    bindInt64(index++, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<V>) {
    static_assert(!std::is_same_v<V, char>, "a char is not an integer argument");
    bindInt64(index++, checkedInt64(value));
  } else if constexpr (std::is_floating_point_v<V>) {
    bindDouble(index++, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    bindText(index++, std::string_view(value), copy);
  } else if constexpr (std::is_same_v<V, Blob>) {
    bindBlob(index++, value.bytes, copy);
  } else {
    // An optional of any of the above: absent is NULL.
    if (value) {
      bindOne(index, *value, copy);
    } else {
      bindNull(index++);
    }
  }
}

}  // namespace nimbar::storage
