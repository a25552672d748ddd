#include "daemon/nimbard/api/runs/context_calls.h"

#include "daemon/nimbard/api/frame/request_checks.h"
#include "kit/run/daemon_stopping.h"

namespace nimbar::daemon {
namespace {

// The shared first steps: stopping, the lenient decoding, the run id.
template <class Request>
std::pair<Request, RunID> contextRequest(const ServeState& state, std::string_view data) {
  if (state.isStopping()) throw daemonStopping();
  auto request = goldenRequest<Request>(data);
  RunID run = runID(request.runId);
  return {std::move(request), std::move(run)};
}

}  // namespace

TypeContextCommandReply typeContextCommandCall(const ServeServices& services, const ServeState& state,
                                               std::string_view data) {
  const auto [request, run] = contextRequest<TypeContextCommandRequest>(state, data);
  if (!services.advice->mainTurnEnded(run)) return {false, std::string(turnOpenReason)};
  return services.runs->typeContextCommand(run, request.command);
}

ContextFilesReply contextFilesCall(const ServeServices& services, const ServeState& state, std::string_view data) {
  const auto [request, run] = contextRequest<ContextFilesRequest>(state, data);
  return services.runs->contextFiles(run);
}

ContextFileReply readContextFileCall(const ServeServices& services, const ServeState& state, std::string_view data) {
  const auto [request, run] = contextRequest<ContextFileRequest>(state, data);
  return services.runs->readContextFile(run, request.entry, request.index);
}

}  // namespace nimbar::daemon
