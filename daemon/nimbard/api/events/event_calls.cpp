#include "daemon/nimbard/api/events/event_calls.h"

#include "daemon/nimbard/api/frame/request_checks.h"

namespace nimbar::daemon {
namespace {

template <class R>
void ownCheck(const R& request) {
  if (auto violation = request.violation()) throw *violation;
}

}  // namespace

EventRequests::Checked EventRequests::events(std::string_view data) {
  auto request = decodeRequest<EventsRequest>(data);
  RunID run = runID(request.runId);
  ownCheck(request);
  return {std::move(request), std::move(run)};
}

EventRequests::CheckedBlob EventRequests::eventBlob(std::string_view data) {
  auto request = decodeRequest<EventBlobRequest>(data);
  RunID run = runID(request.runId);
  ownCheck(request);
  return {std::move(request), std::move(run)};
}

AllEventsRequest EventRequests::allEvents(std::string_view data) {
  auto request = decodeRequest<AllEventsRequest>(data);
  ownCheck(request);
  return request;
}

NetworkHostsRequest EventRequests::networkHosts(std::string_view data) {
  auto request = decodeRequest<NetworkHostsRequest>(data);
  ownCheck(request);
  return request;
}

EventsPage eventsCall(const ServeServices& services, std::string_view data) {
  const auto checked = EventRequests::events(data);
  return services.events->events(checked.request, checked.run);
}

EventBlobReply eventBlobCall(const ServeServices& services, std::string_view data) {
  const auto checked = EventRequests::eventBlob(data);
  return services.events->eventBlob(checked.request, checked.run);
}

AllEventsPage allEventsCall(const ServeServices& services, std::string_view data) {
  return services.events->allEvents(EventRequests::allEvents(data));
}

NetworkHostsPage networkHostsCall(const ServeServices& services, std::string_view data) {
  return services.events->networkHosts(EventRequests::networkHosts(data));
}

NetworkCoverage networkCoverageCall(const ServeServices& services, std::string_view runId) {
  return services.events->networkCoverage(runID(runId));
}

}  // namespace nimbar::daemon
