#include "daemon/nimbard/api/runs/run_calls.h"

#include <mutex>
#include <string>

#include "daemon/nimbard/agents/agent_definition.h"
#include "daemon/nimbard/api/frame/request_checks.h"
#include "daemon/nimbard/projects/project_setting_input.h"
#include "kit/guest/guest_protocol.h"
#include "kit/run/daemon_stopping.h"
#include "kit/vocab/project_setting_limits.h"
#include "kit/vocab/shell_limits.h"

namespace nimbar::daemon {
namespace {

void refuseWhileStopping(const ServeState& state) {
  if (state.isStopping()) throw daemonStopping();
}

bool hasControl(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127) return true;
  }
  return false;
}

// After a live operation answered notFound: a run that is stored but not live gets `notLive`,
// one that is not stored keeps the live error.
NimbarError notLiveError(const ServeServices& services, const RunID& run, const NimbarError& live,
                         const std::string& notLive) {
  if (live.code() != NimbarError::Code::notFound) return live;
  if (!services.reader->get(run)) return live;
  return NimbarError(NimbarError::Code::invalidState, "The run " + run.rawValue() + " is not Running. " + notLive);
}

}  // namespace

void closeDaemonCopy(std::optional<UniqueFd>& handle) {
  if (!handle) return;
  if (handle->valid() && handle->get() <= 2) {
    handle->release();
  } else {
    handle->reset();
  }
  handle.reset();
}

std::optional<AgentPermissionMode> startPermissionMode(const Run& run) {
  if (!run.effectiveConfig) return std::nullopt;
  const RecordJSON* agent = nullptr;
  if (const RecordJSON* r = run.effectiveConfig->member("run")) agent = r->member("agent");
  if (!agent) return std::nullopt;
  const RecordJSON* skip = agent->member("skipPermissions");
  if (!skip || !skip->asBool()) return std::nullopt;
  return *skip->asBool() ? AgentPermissionMode::skip : AgentPermissionMode::ask;
}

RunSummary summary(const Run& run, const ServeServices& services) {
  RunSummary s;
  s.id = run.id.rawValue();
  s.projectId = run.projectId;
  s.agentId = run.agentId;
  s.state = run.state;
  s.exitCode = run.exitCode;
  s.startedAt = run.startedAt;
  s.endedAt = run.endedAt;
  s.cwd = run.cwd;
  s.profile = run.profile;
  s.outputFolder = services.outputFolder(run.id);
  s.title = run.title;
  s.pinned = run.pinned;
  s.diskBytes = run.diskBytes;
  s.diskApparentBytes = run.diskApparentBytes;
  s.diskMeasuredAt = run.diskMeasuredAt;
  s.cleanedAt = run.cleanedAt;
  s.resumeOf = run.resumeOf;
  s.startPermissionMode = startPermissionMode(run);
  return s;
}

RunSummary summaryOf(const RunID& id, const ServeServices& services) {
  const bool ending = services.ending(id);
  const std::optional<Run> run = services.reader->get(id);
  if (!run) throw notFound(id.rawValue());
  RunSummary s = summary(*run, services);
  s.networkMode = services.allow->networkMode(*run);
  s.notes = services.notes(id);
  if (run->state == RunState::running || run->state == RunState::paused) s.ending = ending;
  if (run->state == RunState::paused) s.standby = services.runs->isStandby(id);
  const auto refusals = services.runs->resumeRefusals({*run});
  if (auto it = refusals.find(id.rawValue()); it != refusals.end()) s.resumeRefusal = it->second;
  if (run->state == RunState::running) {
    const LivePermissionModes modes = services.runs->livePermissionMode(id);
    s.permissionMode = modes.reported;
    s.permissionModeAsked = modes.asked;
  }
  return s;
}

