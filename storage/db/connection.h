// One SQLite connection: its statement cache, queries with positional arguments, record
// mappings with generic insert, update and fetch-by-key, and nested transactions.
//
// A connection is used by one thread at a time (the pool gives each of its connections a thread
// of its own). It is opened with foreign keys on, whatever the library was built with. Closing
// finalizes every cached statement and then closes the handle with sqlite3_close_v2.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/db/database_value.h"
#include "storage/db/statement.h"

struct sqlite3;

namespace nimbar::storage {

struct ConnectionOptions {
  // Names the connection in errors and logs.
  std::string label = "database";
  bool readOnly = false;
  // Make the file when it does not exist (read-write connections only).
  bool create = true;
  // Put the file in write-ahead-log mode and set synchronous=NORMAL with it.
  bool writeAheadLog = false;
  // How long a statement waits for another connection's lock; zero sets no busy handler at all,
  // so such a statement fails at once with SQLITE_BUSY.
  std::chrono::milliseconds busyTimeout{0};
};

// The columns a row writer puts, in order, under their column names.
class Columns {
 public:
  template <class T>
  Columns& put(std::string_view column, T&& value) {
    entries_.emplace_back(std::string(column), toDatabaseValue(std::forward<T>(value)));
    return *this;
  }
  const std::vector<std::pair<std::string, DatabaseValue>>& entries() const noexcept { return entries_; }
  // The value put under `column`, or null when none was.
  const DatabaseValue* find(std::string_view column) const noexcept;

 private:
  std::vector<std::pair<std::string, DatabaseValue>> entries_;
};

// How a record is stored: its table, the row reader that builds it from a row read by column
// names, and the row writer that puts every field under its column name. The primary key is the
// table's own.
template <class Record>
struct RecordMapping {
  std::string_view table;
  Record (*read)(const Row& row);
  void (*write)(const Record& record, Columns& columns);
};

// A name as an SQL identifier: in double quotes, with every double quote doubled.
std::string quotedIdentifier(std::string_view name);

struct CheckpointResult {
  int logFrames = 0;           // frames in the write-ahead log
  int checkpointedFrames = 0;  // of those, frames copied back into the database
};

namespace detail {
// A borrowed callable `void()`, so the transaction code need not be a template.
class Callback {
 public:
  template <class F>
  explicit Callback(F& f) noexcept : object_(&f), call_([](void* o) { (*static_cast<F*>(o))(); }) {}
  void operator()() const { call_(object_); }

 private:
  void* object_;
  void (*call_)(void*);
};
}  // namespace detail

class Connection {
 public:
  // Opens (and with `create` makes) the database file at `path`; throws DatabaseError.
  Connection(const std::string& path, const ConnectionOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& path() const noexcept { return path_; }
  const std::string& label() const noexcept { return label_; }
  bool readOnly() const noexcept { return readOnly_; }

  // Finalizes every statement, then closes the handle; throws DatabaseError when SQLite refuses.
  // Later calls do nothing.
  void close();

  // Runs `sql` (one statement, prepared once and cached) with positional arguments. Texts and
  // blobs are copied into the statement, so the Query may outlive the arguments.
  template <class... Args>
  Query query(std::string_view sql, const Args&... args) {
    Query q = borrow(sql);
    q.statement_->bindAll(true, args...);
    return q;
  }
  // Runs one statement to its end; returns the number of rows it changed.
  template <class... Args>
  std::int64_t execute(std::string_view sql, const Args&... args) {
    Query q = borrow(sql);
    q.statement_->bindAll(false, args...);
    return q.run();
  }
  // Runs one or more statements separated by semicolons, without arguments and uncached
  // (schema scripts).
  void executeScript(std::string_view sql);

  std::int64_t lastInsertRowId() const noexcept;
  // True while a transaction is open (SQLite's autocommit is off).
  bool inTransaction() const noexcept;

  // Runs `body()` in a transaction: BEGIN (deferred) when none is open, else a SAVEPOINT inside
  // the open one. Commits or releases when the body returns; rolls back when it throws, unless
  // SQLite has already rolled back, and rethrows.
  template <class Body>
  auto transaction(Body&& body) -> std::invoke_result_t<Body&> {
    using R = std::invoke_result_t<Body&>;
    if constexpr (std::is_void_v<R>) {
      runNested(detail::Callback(body));
    } else {
      std::optional<R> result;
      auto fill = [&] { result.emplace(body()); };
      runNested(detail::Callback(fill));
      return std::move(*result);
    }
  }

  enum class Begin { deferred, immediate };
  // The outermost transaction of an access: BEGIN of the given kind, the body, COMMIT; on a throw
  // ROLLBACK when SQLite has not rolled back already. No transaction may be open.
  void runInTransaction(Begin kind, detail::Callback body);
  // Rolls back the open transaction, if any; a failure of the ROLLBACK is logged, not thrown, so
  // that the error that led here is the one reported.
  void rollbackIfActive() noexcept;

  // Checkpoints the write-ahead log of "main" in TRUNCATE mode.
  CheckpointResult checkpointTruncate();

  // Generic record operations. `insert` fails with the constraint error when a key or check is
  // broken; `update` sets every non-key column of the row with the record's key and returns the
  // number of rows changed; `fetch` selects every column of the row whose primary key equals
  // `key...` (in the key's column order) and reads it with the mapping's row reader.
  template <class Record>
  void insert(const RecordMapping<Record>& mapping, const Record& record) {
    Columns columns;
    mapping.write(record, columns);
    insertColumns(mapping.table, columns);
  }
  template <class Record>
  std::int64_t update(const RecordMapping<Record>& mapping, const Record& record) {
    Columns columns;
    mapping.write(record, columns);
    return updateColumns(mapping.table, columns);
  }
  template <class Record, class... Key>
  std::optional<Record> fetch(const RecordMapping<Record>& mapping, const Key&... key) {
    Query q = borrow(fetchByKeySql(mapping.table, sizeof...(Key)));
    q.statement_->bindAll(true, key...);
    return q.one(mapping.read);
  }

  // The raw handle, for what this layer does not cover. Use it on the connection's thread only.
  sqlite3* handle() const noexcept { return db_; }
  // Statements held in the cache now.
  std::size_t cachedStatementCount() const noexcept { return cache_.size(); }

  // An error of the last call on this connection as DatabaseError.
  [[noreturn]] void throwLastError(int resultCode) const;

 private:
  friend class Statement;
  friend class Query;
  Query borrow(std::string_view sql);
  std::unique_ptr<Statement> prepare(std::string_view sql);
  void runNested(detail::Callback body);
  void insertColumns(std::string_view table, const Columns& columns);
  std::int64_t updateColumns(std::string_view table, const Columns& columns);
  std::string fetchByKeySql(std::string_view table, std::size_t keyCount);
  const std::vector<std::string>& primaryKey(std::string_view table);

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::string path_;
  std::string label_;
  bool readOnly_;
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Statement>, Hash, std::equal_to<>> cache_;
  std::map<std::string, std::vector<std::string>, std::less<>> primaryKeys_;
  int savepointDepth_ = 0;
};

}  // namespace nimbar::storage
