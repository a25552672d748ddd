#include "storage/db/database_pool.h"

#include <pthread.h>
#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "kit/foundation/nimbar_log.h"
#include "kit/log/logger.h"

namespace nimbar::storage {

namespace detail {

void runAccess(AccessKind kind, Connection& connection, Callback body) {
  switch (kind) {
    case AccessKind::read: {
      // A read starts its snapshot at once, not at its first statement, so everything it reads
      // belongs to the state of the moment it began.
      auto snapshot = [&] {
        connection.execute("PRAGMA schema_version");
        body();
      };
      connection.runInTransaction(Connection::Begin::deferred, Callback(snapshot));
      return;
    }
    case AccessKind::write:
      connection.runInTransaction(Connection::Begin::immediate, body);
      return;
    case AccessKind::writeWithoutTransaction:
    case AccessKind::barrierWriteWithoutTransaction:
      try {
        body();
      } catch (...) {
        connection.rollbackIfActive();
        throw;
      }
      if (connection.inTransaction()) {
        connection.rollbackIfActive();
        throw DatabaseError(SQLITE_MISUSE,
                            "A database access without a transaction left one open on " + connection.label() +
                                "; it was rolled back.");
      }
      return;
  }
}

}  // namespace detail

namespace {

const log::Logger& poolLog() {
  static const log::Logger logger = NimbarLog::logger("database");
  return logger;
}

void nameThread(const std::string& label) {
  // Linux keeps at most 15 bytes of a thread name.
  const std::string name = label.substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

struct DatabasePool::State {
  std::string path;
  PoolConfiguration configuration;

  // One lock guards the queues, the threads and the read/barrier gate; it is never held while a
  // body runs or a result is delivered.
  mutable std::mutex mutex;
  std::condition_variable writerWake;
  std::condition_variable readerWake;
  std::condition_variable gateChanged;
  std::deque<std::unique_ptr<detail::PoolJob>> writerJobs;
  std::deque<std::unique_ptr<detail::PoolJob>> readerJobs;
  bool closed = false;
  int idleReaders = 0;
  int activeReads = 0;
  bool barrier = false;
  std::jthread writer;
  std::vector<std::jthread> readers;
  // Reader threads whose connection may still be open. The writer closes last: only the last
  // connection to close checkpoints the write-ahead log and removes it, and a read-only
  // connection can do neither.
  int runningReaders = 0;
  std::condition_variable readersGone;
  std::exception_ptr closeError;

  void enterRead() {
    std::unique_lock lock(mutex);
    gateChanged.wait(lock, [&] { return !barrier; });
    ++activeReads;
  }
  void exitRead() {
    std::lock_guard lock(mutex);
    if (--activeReads == 0) gateChanged.notify_all();
  }
  void enterBarrier() {
    std::unique_lock lock(mutex);
    barrier = true;
    gateChanged.wait(lock, [&] { return activeReads == 0; });
  }
  void exitBarrier() {
    std::lock_guard lock(mutex);
    barrier = false;
    gateChanged.notify_all();
  }

  void closeConnection(Connection& connection) {
    try {
      connection.close();
    } catch (...) {
      std::lock_guard lock(mutex);
      if (!closeError) closeError = std::current_exception();
    }
  }

  void writerLoop(const void* pool, std::unique_ptr<Connection> connection) {
    nameThread(configuration.label);
    for (;;) {
      std::unique_ptr<detail::PoolJob> job;
      {
        std::unique_lock lock(mutex);
        writerWake.wait(lock, [&] { return closed || !writerJobs.empty(); });
        if (writerJobs.empty()) break;
        job = std::move(writerJobs.front());
        writerJobs.pop_front();
      }
      const bool isBarrier = job->kind() == AccessKind::barrierWriteWithoutTransaction;
      if (isBarrier) enterBarrier();
      {
        detail::HoldScope hold(job->held(), pool);
        job->run(*connection);
      }
      if (isBarrier) exitBarrier();
    }
    {
      std::unique_lock lock(mutex);
      readersGone.wait(lock, [&] { return runningReaders == 0; });
    }
    closeConnection(*connection);
  }

  void readerLoop(const void* pool) {
    nameThread(configuration.label);
    std::unique_ptr<Connection> connection;
    for (;;) {
      std::unique_ptr<detail::PoolJob> job;
      {
        std::unique_lock lock(mutex);
        ++idleReaders;
        readerWake.wait(lock, [&] { return closed || !readerJobs.empty(); });
        --idleReaders;
        if (readerJobs.empty()) break;
        job = std::move(readerJobs.front());
        readerJobs.pop_front();
      }
      if (!connection) {
        // Opened on first use; a failure fails this read only, and the next read tries again.
        try {
          connection = std::make_unique<Connection>(
              path, ConnectionOptions{.label = configuration.label,
                                      .readOnly = true,
                                      .create = false,
                                      .writeAheadLog = false,
                                      .busyTimeout = configuration.readerBusyTimeout});
        } catch (...) {
          job->refuse(std::current_exception());
          continue;
        }
      }
      enterRead();
      {
        detail::HoldScope hold(job->held(), pool);
        job->run(*connection);
      }
      exitRead();
    }
    if (connection) closeConnection(*connection);
    connection.reset();
    std::lock_guard lock(mutex);
    if (--runningReaders == 0) readersGone.notify_all();
  }
};

DatabasePool::DatabasePool(std::string path, PoolConfiguration configuration) : state_(std::make_unique<State>()) {
  if (configuration.maximumReaderCount < 1)
    throw DatabaseError(SQLITE_MISUSE, "A database pool needs at least one reader.");
  state_->path = std::move(path);
  state_->configuration = std::move(configuration);
  auto writer = std::make_unique<Connection>(state_->path, ConnectionOptions{.label = state_->configuration.label,
                                                                             .readOnly = false,
                                                                             .create = true,
                                                                             .writeAheadLog = true,
                                                                             .busyTimeout = {}});
  state_->writer = std::jthread([state = state_.get(), pool = static_cast<const void*>(this),
                                 connection = std::move(writer)]() mutable {
    state->writerLoop(pool, std::move(connection));
  });
}

DatabasePool::~DatabasePool() {
  try {
    close();
  } catch (const std::exception& e) {
    poolLog().write(log::Level::error, "database.close.failed",
                    {{"label", state_->configuration.label}, {"path", state_->path}, {"error", e.what()}});
  }
}

const std::string& DatabasePool::path() const noexcept { return state_->path; }

const PoolConfiguration& DatabasePool::configuration() const noexcept { return state_->configuration; }

int DatabasePool::readerCount() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->readers.size());
}

bool DatabasePool::barrierRaised() const {
  std::lock_guard lock(state_->mutex);
  return state_->barrier;
}

void DatabasePool::submit(std::unique_ptr<detail::PoolJob> job) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (!s.closed) {
      if (job->kind() == AccessKind::read) {
        s.readerJobs.push_back(std::move(job));
        // A reader thread more only when the waiting reads outnumber the idle readers.
        if (static_cast<int>(s.readerJobs.size()) > s.idleReaders &&
            static_cast<int>(s.readers.size()) < s.configuration.maximumReaderCount) {
          s.readers.emplace_back([state = &s, pool = static_cast<const void*>(this)] { state->readerLoop(pool); });
          ++s.runningReaders;
        }
        s.readerWake.notify_one();
      } else {
        s.writerJobs.push_back(std::move(job));
        s.writerWake.notify_one();
      }
      return;
    }
  }
  job->refuse(std::make_exception_ptr(
      DatabaseError(SQLITE_MISUSE, "The database " + s.configuration.label + " is closed.")));
}

void DatabasePool::close() {
  State& s = *state_;
  detail::refuseNestedAccess(this, s.configuration.label);
  std::deque<std::unique_ptr<detail::PoolJob>> refused;
  std::jthread writer;
  std::vector<std::jthread> readers;
  {
    std::lock_guard lock(s.mutex);
    if (s.closed && !s.writer.joinable() && s.readers.empty()) return;
    s.closed = true;
    for (auto* queue : {&s.writerJobs, &s.readerJobs})
      for (auto& job : *queue) refused.push_back(std::move(job));
    s.writerJobs.clear();
    s.readerJobs.clear();
    writer = std::move(s.writer);
    readers = std::move(s.readers);
    s.writerWake.notify_all();
    s.readerWake.notify_all();
  }
  for (auto& job : refused)
    job->refuse(std::make_exception_ptr(
        DatabaseError(SQLITE_MISUSE, "The database " + s.configuration.label + " is closed.")));
  refused.clear();
  // Running accesses end first; each thread then closes its own connection.
  if (writer.joinable()) writer.join();
  for (auto& reader : readers)
    if (reader.joinable()) reader.join();
  std::exception_ptr error;
  {
    std::lock_guard lock(s.mutex);
    error = std::exchange(s.closeError, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace nimbar::storage
