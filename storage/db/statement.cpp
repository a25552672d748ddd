#include "storage/db/statement.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "storage/db/connection.h"

namespace nimbar::storage {

namespace detail {
void throwOutOfRange() {
  throw DatabaseError(SQLITE_RANGE, "An unsigned integer argument is above the largest value SQLite stores.");
}
}  // namespace detail

namespace {

int checkedSize(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw DatabaseError(SQLITE_TOOBIG, "An argument is too large to bind.");
  return static_cast<int>(bytes.size());
}

std::string quoted(std::string_view column) { return "\"" + std::string(column) + "\""; }

std::string_view storageClassName(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a floating-point number";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "a blob";
    default:
      return "NULL";
  }
}

[[noreturn]] void mismatch(std::string_view column, int type, std::string_view wanted) {
  throw RowDecodingError(std::string(column), "The column " + quoted(column) + " holds " +
                                                  std::string(storageClassName(type)) + ", which cannot be read as " +
                                                  std::string(wanted) + ".");
}

[[noreturn]] void required(std::string_view column) {
  throw RowDecodingError(std::string(column), "The column " + quoted(column) + " is NULL, but a value is required.");
}

std::string textAt(sqlite3_stmt* s, int index) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
  const int size = sqlite3_column_bytes(s, index);
  return bytes ? std::string(bytes, static_cast<std::size_t>(size)) : std::string();
}

Blob blobAt(sqlite3_stmt* s, int index) {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(s, index));
  const int size = sqlite3_column_bytes(s, index);
  return Blob{bytes ? std::string(bytes, static_cast<std::size_t>(size)) : std::string()};
}

}  // namespace

Statement::Statement(Connection& connection, sqlite3_stmt* handle, std::string sql)
    : connection_(&connection), handle_(handle), sql_(std::move(sql)) {}

Statement::~Statement() { sqlite3_finalize(handle_); }

int Statement::parameterCount() const noexcept { return sqlite3_bind_parameter_count(handle_); }

void Statement::bindNull(int index) {
  if (int rc = sqlite3_bind_null(handle_, index); rc != SQLITE_OK) connection_->throwLastError(rc);
}

void Statement::bindInt64(int index, std::int64_t value) {
  if (int rc = sqlite3_bind_int64(handle_, index, value); rc != SQLITE_OK) connection_->throwLastError(rc);
}

void Statement::bindDouble(int index, double value) {
  if (int rc = sqlite3_bind_double(handle_, index, value); rc != SQLITE_OK) connection_->throwLastError(rc);
}

void Statement::bindText(int index, std::string_view value, bool copy) {
  // A null data pointer would bind NULL; an empty text must stay an empty text.
  const char* data = value.data() ? value.data() : "";
  if (int rc = sqlite3_bind_text(handle_, index, data, checkedSize(value), copy ? SQLITE_TRANSIENT : SQLITE_STATIC);
      rc != SQLITE_OK)
    connection_->throwLastError(rc);
}

void Statement::bindBlob(int index, std::string_view bytes, bool copy) {
  const char* data = bytes.data() ? bytes.data() : "";
  if (int rc = sqlite3_bind_blob(handle_, index, data, checkedSize(bytes), copy ? SQLITE_TRANSIENT : SQLITE_STATIC);
      rc != SQLITE_OK)
    connection_->throwLastError(rc);
}

void Statement::bindValue(int index, const DatabaseValue& value, bool copy) {
  std::visit(
      [&](const auto& v) {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
          bindNull(index);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          bindInt64(index, v);
        } else if constexpr (std::is_same_v<V, double>) {
          bindDouble(index, v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          bindText(index, v, copy);
        } else {
          bindBlob(index, v.bytes, copy);
        }
      },
      value);
}

void Statement::checkArgumentCount(std::size_t given) const {
  const auto wanted = static_cast<std::size_t>(parameterCount());
  if (given != wanted)
    throw DatabaseError(SQLITE_RANGE, "The statement takes " + std::to_string(wanted) + " arguments, but " +
                                          std::to_string(given) + " were given: " + sql_);
}