std::vector<RunSummary> listRunsCall(const ServeServices& services, std::string_view filter) {
  if (filter.size() > Limit::requestBytes) throw tooLarge("The filter");
  const RunListRequest request = filter.empty() ? RunListRequest{} : XPCEnvelope::decode<RunListRequest>(filter);
  if (request.limit < 1 || request.limit > Limit::page || request.offset < 0 || request.offset > 1'000'000) {
    throw NimbarError(NimbarError::Code::invalidState,
                      "The page must hold 1 to " + std::to_string(Limit::page) + " runs and start at 0 or more.");
  }
  if (request.projectId) check(*request.projectId, Limit::nameBytes, "The project id");
  const std::vector<Run> runs = services.reader->list(request);
  const auto refusals = services.runs->resumeRefusals(runs);
  std::vector<RunSummary> page;
  page.reserve(runs.size());
  for (const Run& run : runs) {
    RunSummary s = summary(run, services);
    s.networkMode = services.allow->networkMode(run);
    if (auto it = refusals.find(run.id.rawValue()); it != refusals.end()) s.resumeRefusal = it->second;
    page.push_back(std::move(s));
  }
  return page;
}

RunSummary getRunCall(const ServeServices& services, std::string_view runId) {
  return summaryOf(runID(runId), services);
}

RunSummary setRunLabelCall(const ServeServices& services, std::string_view data) {
  const auto request = decodeRequest<SetRunLabelRequest>(data);
  const RunID id = runID(request.runId);
  if (!services.reader->get(id)) throw notFound(request.runId);
  std::optional<std::optional<std::string>> title;
  if (request.title) {
    title = SetRunLabelRequest::cleanTitle(*request.title);
  } else if (request.clearTitle) {
    title = std::optional<std::string>();
  }
  services.setRunLabel(id, title, request.pinned);
  return summaryOf(id, services);
}

RunSummary stopRunCall(const ServeServices& services, std::string_view runId) {
  const RunID id = runID(runId);
  services.runs->stop(id);
  return summaryOf(id, services);
}

RunSummary pauseRunCall(const ServeServices& services, const ServeState& state, std::string_view runId) {
  refuseWhileStopping(state);
  const RunID id = runID(runId);
  try {
    services.runs->pause(id);
  } catch (const NimbarError& e) {
    throw notLiveError(services, id, e, "Only a Running run can be paused.");
  }
  return summaryOf(id, services);
}

void attachRunCall(ServeServices services, std::shared_ptr<ServeState> state, std::string runId, XPCReply reply) {
  auto owned = std::make_shared<XPCReply>(std::move(reply));
  runTask([services = std::move(services), state = std::move(state), runId = std::move(runId), owned] {
    replyWithTerminal(std::move(*owned), [&] {
      refuseWhileStopping(*state);
      const RunID id = runID(runId);
      try {
        return services.runs->attach(id);
      } catch (const NimbarError& e) {
        throw notLiveError(services, id, e, "Only a Running run can be attached.");
      }
    });
  });
}

void openShellCall(ServeServices services, std::shared_ptr<ServeState> state, std::string runId, std::int64_t rows,
                   std::int64_t columns, XPCReply reply) {
  auto owned = std::make_shared<XPCReply>(std::move(reply));
  runTask([services = std::move(services), state = std::move(state), runId = std::move(runId), rows, columns, owned] {
    replyWithTerminal(std::move(*owned), [&] {
      refuseWhileStopping(*state);
      const RunID id = runID(runId);
      ShellLimits::checkSize(rows, columns);
      try {
        return services.runs->openShell(id, rows, columns);
      } catch (const NimbarError& e) {
        throw notLiveError(services, id, e, "Shell terminals open only in a Running run.");
      }
    });
  });
}

