#include "daemon/nimbard/api/guidance/guidance_calls.h"

#include "daemon/nimbard/api/frame/request_checks.h"
#include "kit/run/daemon_stopping.h"

namespace nimbar::daemon {
namespace {

void refuseWhileStopping(const ServeState& state) {
  if (state.isStopping()) throw daemonStopping();
}

// Stopping, the lenient decoding and the record's own validation, in that order.
template <class Request>
Request checked(const ServeState& state, std::string_view data) {
  refuseWhileStopping(state);
  Request request = goldenRequest<Request>(data);
  request.validate();
  return request;
}

}  // namespace

ReportAdviceStepReply reportAdviceStepCall(const ServeServices& services, const ServeState& state,
                                           std::string_view data) {
  refuseWhileStopping(state);
  std::optional<ReportAdviceStepRequest> request;
  try {
    request = XPCEnvelope::decode<ReportAdviceStepRequest>(data);
  } catch (...) {
    throw NimbarError(NimbarError::Code::invalidState, "The advice step is not valid.");
  }
  return services.advice->report(*request);
}

AdviceRecordsReply adviceRecordsCall(const ServeServices& services, std::string_view data) {
  return services.advice->records(goldenRequest<AdviceRecordsRequest>(data));
}

RankAdviceReply rankAdviceCall(const ServeServices& services, const ServeState& state, std::string_view data) {
  refuseWhileStopping(state);
  return services.advice->rank(goldenRequest<RankAdviceRequest>(data));
}

UndoAdviceReply undoAdviceCall(const ServeServices& services, const ServeState& state, std::string_view data) {
  refuseWhileStopping(state);
  return services.advice->undo(goldenRequest<UndoAdviceRequest>(data));
}

McpServersReply mcpServersCall(const ServeServices& services, const ServeState& state, std::string_view data) {
  return services.mcp->servers(checked<McpServersRequest>(state, data));
}

McpServerWayDone setMcpServerWayCall(const ServeServices& services, const ServeState& state, std::string_view data) {
  services.mcp->setWay(checked<SetMcpServerWayRequest>(state, data));
  return {};
}

MemoryOverviewReply memoryOverviewCall(const ServeServices& services, const ServeState& state, std::string_view data) {
  return services.memory->overview(checked<MemoryOverviewRequest>(state, data));
}

MemoryFileReply readMemoryFileCall(const ServeServices& services, const ServeState& state, std::string_view data) {
  return services.memory->readFile(checked<ReadMemoryFileRequest>(state, data));
}

MemoryLinksReply memoryLinksCall(const ServeServices& services, const ServeState& state, std::string_view data) {
  return services.memory->links(checked<MemoryLinksRequest>(state, data));
}

MemoryLinkDone setMemoryLinkCall(const ServeServices& services, const ServeState& state, std::string_view data) {
  return services.memory->setLink(checked<SetMemoryLinkRequest>(state, data));
}

MemoryProposalsReply memoryProposalsCall(const ServeServices& services, const ServeState& state, std::string_view data) {
  return services.memory->proposals(checked<MemoryProposalsRequest>(state, data));
}

MemoryProposalDone decideMemoryProposalCall(const ServeServices& services, const ServeState& state,
                                            std::string_view data) {
  return services.memory->decide(checked<DecideMemoryProposalRequest>(state, data));
}

}  // namespace nimbar::daemon
