#include "storage/db/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <limits>

#include "kit/foundation/nimbar_log.h"
#include "kit/log/logger.h"

namespace nimbar::storage {

namespace {

const log::Logger& databaseLog() {
  static const log::Logger logger = NimbarLog::logger("database");
  return logger;
}

void checkNoNul(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos)
    throw DatabaseError(SQLITE_MISUSE, std::string(what) + " holds a NUL byte.");
}

}  // namespace

const DatabaseValue* Columns::find(std::string_view column) const noexcept {
  for (const auto& [name, value] : entries_)
    if (name == column) return &value;
  return nullptr;
}

std::string quotedIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Connection::Connection(const std::string& path, const ConnectionOptions& options)
    : path_(path), label_(options.label), readOnly_(options.readOnly) {
  checkNoNul(path, "The database path");
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (options.readOnly) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // Even a failed open may give a handle, which carries the reason and must be closed.
    std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    const int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DatabaseError(code, std::move(text));
  }
  try {
    sqlite3_extended_result_codes(db_, 1);
    // Zero removes any busy handler; then a lock held elsewhere fails the statement at once.
    const auto ms = options.busyTimeout.count();
    sqlite3_busy_timeout(db_, ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                                    : static_cast<int>(ms));
    // Set explicitly: the distribution's library is built with foreign keys off.
    execute("PRAGMA foreign_keys = ON");
    if (options.writeAheadLog && !options.readOnly) {
      auto mode = query("PRAGMA journal_mode = WAL").text();
      if (!mode || *mode != "wal")
        throw DatabaseError(SQLITE_ERROR, "The database at " + path + " could not be put in write-ahead-log mode.");
      execute("PRAGMA synchronous = NORMAL");
    }
  } catch (...) {
    cache_.clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

Connection::~Connection() {
  try {
    close();
  } catch (const DatabaseError& e) {
    databaseLog().write(log::Level::error, "database.close.failed",
                        {{"label", label_}, {"path", path_}, {"error", e.text()}});
  }
}

void Connection::close() {
  if (!db_) return;
  cache_.clear();
  primaryKeys_.clear();
  sqlite3* db = std::exchange(db_, nullptr);
  if (int rc = sqlite3_close_v2(db); rc != SQLITE_OK)
    throw DatabaseError(rc, "The database at " + path_ + " could not be closed: " + sqlite3_errstr(rc));
}

void Connection::throwLastError(int resultCode) const {
  // The extended code belongs to the same failure only when its primary part matches.
  int code = resultCode;
  std::string text = sqlite3_errstr(resultCode);
  if (db_) {
    const int extended = sqlite3_extended_errcode(db_);
    if ((extended & 0xff) == (resultCode & 0xff)) {
      code = extended;
      text = sqlite3_errmsg(db_);
    }
  }
  throw DatabaseError(code, std::move(text));
}

std::unique_ptr<Statement> Connection::prepare(std::string_view sql) {
  if (!db_) throw DatabaseError(SQLITE_MISUSE, "The database connection " + label_ + " is closed.");
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw DatabaseError(SQLITE_TOOBIG, "The statement is too long.");
  sqlite3_stmt* handle = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &handle, &tail);
  if (rc != SQLITE_OK) throwLastError(rc);
  auto statement = std::unique_ptr<Statement>(new Statement(*this, handle, std::string(sql)));
  // One statement per query: a second one would be silently skipped (a NUL byte ends the first).
  const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos || !handle)
    throw DatabaseError(SQLITE_MISUSE, "A query must be exactly one statement: " + std::string(sql));
  return statement;
}

Query Connection::borrow(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) it = cache_.emplace(std::string(sql), prepare(sql)).first;
  Statement* statement = it->second.get();
  if (statement->busy_) {
    // The cached one is mid-run (a reader running the same query from inside a row loop): use a
    // fresh statement for this run only.
    auto owned = prepare(sql);
    Statement* raw = owned.get();
    raw->busy_ = true;
    return Query(raw, std::move(owned));
  }
  statement->busy_ = true;
  return Query(statement, nullptr);
}

void Connection::executeScript(std::string_view sql) {
  if (!db_) throw DatabaseError(SQLITE_MISUSE, "The database connection " + label_ + " is closed.");
  checkNoNul(sql, "The SQL script");
  // A script may change the schema, after which the remembered keys may be wrong.
  primaryKeys_.clear();
  const std::string script(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    const int extended = sqlite3_extended_errcode(db_);
    throw DatabaseError((extended & 0xff) == (rc & 0xff) ? extended : rc, std::move(text));
  }
}

std::int64_t Connection::lastInsertRowId() const noexcept { return sqlite3_last_insert_rowid(db_); }

bool Connection::inTransaction() const noexcept { return db_ && sqlite3_get_autocommit(db_) == 0; }