StartRunRequest parseStartRequest(std::string_view data) {
  const auto r = decodeRequest<StartRunRequest>(data);
  if (r.agentId.empty() || r.agentId.size() > Limit::nameBytes) throw refuse("the agent id");
  const auto isPath = [](const std::string& p) {
    return p.starts_with('/') && p.size() <= Limit::pathBytes && p.find('\0') == std::string::npos;
  };
  if (!isPath(r.projectRoot)) throw refuse("the project root");
  if (!isPath(r.workingFolder)) throw refuse("the working folder");
  if (r.columns < 1 || r.columns > Limit::terminalSide || r.rows < 1 || r.rows > Limit::terminalSide) {
    throw refuse("the terminal size");
  }
  if (r.term.size() > Limit::nameBytes || hasControl(r.term)) throw refuse("the terminal type");
  if (r.environment.size() > Limit::environmentEntries) throw refuse("too many environment variables");
  std::size_t environmentBytes = 0;
  for (const auto& [name, value] : r.environment) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos) {
      throw refuse("an environment variable");
    }
    environmentBytes += name.size() + value.size();  // each at most the 1 MiB request: no overflow
  }
  if (environmentBytes > Limit::environmentBytes) throw refuse("the environment is too large");
  if (r.arguments.size() > static_cast<std::size_t>(GuestLimits::clientArguments)) {
    throw refuse("too many agent arguments (the most is " + std::to_string(GuestLimits::clientArguments) + ")");
  }
  for (const std::string& argument : r.arguments) {
    if (!GuestLimits::acceptsArgument(argument)) {
      throw refuse("an agent argument is over 1024 bytes or holds a control character");
    }
  }
  if (r.prompt && !GuestLimits::acceptsArgument(r.prompt->text())) {
    throw refuse("the prompt is over 1024 bytes or holds a control character");
  }
  if (r.allow && r.allow->size() > Limit::allowRules) throw refuse("too many allow rules");
  if (r.cpus && (*r.cpus < 1 || *r.cpus > Limit::cpus)) throw refuse("the number of CPUs");
  if (r.memory && r.memory->size() > 32) throw refuse("the memory");
  if ((r.profile && r.profile->size() > Limit::nameBytes) || (r.vmProfile && r.vmProfile->size() > Limit::nameBytes)) {
    throw refuse("a profile name");
  }
  if (r.volumes) {
    if (r.volumes->size() > static_cast<std::size_t>(ProjectSettingLimits::maxVolumes)) {
      throw refuse("too many further folders (the most is " + std::to_string(ProjectSettingLimits::maxVolumes) + ")");
    }
    for (const std::string& volume : *r.volumes) {
      if (!ProjectSettingLimits::isVolumeForm(volume)) {
        throw refuse("a further folder is not an absolute path of this computer");
      }
    }
  }
  const auto agentValue = [](const std::optional<std::string>& v) {
    return !v || (static_cast<std::int64_t>(v->size()) <= ProjectSettingLimits::maxAgentValueBytes &&
                  AgentModelValue::isValid(*v));
  };
  if (!agentValue(r.model)) throw refuse("the model");
  if (!agentValue(r.effort)) throw refuse("the effort level");
  const std::pair<std::string_view, const std::optional<std::vector<std::string>>*> lists[] = {
      {"ports", &r.ports}, {"deny", &r.deny}, {"blockAddresses", &r.blockAddresses},
      {"blockCountries", &r.blockCountries}, {"bypass", &r.bypass}};
  const RunSettingKey keys[] = {RunSettingKey::ports, RunSettingKey::networkDeny, RunSettingKey::networkBlockAddresses,
                                RunSettingKey::networkBlockCountries, RunSettingKey::networkTLSPassthrough};
  for (std::size_t i = 0; i < std::size(lists); ++i) {
    const auto& [name, values] = lists[i];
    if (!*values) continue;
    if (auto problem = ProjectSettingInput::listProblem(keys[i], **values, true)) {
      throw NimbarError(NimbarError::Code::invalidState, "The request is not valid: " + std::string(name) + " (" +
                                                             std::string(enumText(keys[i])) + "): " + *problem);
    }
  }
  if (r.imageVersion) {
    throw NimbarError(NimbarError::Code::invalidState, "A chosen image version: not in this version of Nimbar.");
  }
  return r;
}

