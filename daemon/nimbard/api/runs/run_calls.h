// The run calls: start (with its ordered request checks, the start count, progress relay and the
// connection-end watch), attach, shells, stop, pause, label, list and get, and the run summaries
// they answer with. Live control goes through the bundle's `runs`, stored runs through `reader`.
#pragma once

#include <memory>
#include <string_view>

#include "daemon/nimbard/api/frame/call_frame.h"
#include "daemon/nimbard/services/serve_services.h"
#include "daemon/nimbard/services/serve_state.h"

namespace nimbar::daemon {

// A stored run alone: no notes, no standby, no live modes, no network mode.
RunSummary summary(const Run& run, const ServeServices& services);
// One stored run with what the live services add; notFound naming the id when it has no row.
RunSummary summaryOf(const RunID& run, const ServeServices& services);
std::optional<AgentPermissionMode> startPermissionMode(const Run& run);

std::vector<RunSummary> listRunsCall(const ServeServices& services, std::string_view filter);
RunSummary getRunCall(const ServeServices& services, std::string_view runId);
RunSummary setRunLabelCall(const ServeServices& services, std::string_view request);
RunSummary stopRunCall(const ServeServices& services, std::string_view runId);
RunSummary pauseRunCall(const ServeServices& services, const ServeState& state, std::string_view runId);

// The request checks of a start, in order; the first that fails decides.
StartRunRequest parseStartRequest(std::string_view data);

// The calls with their own reply path and no outcome line. Each hands the handle over in the
// reply and closes the daemon's copy only after the reply has been sent.
void attachRunCall(ServeServices services, std::shared_ptr<ServeState> state, std::string runId, XPCReply reply);
void openShellCall(ServeServices services, std::shared_ptr<ServeState> state, std::string runId, std::int64_t rows,
                   std::int64_t columns, XPCReply reply);
void startRunCall(ServeServices services, std::shared_ptr<ServeState> state,
                  std::shared_ptr<ConnectionWatchers> watchers, XPCData request,
                  std::shared_ptr<NimbarRunProgressSink> progress, XPCReply reply);

// The daemon's copy of a handle the client now holds: closed, except an absent handle and the
// standard descriptors 0 to 2, which the daemon never gives away.
void closeDaemonCopy(std::optional<UniqueFd>& handle);

}  // namespace nimbar::daemon
