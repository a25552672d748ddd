// The five event calls: a page of one run's events, one stored blob of an event, the events of
// all runs, the network hosts of all runs, and a run's network coverage. Each checks its request
// (size, decoding, run id, the record's own check, in that order) and hands it to the bundle's
// event reader, whose record is the reply. None reads the serve state: they answer while the
// daemon stops.
#pragma once

#include <string_view>

#include "daemon/nimbard/services/serve_services.h"

namespace nimbar::daemon {

namespace EventRequests {
struct Checked {
  EventsRequest request;
  RunID run;
};
struct CheckedBlob {
  EventBlobRequest request;
  RunID run;
};
Checked events(std::string_view data);
CheckedBlob eventBlob(std::string_view data);
AllEventsRequest allEvents(std::string_view data);
NetworkHostsRequest networkHosts(std::string_view data);
}  // namespace EventRequests

EventsPage eventsCall(const ServeServices& services, std::string_view data);
EventBlobReply eventBlobCall(const ServeServices& services, std::string_view data);
AllEventsPage allEventsCall(const ServeServices& services, std::string_view data);
NetworkHostsPage networkHostsCall(const ServeServices& services, std::string_view data);
NetworkCoverage networkCoverageCall(const ServeServices& services, std::string_view runId);

}  // namespace nimbar::daemon
