#include "storage/db/database_queue.h"

#include <sqlite3.h>

namespace nimbar::storage {

DatabaseQueue::DatabaseQueue(const std::string& path, const ConnectionOptions& options)
    : label_(options.label), connection_(std::make_unique<Connection>(path, options)) {}

DatabaseQueue::~DatabaseQueue() = default;

Connection& DatabaseQueue::acquire() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return !busy_; });
  if (!connection_) throw DatabaseError(SQLITE_MISUSE, "The database queue is closed.");
  busy_ = true;
  return *connection_;
}

void DatabaseQueue::release() noexcept {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  idle_.notify_one();
}

void DatabaseQueue::close() {
  detail::refuseNestedAccess(this, label_);
  std::unique_ptr<Connection> connection;
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return !busy_; });
    connection = std::move(connection_);
  }
  if (connection) connection->close();
}

}  // namespace nimbar::storage
