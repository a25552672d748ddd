// The interfaces through which the API reaches the daemon's services, with the default answers
// an implementation may leave to the interface. Operations run inside a call's task on the API's
// pool and may block it; every implementation is shared by all connections, so it guards its
// own state. The only error any operation throws is a NimbarError.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/activity/all_events_page.h"
#include "kit/activity/events_page.h"
#include "kit/activity/network_coverage.h"
#include "kit/activity/network_hosts.h"
#include "kit/foundation/identifiers.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/guidance/advice_messages.h"
#include "kit/guidance/context_command.h"
#include "kit/guidance/context_files.h"
#include "kit/io/unique_fd.h"
#include "kit/run/run.h"
#include "kit/run/run_summary.h"
#include "kit/run/start_run_reply.h"
#include "kit/run/start_run_request.h"
#include "kit/vocab/agent_modes.h"

namespace nimbar::daemon {

// What a started run hands back: its id, banner, warnings and the client's end of its terminal.
struct RunLaunch {
  RunID runId;
  std::string banner;
  std::vector<std::string> warnings;
  std::optional<UniqueFd> terminal;
};

struct LivePermissionModes {
  std::optional<AgentLiveMode> reported;
  std::optional<AgentLiveMode> asked;
};

// What asking a live agent to switch its permission mode came to: the mode asked for, or why the
// setting waits for the next start.
struct LivePermissionChange {
  std::optional<AgentLiveMode> asked;
  std::optional<std::string> refusal;
};

class RunControlling {
 public:
  virtual ~RunControlling() = default;
  using Progress = std::function<void(const RunProgress&)>;

  virtual RunLaunch start(const StartRunRequest& request, const Progress& progress) = 0;
  virtual UniqueFd attach(const RunID& run) = 0;
  virtual UniqueFd openShell(const RunID& run, std::int64_t rows, std::int64_t columns);
  virtual void stop(const RunID& run) = 0;
  virtual void pause(const RunID& run);
  virtual bool isStandby(const RunID& run);
  // A command not typed is a reply with `typed` false and the reason, not an error.
  virtual TypeContextCommandReply typeContextCommand(const RunID& run, ContextCommand command);
  virtual LivePermissionModes livePermissionMode(const RunID& run);
  virtual LivePermissionChange setLivePermissionMode(const RunID& run, AgentLiveMode mode);
  // Run id text to the sentence saying why that run cannot be resumed now.
  virtual std::map<std::string, std::string> resumeRefusals(const std::vector<Run>& runs);
  virtual ContextFilesReply contextFiles(const RunID& run);
  virtual ContextFileReply readContextFile(const RunID& run, const std::string& entry, std::int64_t index);
  virtual std::vector<RunID> activeRuns() = 0;
  virtual std::vector<RunID> recover() = 0;
};

class RunReading {
 public:
  virtual ~RunReading() = default;
  // Newest first.
  virtual std::vector<Run> list(const RunListRequest& request) = 0;
  virtual std::optional<Run> get(const RunID& run) = 0;
};

class EventReading {
 public:
  virtual ~EventReading() = default;
  virtual EventsPage events(const EventsRequest& request, const RunID& run) = 0;
  virtual NetworkCoverage networkCoverage(const RunID& run) = 0;
  virtual EventBlobReply eventBlob(const EventBlobRequest& request, const RunID& run) = 0;
  virtual AllEventsPage allEvents(const AllEventsRequest& request);
  virtual NetworkHostsPage networkHosts(const NetworkHostsRequest& request);
};

// The slice of the allow-rule service that run summaries use; the rest of its operations arrive
// with that service.
class AllowRuleAdding {
 public:
  virtual ~AllowRuleAdding() = default;
  // Never fails. The default is the mode stored in the run record.
  virtual NetworkMode networkMode(const Run& run);
};

class AdviceReporting {
 public:
  virtual ~AdviceReporting() = default;
  virtual ReportAdviceStepReply report(const ReportAdviceStepRequest& request) = 0;
  virtual AdviceRecordsReply records(const AdviceRecordsRequest& request) = 0;
  // Never fails.
  virtual void forget(const RunID& run) = 0;
  // Never fails; the default forgets nothing.
  virtual void forgetIfGone(const RunID& run);
  // Whether the newest context event of the run ends the main agent's turn; the default is false.
  virtual bool mainTurnEnded(const RunID& run);
  virtual RankAdviceReply rank(const RankAdviceRequest& request);
  virtual UndoAdviceReply undo(const UndoAdviceRequest& request);
};

}  // namespace nimbar::daemon
