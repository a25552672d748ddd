// The daemon's one database: the pool over nimbar.sqlite at the top of the data folder. Opening
// checks that the file is one of Nimbar's own, migrates it (with a verified copy of an existing
// file first) and only then hands out accesses. Every store operation is a function of an open
// Connection that the caller runs inside one `read` or one `write`.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/db/database_pool.h"
#include "storage/folder/data_folder.h"
#include "storage/schema/migrations.h"

namespace nimbar::storage {

class NimbarDatabase {
 public:
  static constexpr std::string_view fileName = "nimbar.sqlite";
  static std::filesystem::path url(const DataFolder& folder) { return folder.root() / fileName; }
  // Label "nimbar.database", 5 readers that wait up to 10 s for a lock; the writer has no busy
  // handler, so another process's lock fails a write at once.
  static PoolConfiguration configuration();

  // Synchronous: returns once the migrations are done. Throws NimbarError; a failure leaves no
  // open pool behind and, for every refusal before migrating, leaves the file as it was.
  explicit NimbarDatabase(const DataFolder& folder, const std::vector<Migration>& migrations = Migrations::all());
  NimbarDatabase(const NimbarDatabase&) = delete;
  NimbarDatabase& operator=(const NimbarDatabase&) = delete;

  const std::filesystem::path& url() const noexcept { return url_; }
  const Migrations::Outcome& migration() const noexcept { return migration_; }
  DatabasePool& pool() noexcept { return *pool_; }

  asio::awaitable<std::int64_t> schemaVersion();

  // A body `R(Connection&)` in one read snapshot on a reader connection.
  template <class Body>
  auto read(Body body) {
    return pool_->read(std::move(body));
  }
  // A body `R(Connection&)` in one transaction on the writer; a throw rolls everything back.
  template <class Body>
  auto write(Body body) {
    return pool_->write(std::move(body));
  }

  // Closes the pool; nothing is reopened. Errors of the access layer pass through.
  void close();

 private:
  std::filesystem::path url_;
  Migrations::Outcome migration_;
  std::unique_ptr<DatabasePool> pool_;
};

}  // namespace nimbar::storage