int Statement::columnIndex(std::string_view name) const {
  if (columns_.empty()) {
    const int count = sqlite3_column_count(handle_);
    columns_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const char* n = sqlite3_column_name(handle_, i);
      if (n) columns_.emplace_back(std::string_view(n), i);
    }
    // Sorted by name; among equal names the first column wins, as SQLite's own lookup does.
    std::stable_sort(columns_.begin(), columns_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  auto it = std::lower_bound(columns_.begin(), columns_.end(), name,
                             [](const auto& entry, std::string_view n) { return entry.first < n; });
  return it != columns_.end() && it->first == name ? it->second : -1;
}

int Row::indexOf(std::string_view column) const {
  const int index = statement_->columnIndex(column);
  if (index < 0) throw RowDecodingError(std::string(column), "The row has no column " + quoted(column) + ".");
  return index;
}

bool Row::hasColumn(std::string_view column) const { return statement_->columnIndex(column) >= 0; }

bool Row::isNull(std::string_view column) const {
  return sqlite3_column_type(statement_->handle_, indexOf(column)) == SQLITE_NULL;
}

std::optional<std::string> Row::optionalText(std::string_view column) const {
  const int i = indexOf(column);
  const int type = sqlite3_column_type(statement_->handle_, i);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) mismatch(column, type, "text");
  return textAt(statement_->handle_, i);
}

std::string Row::text(std::string_view column) const {
  auto value = optionalText(column);
  if (!value) required(column);
  return std::move(*value);
}

std::optional<std::int64_t> Row::optionalInt64(std::string_view column) const {
  const int i = indexOf(column);
  sqlite3_stmt* s = statement_->handle_;
  switch (const int type = sqlite3_column_type(s, i)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_INTEGER:
      return sqlite3_column_int64(s, i);
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(s, i);
      // Exactly an integer and inside the signed 64-bit range (2^63 itself is outside).
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return static_cast<std::int64_t>(d);
      mismatch(column, type, "an integer");
    }
    default:
      mismatch(column, type, "an integer");
  }
}

std::int64_t Row::int64(std::string_view column) const {
  auto value = optionalInt64(column);
  if (!value) required(column);
  return *value;
}

std::optional<double> Row::optionalReal(std::string_view column) const {
  const int i = indexOf(column);
  sqlite3_stmt* s = statement_->handle_;
  const int type = sqlite3_column_type(s, i);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) mismatch(column, type, "a number");
  return sqlite3_column_double(s, i);
}

double Row::real(std::string_view column) const {
  auto value = optionalReal(column);
  if (!value) required(column);
  return *value;
}

std::optional<Blob> Row::optionalBlob(std::string_view column) const {
  const int i = indexOf(column);
  const int type = sqlite3_column_type(statement_->handle_, i);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_BLOB) mismatch(column, type, "a blob");
  return blobAt(statement_->handle_, i);
}

Blob Row::blob(std::string_view column) const {
  auto value = optionalBlob(column);
  if (!value) required(column);
  return std::move(*value);
}

DatabaseValue Row::value(std::string_view column) const { return valueAt(indexOf(column)); }

int Row::columnCount() const noexcept { return sqlite3_column_count(statement_->handle_); }

std::string_view Row::columnName(int index) const {
  const char* n = sqlite3_column_name(statement_->handle_, index);
  return n ? std::string_view(n) : std::string_view();
}

DatabaseValue Row::valueAt(int index) const {
  sqlite3_stmt* s = statement_->handle_;
  switch (sqlite3_column_type(s, index)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(s, index);
    case SQLITE_FLOAT:
      return sqlite3_column_double(s, index);
    case SQLITE_TEXT:
      return textAt(s, index);
    case SQLITE_BLOB:
      return blobAt(s, index);
    default:
      return nullptr;
  }
}

Query::Query(Query&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)), owned_(std::move(other.owned_)), done_(other.done_) {}

Query::~Query() {
  if (!statement_) return;
  // The step's error, if any, was reported already; reset only repeats it.
  sqlite3_reset(statement_->handle_);
  sqlite3_clear_bindings(statement_->handle_);
  statement_->forgetColumns();
  statement_->busy_ = false;
}

bool Query::step() {
  if (done_) return false;
  const int rc = sqlite3_step(statement_->handle_);
  if (rc == SQLITE_ROW) return true;
  done_ = true;
  if (rc == SQLITE_DONE) return false;
  statement_->connection_->throwLastError(rc);
}

std::int64_t Query::run() {
  while (step()) {
  }
  return sqlite3_changes64(statement_->connection_->handle());
}

std::optional<std::int64_t> Query::int64() {
  if (!step()) return std::nullopt;
  const Row r = row();
  if (r.columnCount() < 1) return std::nullopt;
  auto v = r.valueAt(0);
  if (std::holds_alternative<std::nullptr_t>(v)) return std::nullopt;
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  return r.optionalInt64(r.columnName(0));
}

std::optional<std::string> Query::text() {
  if (!step()) return std::nullopt;
  const Row r = row();
  if (r.columnCount() < 1) return std::nullopt;
  auto v = r.valueAt(0);
  if (auto* t = std::get_if<std::string>(&v)) return std::move(*t);
  if (std::holds_alternative<std::nullptr_t>(v)) return std::nullopt;
  return r.optionalText(r.columnName(0));
}

}  // namespace nimbar::storage
