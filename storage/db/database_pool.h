// The connection pool over one database file: one writer connection on a thread of its own, and
// up to `maximumReaderCount` read-only connections, each on its own thread, opened when reads
// first need them. Every thread carries the pool's label.
//
// An access posts a synchronous body `R body(Connection&)` to a connection thread and hands its
// result back by value:
//   read                            a reader, inside BEGIN ... COMMIT: one snapshot throughout
//   write                           the writer, inside BEGIN IMMEDIATE ... COMMIT; a throw rolls back
//   writeWithoutTransaction         the writer, no transaction around the body
//   barrierWriteWithoutTransaction  the writer, after every running read has ended and with no
//                                   new read starting until the body returns
// Each comes as an `asio::awaitable<R>` (resumed on the awaiting coroutine's executor) and as a
// synchronous `...Sync` form that blocks the calling thread (the opening at start).
//
// Errors of the body reach the caller unchanged; the layer's own are DatabaseError. A body that
// asks the same pool for another access is refused (it would wait for itself). A body is never
// abandoned: once posted it runs to its end and its transaction is committed or rolled back, even
// when the awaiting coroutine is cancelled, which then resumes only after that.
//
// Connection settings: foreign keys on everywhere; the writer puts the file in write-ahead-log
// mode with synchronous=NORMAL and has no busy handler, so a lock held by another process fails a
// write at once; readers wait up to `readerBusyTimeout` for a lock.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "storage/db/access_guard.h"
#include "storage/db/connection.h"

namespace nimbar::storage {

struct PoolConfiguration {
  // Names the pool's threads (at most 15 bytes show), its errors and its log lines.
  std::string label = "nimbar.database";
  int maximumReaderCount = 5;
  std::chrono::milliseconds readerBusyTimeout{10'000};
};

enum class AccessKind { read, write, writeWithoutTransaction, barrierWriteWithoutTransaction };

namespace detail {

// Runs `body` on `connection` inside what the access kind wraps around it (a read or write
// transaction, or none; an access without one must not leave one open).
void runAccess(AccessKind kind, Connection& connection, Callback body);

template <class R>
using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

class PoolJob {
 public:
  PoolJob(AccessKind kind, std::vector<const void*> held) : kind_(kind), held_(std::move(held)) {}
  virtual ~PoolJob() = default;
  AccessKind kind() const noexcept { return kind_; }
  // The databases the caller's thread held (a synchronous access from inside another database's).
  const std::vector<const void*>& held() const noexcept { return held_; }
  // Runs the body inside its access and delivers the outcome.
  virtual void run(Connection& connection) noexcept = 0;
  // Delivers `error` without running the body.
  virtual void refuse(std::exception_ptr error) noexcept = 0;

 private:
  AccessKind kind_;
  std::vector<const void*> held_;
};

template <class Body, class Deliver>
class BodyJob final : public PoolJob {
 public:
  using R = std::invoke_result_t<Body&, Connection&>;
  BodyJob(AccessKind kind, std::vector<const void*> held, Body body, Deliver deliver)
      : PoolJob(kind, std::move(held)), body_(std::move(body)), deliver_(std::move(deliver)) {}

  void run(Connection& connection) noexcept override {
    std::optional<Stored<R>> value;
    std::exception_ptr error;
    try {
      auto call = [&] {
        if constexpr (std::is_void_v<R>) {
          body_(connection);
          value.emplace();
        } else {
          value.emplace(body_(connection));
        }
      };
      runAccess(kind(), connection, Callback(call));
    } catch (...) {
      // A body that returned but whose COMMIT failed has no result either.
      value.reset();
      error = std::current_exception();
    }
    deliver_(error, std::move(value));
  }
  void refuse(std::exception_ptr error) noexcept override { deliver_(error, std::nullopt); }

 private:
  Body body_;
  Deliver deliver_;
};

}  // namespace detail

class DatabasePool {
 public:
  template <class Body>
  using Result = std::invoke_result_t<Body&, Connection&>;

