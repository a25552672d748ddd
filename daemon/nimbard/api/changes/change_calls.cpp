#include "daemon/nimbard/api/changes/change_calls.h"

#include "daemon/nimbard/api/changes/change_requests.h"
#include "daemon/nimbard/api/frame/request_checks.h"
#include "kit/run/daemon_stopping.h"

namespace nimbar::daemon {
namespace {

void refuseWhileStopping(const ServeState& state) {
  if (state.isStopping()) throw daemonStopping();
}

}  // namespace

std::vector<ChangeSetSummary> changeSetsCall(const ServeServices& services, std::string_view runId) {
  return services.changes->changeSets(runID(runId));
}

ChangeSetPage changeSetCall(const ServeServices& services, std::string_view data) {
  return services.changes->changeSet(ChangeRequests::changeSet(data));
}

ApplyResult applyCall(const ServeServices& services, const ServeState& state, std::string_view data) {
  refuseWhileStopping(state);
  return services.changes->apply(ChangeRequests::apply(data));
}

ChangeSetSummary discardCall(const ServeServices& services, const ServeState& state, std::string_view data) {
  refuseWhileStopping(state);
  return services.changes->discard(ChangeRequests::discard(data));
}

ApplyResult undoCall(const ServeServices& services, const ServeState& state, std::string_view data) {
  refuseWhileStopping(state);
  return services.changes->undo(ChangeRequests::undo(data));
}

FileDiffReply fileDiffCall(const ServeServices& services, std::string_view data) {
  return services.changes->fileDiff(ChangeRequests::fileDiff(data));
}

FileHistoryReply fileHistoryCall(const ServeServices& services, std::string_view data) {
  return services.changes->fileHistory(ChangeRequests::fileHistory(data));
}

FileDiffReply fileVersionDiffCall(const ServeServices& services, std::string_view data) {
  return services.changes->fileVersionDiff(ChangeRequests::fileVersionDiff(data));
}

ApplyResult resumeApplyCall(const ServeServices& services, const ServeState& state, std::string_view data) {
  refuseWhileStopping(state);
  return services.changes->resumeApply(ChangeRequests::resume(data));
}

DeleteRunReply deleteRunCall(const ServeServices& services, const ServeState& state, std::string_view data) {
  refuseWhileStopping(state);
  const DeleteRunRequest request = ChangeRequests::deleteRun(data);
  DeleteRunReply reply;
  try {
    reply = services.changes->deleteRun(request);
  } catch (const NimbarError&) {
    // A run that is gone after all keeps no advice behind.
    if (auto run = RunID::fromRawValue(request.runId)) services.advice->forgetIfGone(*run);
    throw;
  }
  if (auto run = RunID::fromRawValue(reply.runId)) services.advice->forget(*run);
  return reply;
}

RunDiskUseReply runDiskUseCall(const ServeServices& services, const ServeState& state, std::string_view runId) {
  refuseWhileStopping(state);
  return services.changes->runDiskUse(ChangeRequests::canonicalRunID(runId));
}

}  // namespace nimbar::daemon
