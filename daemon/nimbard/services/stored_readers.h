// The stored readers of the service bundle: runs and events straight from the daemon database
// (and the blob store beside it), with no cache of their own. The interim allow service answers
// only a run's network mode, from its last recorded mode change or else its stored mode.
#pragma once

#include <memory>
#include <optional>

#include "daemon/nimbard/services/fallbacks.h"
#include "storage/blobs/blob_store.h"
#include "storage/schema/nimbar_database.h"

namespace nimbar::daemon {

class StoredRunReader : public RunReading {
 public:
  explicit StoredRunReader(std::shared_ptr<storage::NimbarDatabase> database) : database_(std::move(database)) {}
  // Filtered by project and state and paged in the query itself, so a page is never cut short
  // by a cap on the rows walked.
  std::vector<Run> list(const RunListRequest& request) override;
  std::optional<Run> get(const RunID& run) override;

 private:
  std::shared_ptr<storage::NimbarDatabase> database_;
};

class StoredEvents : public EventReading {
 public:
  // Without a blob store given, the one beside the database is used when it can be opened.
  StoredEvents(std::shared_ptr<storage::NimbarDatabase> database, std::optional<storage::BlobStore> blobs = std::nullopt);
  EventsPage events(const EventsRequest& request, const RunID& run) override;
  NetworkCoverage networkCoverage(const RunID& run) override;
  EventBlobReply eventBlob(const EventBlobRequest& request, const RunID& run) override;
  AllEventsPage allEvents(const AllEventsRequest& request) override;
  NetworkHostsPage networkHosts(const NetworkHostsRequest& request) override;

 private:
  std::shared_ptr<storage::NimbarDatabase> database_;
  std::optional<storage::BlobStore> blobs_;
};

class InterimAllow : public UnavailableAllow {
 public:
  explicit InterimAllow(std::shared_ptr<storage::NimbarDatabase> database) : database_(std::move(database)) {}
  NetworkMode networkMode(const Run& run) override;

 private:
  std::shared_ptr<storage::NimbarDatabase> database_;
};

// The stored label change of the bundle: notFound for a run with no row.
void storedSetRunLabel(storage::NimbarDatabase& database, const RunID& run,
                       const std::optional<std::optional<std::string>>& title, std::optional<bool> pinned);

}  // namespace nimbar::daemon
