// The change calls: a run's change sets, a page of one, apply, discard, undo, the finish or undo
// of an interrupted apply, file diffs and history, run deletion (which then drops the run's
// advice) and a run's disk use. Each tests its argument, then asks the bundle's `changes` once
// and answers its record unchanged.
#pragma once

#include <string_view>
#include <vector>

#include "daemon/nimbard/services/serve_services.h"
#include "daemon/nimbard/services/serve_state.h"

namespace nimbar::daemon {

std::vector<ChangeSetSummary> changeSetsCall(const ServeServices& services, std::string_view runId);
ChangeSetPage changeSetCall(const ServeServices& services, std::string_view data);
ApplyResult applyCall(const ServeServices& services, const ServeState& state, std::string_view data);
ChangeSetSummary discardCall(const ServeServices& services, const ServeState& state, std::string_view data);
ApplyResult undoCall(const ServeServices& services, const ServeState& state, std::string_view data);
FileDiffReply fileDiffCall(const ServeServices& services, std::string_view data);
FileHistoryReply fileHistoryCall(const ServeServices& services, std::string_view data);
FileDiffReply fileVersionDiffCall(const ServeServices& services, std::string_view data);
ApplyResult resumeApplyCall(const ServeServices& services, const ServeState& state, std::string_view data);
DeleteRunReply deleteRunCall(const ServeServices& services, const ServeState& state, std::string_view data);
RunDiskUseReply runDiskUseCall(const ServeServices& services, const ServeState& state, std::string_view runId);

}  // namespace nimbar::daemon