  // Opens the writer connection now (making the file when there is none) and starts the writer
  // thread; throws DatabaseError when the file cannot be opened or put in write-ahead-log mode.
  DatabasePool(std::string path, PoolConfiguration configuration = {});
  // Closes; an error of the close is logged.
  ~DatabasePool();
  DatabasePool(const DatabasePool&) = delete;
  DatabasePool& operator=(const DatabasePool&) = delete;

  const std::string& path() const noexcept;
  const PoolConfiguration& configuration() const noexcept;

  // Waits for the running accesses, refuses the queued and later ones ("The database ... is
  // closed."), then closes every connection on its own thread. Throws the first close error.
  void close();

  template <class Body>
  asio::awaitable<Result<Body>> read(Body body) {
    return access(AccessKind::read, std::move(body));
  }
  template <class Body>
  asio::awaitable<Result<Body>> write(Body body) {
    return access(AccessKind::write, std::move(body));
  }
  template <class Body>
  asio::awaitable<Result<Body>> writeWithoutTransaction(Body body) {
    return access(AccessKind::writeWithoutTransaction, std::move(body));
  }
  template <class Body>
  asio::awaitable<Result<Body>> barrierWriteWithoutTransaction(Body body) {
    return access(AccessKind::barrierWriteWithoutTransaction, std::move(body));
  }

  template <class Body>
  Result<Body> readSync(Body body) {
    return accessSync(AccessKind::read, std::move(body));
  }
  template <class Body>
  Result<Body> writeSync(Body body) {
    return accessSync(AccessKind::write, std::move(body));
  }
  template <class Body>
  Result<Body> writeWithoutTransactionSync(Body body) {
    return accessSync(AccessKind::writeWithoutTransaction, std::move(body));
  }
  template <class Body>
  Result<Body> barrierWriteWithoutTransactionSync(Body body) {
    return accessSync(AccessKind::barrierWriteWithoutTransaction, std::move(body));
  }

  // Reader threads started so far.
  int readerCount() const;
  // True from when a barrier starts waiting for the running reads until its body has returned
  // (new reads wait meanwhile). For tests and diagnostics.
  bool barrierRaised() const;

 private:
  template <class Body>
  asio::awaitable<Result<Body>> access(AccessKind kind, Body body);
  template <class Body>
  Result<Body> accessSync(AccessKind kind, Body body);
  // Queues the job, or refuses it at once when the pool is closed.
  void submit(std::unique_ptr<detail::PoolJob> job);

  struct State;
  std::unique_ptr<State> state_;
};

template <class Body>
asio::awaitable<DatabasePool::Result<Body>> DatabasePool::access(AccessKind kind, Body body) {
  using R = Result<Body>;
  using S = detail::Stored<R>;
  static_assert(!std::is_reference_v<R>, "an access returns its result by value");
  detail::refuseNestedAccess(this, configuration().label);
  std::optional<S> outcome = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                          void(std::exception_ptr, std::optional<S>)>(
      [this, kind, &body](auto handler) {
        // Keeps the caller's executor running until the result is posted back to it.
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto deliver = [handler = std::move(handler), work = std::move(work)](std::exception_ptr error,
                                                                              std::optional<S> value) mutable {
          asio::post(work, [handler = std::move(handler), error, value = std::move(value)]() mutable {
            std::move(handler)(error, std::move(value));
          });
        };
        submit(std::make_unique<detail::BodyJob<Body, decltype(deliver)>>(kind, std::vector<const void*>{},
                                                                           std::move(body), std::move(deliver)));
      },
      asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome);
}

template <class Body>
DatabasePool::Result<Body> DatabasePool::accessSync(AccessKind kind, Body body) {
  using R = Result<Body>;
  using S = detail::Stored<R>;
  static_assert(!std::is_reference_v<R>, "an access returns its result by value");
  detail::refuseNestedAccess(this, configuration().label);
  std::latch done(1);
  std::exception_ptr error;
  std::optional<S> value;
  auto deliver = [&](std::exception_ptr e, std::optional<S> v) {
    error = e;
    value = std::move(v);
    done.count_down();
  };
  submit(std::make_unique<detail::BodyJob<Body, decltype(deliver)>>(kind, detail::heldDatabases(), std::move(body),
                                                                     std::move(deliver)));
  done.wait();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) return std::move(*value);
}

}  // namespace nimbar::storage
