#include "daemon/nimbard/api/daemon_api.h"

#include <array>
#include <string>

#include "daemon/nimbard/api/events/event_calls.h"
#include "daemon/nimbard/api/frame/request_checks.h"
#include "daemon/nimbard/api/runs/context_calls.h"
#include "daemon/nimbard/api/runs/run_calls.h"
#include "daemon/nimbard/cli/daemon_exit.h"
#include "kit/run/daemon_stopping.h"
#include "kit/xpc/daemon_info.h"
#include "kit/xpc/service_name.h"

namespace nimbar::daemon {
namespace {

using M = DaemonMethod;

// The methods a stopping daemon refuses before reading their arguments. The start is refused
// through the start count instead.
constexpr bool refusesWhileStopping(DaemonMethod m) {
  switch (m) {
    case M::attachRun: case M::openShell: case M::pauseRun: case M::buildImage: case M::buildBase:
    case M::setNetworkMode: case M::setAgentPermissions: case M::setAgentModel: case M::setProjectSetting:
    case M::importFiles: case M::removeRule: case M::allowRule: case M::apply: case M::discard: case M::undo:
    case M::deleteRun: case M::reportAdviceStep: case M::rankAdvice: case M::undoAdvice:
    case M::listCustomImages: case M::startImageSession: case M::openImageSessionShell:
    case M::createCustomImage: case M::renameCustomImageTag: case M::deleteCustomImage:
    case M::setCustomImageChoice: case M::mcpServers: case M::setMcpServerWay: case M::memoryOverview:
    case M::readMemoryFile: case M::memoryLinks: case M::setMemoryLink: case M::memoryProposals:
    case M::decideMemoryProposal: case M::typeContextCommand: case M::contextFiles: case M::readContextFile:
    case M::runDiskUse: case M::resumeApply:
      return true;
    default:
      return false;
  }
}

// What a method whose service has not arrived answers after its stopping refusal. Never a made-up
// success: an empty image list or a missing agent would tell the app something untrue.
NimbarError waitingAnswer(DaemonMethod m) {
  switch (m) {
    case M::readConfigFile: case M::validateConfig: case M::saveConfigFile: case M::effectiveConfig:
      return DaemonAPI::settingsUnavailable();
    case M::importFiles:
      return NimbarError(NimbarError::Code::internal, "Giving files to a run is not available.");
    case M::listImages: case M::imageStatus: case M::buildImage: case M::buildBase: case M::cancelBuild:
    case M::listBuilds: case M::readBuildLog:
      return UnavailableImageBuilds::error();
    case M::listCustomImages: case M::startImageSession: case M::imageSessionStatus:
    case M::openImageSessionShell: case M::createCustomImage: case M::cancelImageSession:
    case M::renameCustomImageTag: case M::deleteCustomImage: case M::setCustomImageChoice:
      return UnavailableGoldenImages::error();
    case M::setCredential: case M::removeCredential: case M::listCredentials: case M::signInWays:
      return UnavailableCredentials::error();
    case M::runSettings: case M::setProjectSetting:
      return UnavailableAllow::settingsError();
    case M::runPolicy: case M::setNetworkMode: case M::setAgentPermissions: case M::setAgentModel:
    case M::removeRule: case M::allowRule:
      return UnavailableAllow::error();
    case M::changeSets: case M::changeSet: case M::apply: case M::discard: case M::undo: case M::fileDiff:
    case M::fileHistory: case M::fileVersionDiff: case M::deleteRun: case M::resumeApply: case M::runDiskUse:
      return UnavailableChanges::error();
    case M::reportAdviceStep: case M::adviceRecords: case M::rankAdvice: case M::undoAdvice:
      return UnavailableAdvice::error();
    case M::mcpServers: case M::setMcpServerWay:
      return UnavailableMcp::error();
    case M::memoryOverview: case M::readMemoryFile: case M::memoryLinks: case M::setMemoryLink:
    case M::memoryProposals: case M::decideMemoryProposal:
      return UnavailableMemory::error();
    default:
      return NimbarError(NimbarError::Code::internal, "The daemon could not handle the call.");
  }
}

}  // namespace

NimbarError DaemonAPI::settingsUnavailable() {
  return NimbarError(NimbarError::Code::invalidState,
                     "Settings files cannot be read, checked or saved through this build of the Nimbar daemon.");
}

DaemonAPI::DaemonAPI(ServeServices services, std::shared_ptr<ServeState> state)
    : services_(std::move(services)), state_(std::move(state)) {}

void DaemonAPI::receive(const XPCMethod& method, XPCArguments arguments, XPCReply reply) {
  const std::string name(method.logName());
  const ServeServices& s = services_;
  const auto state = state_;
  // Arguments are copied into the task: the call's own bytes, never a view of the transport's.
  const auto text = [&](std::size_t i) { return arguments.text(i); };
  const auto data = [&](std::size_t i) { return arguments.data(i); };
  switch (method.id) {
    case M::hello:
      return respond(std::move(reply), name, [] {
        return DaemonInfo{ProtocolVersion::current, std::string(DaemonVersion::app)};
      });
    case M::listRuns:
      return respond(std::move(reply), name, [s, d = data(0)] { return listRunsCall(s, d); });
    case M::getRun:
      return respond(std::move(reply), name, [s, t = text(0)] { return getRunCall(s, t); });
    case M::setRunLabel:
      return respond(std::move(reply), name, [s, d = data(0)] { return setRunLabelCall(s, d); });
    case M::stopRun:
      return respond(std::move(reply), name, [s, t = text(0)] { return stopRunCall(s, t); });
    case M::pauseRun:
      return respond(std::move(reply), name, [s, state, t = text(0)] { return pauseRunCall(s, *state, t); });
    case M::events:
      return respond(std::move(reply), name, [s, d = data(0)] { return eventsCall(s, d); });
    case M::eventBlob:
      return respond(std::move(reply), name, [s, d = data(0)] { return eventBlobCall(s, d); });
    case M::allEvents:
      return respond(std::move(reply), name, [s, d = data(0)] { return allEventsCall(s, d); });
    case M::networkHosts:
      return respond(std::move(reply), name, [s, d = data(0)] { return networkHostsCall(s, d); });
    case M::typeContextCommand:
      return respond(std::move(reply), name, [s, state, d = data(0)] { return typeContextCommandCall(s, *state, d); });
    case M::contextFiles:
      return respond(std::move(reply), name, [s, state, d = data(0)] { return contextFilesCall(s, *state, d); });
    case M::readContextFile:
      return respond(std::move(reply), name, [s, state, d = data(0)] { return readContextFileCall(s, *state, d); });
    case M::networkCoverage:
      return respond(std::move(reply), name, [s, t = text(0)] { return networkCoverageCall(s, t); });
    case M::startRun:
      return startRunCall(s, state, watchers_, data(0), arguments.progress(), std::move(reply));
    case M::attachRun:
      return attachRunCall(s, state, text(0), std::move(reply));
    case M::openShell:
      return openShellCall(s, state, text(0), arguments.wholeNumber(1), arguments.wholeNumber(2), std::move(reply));
    case M::openImageSessionShell: {
      auto owned = std::make_shared<XPCReply>(std::move(reply));
      return runTask([state, owned] {
        const NimbarError e = state->isStopping() ? daemonStopping() : UnavailableGoldenImages::error();
        owned->terminalError(std::nullopt, XPCEnvelope::errorReply(e).error);
      });
    }
    case M::effectiveConfig: {
      // Its own reply path: no outcome line.
      auto owned = std::make_shared<XPCReply>(std::move(reply));
      return runTask([owned] { owned->values(XPCEnvelope::errorReply(settingsUnavailable())); });
    }
    default:
      break;
  }
  // The handles a call received belong to it: closed before it answers.
  for (std::size_t i = 0; i < method.arguments().size(); ++i) {
    if (method.arguments()[i] == XPCArgumentKind::fileHandles) arguments.takeFiles(i);
  }
  const bool stops = refusesWhileStopping(method.id);
  const DaemonMethod id = method.id;
  respond(std::move(reply), name, [state, stops, id]() -> DaemonInfo {
    if (stops && state->isStopping()) throw daemonStopping();
    throw waitingAnswer(id);
  });
}

}  // namespace nimbar::daemon
