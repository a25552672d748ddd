#include "daemon/nimbard/services/stored_readers.h"

#include <exception>
#include <string>

#include "kit/codec/enum_table.h"
#include "storage/events/all_events.h"
#include "storage/events/event_log.h"
#include "storage/events/host_listing.h"
#include "storage/rows/run_rows.h"
#include "storage/stores/run_queries.h"

namespace nimbar::daemon {
namespace {

NimbarError runMissing(const RunID& run) {
  return NimbarError(NimbarError::Code::notFound, "The run " + run.rawValue() + " does not exist.");
}

// One mapping of read failures per reader: a NimbarError passes, anything else gets the
// reader's own sentence.
template <class Body>
auto runRead(const char* prefix, Body body) -> decltype(body()) {
  try {
    return body();
  } catch (const NimbarError&) {
    throw;
  } catch (const std::exception& e) {
    throw NimbarError(NimbarError::Code::internal, std::string(prefix) + e.what());
  }
}

template <class Body>
auto eventRead(Body body) -> decltype(body()) {
  try {
    return body();
  } catch (const NimbarError&) {
    throw;
  } catch (...) {
    throw NimbarError(NimbarError::Code::internal, "The events could not be read.");
  }
}

}  // namespace

std::vector<Run> StoredRunReader::list(const RunListRequest& request) {
  return runRead("The runs could not be read: ", [&] {
    std::string sql = "SELECT * FROM runs";
    storage::Arguments arguments;
    std::string where;
    if (request.projectId) {
      where = "projectId = ?";
      arguments.add(*request.projectId);
    }
    if (request.states) {
      if (request.states->empty()) return std::vector<Run>{};
      std::string in;
      for (RunState state : *request.states) {
        in += in.empty() ? "?" : ", ?";
        arguments.add(std::string(enumText(state)));
      }
      where += (where.empty() ? "" : " AND ") + std::string("state IN (") + in + ")";
    }
    if (!where.empty()) sql += " WHERE " + where;
    sql += " ORDER BY id DESC LIMIT ? OFFSET ?";
    arguments.add(request.limit).add(request.offset);
    return database_->pool().readSync([&](storage::Connection& c) {
      return c.query(sql, arguments).all(storage::readRun);
    });
  });
}

std::optional<Run> StoredRunReader::get(const RunID& run) {
  return runRead("The runs could not be read: ", [&] {
    return database_->pool().readSync([&](storage::Connection& c) { return storage::run(c, run); });
  });
}

StoredEvents::StoredEvents(std::shared_ptr<storage::NimbarDatabase> database, std::optional<storage::BlobStore> blobs)
    : database_(std::move(database)), blobs_(std::move(blobs)) {
  if (!blobs_) blobs_ = storage::BlobStore::beside(*database_);
}

EventsPage StoredEvents::events(const EventsRequest& request, const RunID& run) {
  return eventRead([&] {
    auto page = database_->pool().readSync(
        [&](storage::Connection& c) { return storage::eventsPage(c, request, run); });
    if (!page) throw runMissing(run);
    return std::move(*page);
  });
}

NetworkCoverage StoredEvents::networkCoverage(const RunID& run) {
  return eventRead([&] {
    auto coverage = database_->pool().readSync([&](storage::Connection& c) -> std::optional<NetworkCoverage> {
      if (!storage::run(c, run)) return std::nullopt;
      return storage::networkCoverage(c, run);
    });
    if (!coverage) throw runMissing(run);
    return std::move(*coverage);
  });
}

EventBlobReply StoredEvents::eventBlob(const EventBlobRequest& request, const RunID& run) {
  return eventRead([&] {
    const storage::EventBlobLookup lookup = database_->pool().readSync(
        [&](storage::Connection& c) { return storage::eventBlobHash(c, run, request.eventId, request.name); });
    const std::string* hash = lookup.blobHash();
    if (!hash) {
      if (lookup == storage::EventBlobLookup::noRun()) throw runMissing(run);
      if (lookup == storage::EventBlobLookup::noEvent()) {
        throw NimbarError(NimbarError::Code::notFound, "The event does not exist.");
      }
      throw NimbarError(NimbarError::Code::notFound, "The event has no blob of that name.");
    }
    if (!blobs_) throw NimbarError(NimbarError::Code::internal, "The blob store could not be opened.");
    return EventBlobReply::of(blobs_->get(*hash));
  });
}

AllEventsPage StoredEvents::allEvents(const AllEventsRequest& request) {
  return eventRead([&] {
    return database_->pool().readSync([&](storage::Connection& c) { return storage::allEventsPage(c, request); });
  });
}

NetworkHostsPage StoredEvents::networkHosts(const NetworkHostsRequest& request) {
  return eventRead([&] {
    return database_->pool().readSync(
        [&](storage::Connection& c) { return storage::networkHostsPage(c, request); });
  });
}

NetworkMode InterimAllow::networkMode(const Run& run) {
  // A summary must never fail over its network mode: an unreadable change log keeps the stored mode.
  try {
    const auto changed = database_->pool().readSync(
        [&](storage::Connection& c) { return storage::lastModeChange(c, run.id); });
    if (changed) {
      if (auto mode = enumFrom<NetworkMode>(*changed)) return *mode;
    }
  } catch (...) {
  }
  return run.networkMode;
}

void storedSetRunLabel(storage::NimbarDatabase& database, const RunID& run,
                       const std::optional<std::optional<std::string>>& title, std::optional<bool> pinned) {
  runRead("The run label could not be saved: ", [&] {
    database.pool().writeSync([&](storage::Connection& c) { storage::setRunLabel(c, run, title, pinned); });
  });
}

}  // namespace nimbar::daemon