void Connection::rollbackIfActive() noexcept {
  // SQLite rolls back by itself after some errors (SQLITE_FULL, SQLITE_IOERR, ...); a second
  // ROLLBACK would then fail and hide the first error.
  if (!inTransaction()) return;
  try {
    execute("ROLLBACK");
  } catch (const DatabaseError& e) {
    databaseLog().write(log::Level::error, "database.rollback.failed",
                        {{"label", label_}, {"path", path_}, {"error", e.text()}});
  }
}

void Connection::runInTransaction(Begin kind, detail::Callback body) {
  if (inTransaction())
    throw DatabaseError(SQLITE_MISUSE, "A transaction is already open on the database connection " + label_ + ".");
  execute(kind == Begin::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  try {
    body();
    execute("COMMIT");
  } catch (...) {
    rollbackIfActive();
    throw;
  }
}

void Connection::runNested(detail::Callback body) {
  if (!inTransaction()) {
    runInTransaction(Begin::deferred, body);
    return;
  }
  const std::string name = "nimbar_" + std::to_string(savepointDepth_);
  execute("SAVEPOINT " + name);
  struct Depth {
    int& depth;
    explicit Depth(int& d) : depth(d) { ++depth; }
    ~Depth() { --depth; }
  } depth(savepointDepth_);
  try {
    body();
    execute("RELEASE " + name);
  } catch (...) {
    // When SQLite has rolled the whole transaction back, the savepoint is gone with it.
    if (inTransaction()) {
      try {
        execute("ROLLBACK TO " + name);
        execute("RELEASE " + name);
      } catch (const DatabaseError& e) {
        databaseLog().write(log::Level::error, "database.rollback.failed",
                            {{"label", label_}, {"path", path_}, {"error", e.text()}});
      }
    }
    throw;
  }
}

CheckpointResult Connection::checkpointTruncate() {
  if (!db_) throw DatabaseError(SQLITE_MISUSE, "The database connection " + label_ + " is closed.");
  CheckpointResult result;
  const int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, &result.logFrames,
                                           &result.checkpointedFrames);
  if (rc != SQLITE_OK) throwLastError(rc);
  return result;
}

const std::vector<std::string>& Connection::primaryKey(std::string_view table) {
  if (auto it = primaryKeys_.find(table); it != primaryKeys_.end()) return it->second;
  std::vector<std::string> key = query("SELECT name FROM pragma_table_info(?) WHERE pk > 0 ORDER BY pk", table)
                                     .all([](const Row& row) { return row.text("name"); });
  if (key.empty())
    throw DatabaseError(SQLITE_ERROR, "The table " + quotedIdentifier(table) + " has no primary key, or does not exist.");
  return primaryKeys_.emplace(std::string(table), std::move(key)).first->second;
}

void Connection::insertColumns(std::string_view table, const Columns& columns) {
  const auto& entries = columns.entries();
  std::string sql = "INSERT INTO " + quotedIdentifier(table) + " (";
  std::string marks;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) {
      sql += ", ";
      marks += ", ";
    }
    sql += quotedIdentifier(entries[i].first);
    marks += '?';
  }
  sql += ") VALUES (" + marks + ")";
  Query q = borrow(sql);
  int index = 1;
  for (const auto& [name, value] : entries) q.statement_->bindValue(index++, value, false);
  q.run();
}

std::int64_t Connection::updateColumns(std::string_view table, const Columns& columns) {
  const auto& key = primaryKey(table);
  std::string sql = "UPDATE " + quotedIdentifier(table) + " SET ";
  std::vector<const DatabaseValue*> values;
  for (const auto& [name, value] : columns.entries()) {
    if (std::find(key.begin(), key.end(), name) != key.end()) continue;
    if (!values.empty()) sql += ", ";
    sql += quotedIdentifier(name) + " = ?";
    values.push_back(&value);
  }
  if (values.empty()) return 0;
  sql += " WHERE ";
  for (std::size_t i = 0; i < key.size(); ++i) {
    const DatabaseValue* value = columns.find(key[i]);
    if (!value)
      throw DatabaseError(SQLITE_MISUSE, "The row writer for " + quotedIdentifier(table) + " puts no key column " +
                                             quotedIdentifier(key[i]) + ".");
    if (i) sql += " AND ";
    sql += quotedIdentifier(key[i]) + " = ?";
    values.push_back(value);
  }
  Query q = borrow(sql);
  int index = 1;
  for (const DatabaseValue* value : values) q.statement_->bindValue(index++, *value, false);
  return q.run();
}

std::string Connection::fetchByKeySql(std::string_view table, std::size_t keyCount) {
  const auto& key = primaryKey(table);
  if (key.size() != keyCount)
    throw DatabaseError(SQLITE_RANGE, "The table " + quotedIdentifier(table) + " has a key of " +
                                          std::to_string(key.size()) + " columns, but " + std::to_string(keyCount) +
                                          " were given.");
  std::string sql = "SELECT * FROM " + quotedIdentifier(table) + " WHERE ";
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i) sql += " AND ";
    sql += quotedIdentifier(key[i]) + " = ?";
  }
  return sql;
}

}  // namespace nimbar::storage
