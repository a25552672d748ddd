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

#include "kit/access/rule.h"
#include "kit/access/run_policy.h"
#include "kit/access/run_policy_edit.h"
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
#include "kit/config/config_rule.h"
#include "kit/gatewaywire/gateway_control.h"
#include "kit/run/project_settings.h"
#include "kit/run/run.h"
#include "kit/run/run_settings.h"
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

// A run's allow rules, policy, network mode, agent permissions and model, run settings and
// project settings. Every `run` is the run's stored record.
class AllowRuleAdding {
 public:
  virtual ~AllowRuleAdding() = default;
  virtual AllowRuleReply add(const GatewayRule& rule, const ConfigRule& written, const Run& run) = 0;
  virtual RemoveRuleReply remove(const std::string& ruleId, const Run& run) = 0;
  virtual RunPolicyReply policy(const Run& run) = 0;
  virtual SetNetworkModeReply setNetworkMode(NetworkMode mode, const Run& run) = 0;
  // Never fails. The default is the mode stored in the run record.
  virtual NetworkMode networkMode(const Run& run);
  virtual SetAgentPermissionsReply setAgentPermissions(AgentPermissionMode mode, const Run& run) = 0;
  virtual SetAgentModelReply setAgentModel(const std::optional<std::string>& model,
                                           const std::optional<std::string>& effort, const Run& run) = 0;
  // The defaults fail with the run-settings sentence of the allow fallback.
  virtual RunSettingsReply runSettings(const Run& run);
  virtual SetProjectSettingReply setProjectSetting(const SetProjectSettingRequest& request, const Run& run);
};

// One file handed to a run's inbox: the name the client gave and its open descriptor, which the
// import call owns and closes after the inbox is done with it.
struct InboxFile {
  std::string name;
  int descriptor = -1;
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
