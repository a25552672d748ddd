// One connection to a second database file (the copy checked before a migration), used one
// access at a time. Accesses are synchronous and run on the calling thread, each waiting for the
// one before it; a read runs inside BEGIN ... COMMIT, a write inside BEGIN IMMEDIATE ... COMMIT.
// A body that asks the same queue for another access is refused, as with the pool.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "storage/db/access_guard.h"
#include "storage/db/connection.h"
#include "storage/db/database_pool.h"

namespace nimbar::storage {

class DatabaseQueue {
 public:
  template <class Body>
  using Result = std::invoke_result_t<Body&, Connection&>;

  // Opens the file now with `options` (by default read-write, foreign keys on, no write-ahead
  // log change, no busy handler); throws DatabaseError.
  explicit DatabaseQueue(const std::string& path, const ConnectionOptions& options = {});
  ~DatabaseQueue();
  DatabaseQueue(const DatabaseQueue&) = delete;
  DatabaseQueue& operator=(const DatabaseQueue&) = delete;

  template <class Body>
  Result<Body> readSync(Body body) {
    return access(AccessKind::read, std::move(body));
  }
  template <class Body>
  Result<Body> writeSync(Body body) {
    return access(AccessKind::write, std::move(body));
  }

  // Closes the connection (statements finalized first); throws DatabaseError. Later accesses are
  // refused.
  void close();

 private:
  template <class Body>
  Result<Body> access(AccessKind kind, Body body);
  Connection& acquire();
  void release() noexcept;

  std::mutex mutex_;
  std::condition_variable idle_;
  bool busy_ = false;
  std::string label_;
  std::unique_ptr<Connection> connection_;
};

template <class Body>
DatabaseQueue::Result<Body> DatabaseQueue::access(AccessKind kind, Body body) {
  using R = Result<Body>;
  static_assert(!std::is_reference_v<R>, "an access returns its result by value");
  detail::refuseNestedAccess(this, label_);
  Connection& connection = acquire();
  struct Release {
    DatabaseQueue* queue;
    ~Release() { queue->release(); }
  } release{this};
  detail::HoldScope hold(detail::heldDatabases(), this);
  if constexpr (std::is_void_v<R>) {
    auto call = [&] { body(connection); };
    detail::runAccess(kind, connection, detail::Callback(call));
  } else {
    std::optional<R> result;
    auto call = [&] { result.emplace(body(connection)); };
    detail::runAccess(kind, connection, detail::Callback(call));
    return std::move(*result);
  }
}

}  // namespace nimbar::storage