namespace {

// Who learns first that the client went away, and the id of the run being started.
class StartWatch {
 public:
  void note(const std::optional<std::string>& id) {
    std::lock_guard lock(mutex_);
    if (id && !runId_) runId_ = *id;
  }
  std::optional<std::string> markGone() {
    std::lock_guard lock(mutex_);
    gone_ = true;
    return runId_;
  }
  void finish(const std::string& id) {
    std::lock_guard lock(mutex_);
    runId_ = id;
  }
  bool gone() {
    std::lock_guard lock(mutex_);
    return gone_;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> runId_;
  bool gone_ = false;
};

void stopQuietly(const ServeServices& services, const RunID& run) {
  try {
    services.runs->stop(run);
  } catch (...) {
    // The client is gone; nobody is left to tell, and the run ends with the daemon at the latest.
  }
}

bool terminalFilter(const RunID& run, const ServeServices& services) {
  try {
    const std::optional<Run> stored = services.reader->get(run);
    if (!stored || !stored->effectiveConfig) return true;
    const RecordJSON* security = stored->effectiveConfig->member("security");
    const RecordJSON* filter = security ? security->member("terminalFilter") : nullptr;
    return filter && filter->asBool() ? *filter->asBool() : true;
  } catch (...) {
    return true;  // filtering is the safe side when the setting cannot be read
  }
}

}  // namespace

void startRunCall(ServeServices services, std::shared_ptr<ServeState> state,
                  std::shared_ptr<ConnectionWatchers> watchers, XPCData request,
                  std::shared_ptr<NimbarRunProgressSink> progress, XPCReply reply) {
  auto watch = std::make_shared<StartWatch>();
  const std::uint64_t watcher = watchers->watch([watch, services] {
    const std::optional<std::string> noted = watch->markGone();
    if (!noted) return;
    if (auto id = RunID::fromRawValue(*noted)) {
      runTask([services, id = *id] { stopQuietly(services, id); });
    }
  });
  auto owned = std::make_shared<XPCReply>(std::move(reply));
  runTask([services = std::move(services), state = std::move(state), watchers = std::move(watchers), watcher,
           request = std::move(request), progress = std::move(progress), owned, watch] {
    const auto fail = [&](const NimbarError& e) {
      watchers->unwatch(watcher);
      owned->payloadTerminalError(std::nullopt, std::nullopt, XPCEnvelope::errorReply(e).error);
    };
    if (!state->beginStart()) return fail(daemonStopping());
    RunLaunch launch;
    try {
      const StartRunRequest parsed = parseStartRequest(request);
      launch = services.runs->start(parsed, [&](const RunProgress& update) {
        watch->note(update.runId);
        if (!progress) return;
        try {
          progress->runProgress(XPCEnvelope::encode(update));
        } catch (const NimbarError&) {
          // An update that cannot be encoded is dropped; the start goes on.
        }
      });
    } catch (...) {
      state->endStart();
      return fail(callError(std::current_exception()));
    }
    // From here a connection end stops the started run at once (the watcher knows its id).
    watch->finish(launch.runId.rawValue());
    StartRunReply answer{launch.runId.rawValue(), launch.banner, launch.warnings, terminalFilter(launch.runId, services)};
    XPCData payload;
    try {
      payload = XPCEnvelope::encode(answer);
    } catch (const NimbarError& e) {
      closeDaemonCopy(launch.terminal);
      state->endStart();
      return fail(e);
    }
    state->endStart();
    // The watcher goes just before the reply: a client that leaves after it keeps its run (a
    // detached start may end its connection at once), one gone before has its run stopped.
    watchers->unwatch(watcher);
    if (watch->gone()) {
      closeDaemonCopy(launch.terminal);
      apiLogger().write(log::Level::defaultLevel, "the client of a start went away; stopping the run");
      stopQuietly(services, launch.runId);
      return;
    }
    owned->payloadTerminalError(std::move(payload), handOver(std::move(launch.terminal)), std::nullopt);
  });
}

}  // namespace nimbar::daemon
