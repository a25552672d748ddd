#include "storage/schema/nimbar_database.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "kit/foundation/nimbar_error.h"
#include "storage/db/connection.h"
#include "storage/db/database_error.h"

namespace nimbar::storage {
namespace {

using Code = NimbarError::Code;

// A file whose user version is 0 but that holds tables is refused before the pool opens: the pool
// puts the file into write-ahead-log mode, which would already change another program's file.
void refuseUnversionedFile(const std::string& path) {
  std::int64_t objects = 0;
  try {
    Connection probe(path, ConnectionOptions{.label = "nimbar.database.probe", .readOnly = true, .create = false});
    objects = Migrations::schemaObjectCount(probe);
    probe.close();
  } catch (const DatabaseError&) {
    return;  // the pool's own opening reports what is wrong with the file
  }
  if (objects > 0) throw Migrations::unversionedError(path);
}

}  // namespace

PoolConfiguration NimbarDatabase::configuration() {
  return PoolConfiguration{.label = "nimbar.database", .maximumReaderCount = 5, .readerBusyTimeout = std::chrono::seconds(10)};
}

NimbarDatabase::NimbarDatabase(const DataFolder& folder, const std::vector<Migration>& migrations) {
  Migrations::validate(migrations);
  url_ = url(folder);
  const std::string path = url_.string();
  const std::int64_t known = migrations.empty() ? 0 : migrations.back().version;
  const std::optional<std::int64_t> header = Migrations::headerUserVersion(url_);
  if (header && *header > known) throw Migrations::newerError(path, *header, known);
  if (header && *header == 0) refuseUnversionedFile(path);

  std::unique_ptr<DatabasePool> pool;
  try {
    pool = std::make_unique<DatabasePool>(path, configuration());
  } catch (const std::exception& e) {
    throw NimbarError(Code::internal, "The database at " + path + " could not be opened: " + e.what());
  }
  try {
    migration_ = Migrations::run(*pool, url_, migrations);
  } catch (const std::exception& e) {
    try {
      pool->close();
    } catch (const std::exception&) {
      // The migration's error is the one to report; the pool is gone either way.
    }
    if (const auto* error = dynamic_cast<const NimbarError*>(&e)) throw *error;
    throw NimbarError(Code::internal, "The database at " + path + " could not be migrated: " + e.what());
  }
  pool_ = std::move(pool);
}

asio::awaitable<std::int64_t> NimbarDatabase::schemaVersion() {
  co_return co_await pool_->read([](Connection& c) { return c.query("PRAGMA user_version").int64().value_or(0); });
}

void NimbarDatabase::close() { pool_->close(); }

}  // namespace nimbar::storage
