#include "daemon/nimbard/api/daemon_api.h"

#include <string>

#include "daemon/nimbard/api/changes/change_calls.h"
#include "daemon/nimbard/api/config/config_calls.h"
#include "daemon/nimbard/api/credentials/credential_calls.h"
#include "daemon/nimbard/api/events/event_calls.h"
#include "daemon/nimbard/api/files/import_call.h"
#include "daemon/nimbard/api/frame/request_checks.h"
#include "daemon/nimbard/api/golden/golden_calls.h"
#include "daemon/nimbard/api/guidance/guidance_calls.h"
#include "daemon/nimbard/api/images/image_calls.h"
#include "daemon/nimbard/api/policy/policy_calls.h"
#include "daemon/nimbard/api/runs/context_calls.h"
#include "daemon/nimbard/api/runs/run_calls.h"
#include "daemon/nimbard/api/signin/signin_calls.h"
#include "daemon/nimbard/cli/daemon_exit.h"
#include "kit/xpc/daemon_info.h"
#include "kit/xpc/service_name.h"

namespace nimbar::daemon {

using M = DaemonMethod;

NimbarError DaemonAPI::settingsUnavailable() { return UnavailableConfigFiles::error(); }

DaemonAPI::DaemonAPI(ServeServices services, std::shared_ptr<ServeState> state)
    : services_(std::move(services)), state_(std::move(state)) {}

void DaemonAPI::receive(const XPCMethod& method, XPCArguments arguments, XPCReply reply) {
  const std::string name(method.logName());
  const ServeServices& s = services_;
  const auto state = state_;
  // Arguments are copied into the task: the call's own bytes, never a view of the transport's.
  const auto text = [&](std::size_t i) { return arguments.text(i); };
  const auto data = [&](std::size_t i) { return arguments.data(i); };
  // A call whose operation takes the serve data and the serve state with one data argument.
  const auto served = [&](auto call) {
    respond(std::move(reply), name, [s, state, d = data(0), call] { return call(s, *state, d); });
  };
  // A call whose operation takes the bundle and one data argument.
  const auto read = [&](auto call) { respond(std::move(reply), name, [s, d = data(0), call] { return call(s, d); }); };
  const auto byText = [&](auto call) { respond(std::move(reply), name, [s, t = text(0), call] { return call(s, t); }); };
  const auto byTextStopping = [&](auto call) {
    respond(std::move(reply), name, [s, state, t = text(0), call] { return call(s, *state, t); });
  };
  switch (method.id) {
    case M::hello:
      return respond(std::move(reply), name, [] {
        return DaemonInfo{ProtocolVersion::current, std::string(DaemonVersion::app)};
      });
    // Runs.
    case M::listRuns: return read(listRunsCall);
    case M::getRun: return byText(getRunCall);
    case M::setRunLabel: return read(setRunLabelCall);
    case M::stopRun: return byText(stopRunCall);
    case M::pauseRun: return byTextStopping(pauseRunCall);
    case M::typeContextCommand: return served(typeContextCommandCall);
    case M::contextFiles: return served(contextFilesCall);
    case M::readContextFile: return served(readContextFileCall);
    case M::startRun:
      return startRunCall(s, state, watchers_, data(0), arguments.progress(), std::move(reply));
    case M::attachRun:
      return attachRunCall(s, state, text(0), std::move(reply));
    case M::openShell:
      return openShellCall(s, state, text(0), arguments.wholeNumber(1), arguments.wholeNumber(2), std::move(reply));
    // Events.
    case M::events: return read(eventsCall);
    case M::eventBlob: return read(eventBlobCall);
    case M::allEvents: return read(allEventsCall);
    case M::networkHosts: return read(networkHostsCall);
    case M::networkCoverage: return byText(networkCoverageCall);
    // Images and builds.
    case M::listImages:
      return respond(std::move(reply), name, [s] { return listImagesCall(s); });
    case M::imageStatus: return read(imageStatusCall);
    case M::buildImage: return served(buildImageCall);
    case M::buildBase: return served(buildBaseCall);
    case M::cancelBuild: return byText(cancelBuildCall);
    case M::listBuilds: return read(listBuildsCall);
    case M::readBuildLog:
      return respond(std::move(reply), name, [s, t = text(0), offset = arguments.wholeNumber(1)] {
        return readBuildLogCall(s, t, offset);
      });
    // Golden images.
    case M::listCustomImages: return served(listCustomImagesCall);
    case M::startImageSession: return served(startImageSessionCall);
    case M::imageSessionStatus: return byText(imageSessionStatusCall);
    case M::openImageSessionShell:
      return openImageSessionShellCall(s, state, text(0), arguments.wholeNumber(1), arguments.wholeNumber(2),
                                       std::move(reply));
    case M::createCustomImage: return served(createCustomImageCall);
    case M::cancelImageSession: return byText(cancelImageSessionCall);
    case M::renameCustomImageTag: return served(renameCustomImageTagCall);
    case M::deleteCustomImage: return byTextStopping(deleteCustomImageCall);
    case M::setCustomImageChoice: return served(setCustomImageChoiceCall);
    // Credentials and sign-in ways.
    case M::setCredential: {
      // The secret becomes a Secret before anything else is looked at.
      auto secret = std::make_shared<const ReceivedSecret>(CredentialRequests::receiveSecret(arguments, 1));
      return respond(std::move(reply), name, [s, secret, d = data(0)] { return setCredentialCall(s, *secret, d); });
    }
    case M::removeCredential: return byText(removeCredentialCall);
    case M::listCredentials:
      return respond(std::move(reply), name, [s] { return listCredentialsCall(s); });
    case M::signInWays: return read(signInWaysCall);
    // File import: the call owns the handles from here and closes them before it answers.
    case M::importFiles: {
      auto handles = std::make_shared<std::vector<UniqueFd>>(arguments.takeFiles(1));
      return respond(std::move(reply), name, [s, state, d = data(0), handles] {
        return importFilesCall(s, *state, d, std::move(*handles));
      });
    }
    // Settings files.
    case M::readConfigFile: return byText(readConfigFileCall);
    case M::validateConfig:
      return respond(std::move(reply), name, [s, p = text(0), t = text(1)] { return validateConfigCall(s, p, t); });
    case M::saveConfigFile:
      return respond(std::move(reply), name, [s, p = text(0), t = text(1), h = text(2)] {
        return saveConfigFileCall(s, p, t, h);
      });
    case M::effectiveConfig:
      return effectiveConfigCall(s, text(0), text(1), data(2), std::move(reply));
    // Run policy and project settings.
    case M::runPolicy: return read(runPolicyCall);
    case M::setNetworkMode: return served(setNetworkModeCall);
    case M::setAgentPermissions: return served(setAgentPermissionsCall);
    case M::setAgentModel: return served(setAgentModelCall);
    case M::runSettings: return read(runSettingsCall);
    case M::setProjectSetting: return served(setProjectSettingCall);
    case M::allowRule: return served(allowRuleCall);
    case M::removeRule: return served(removeRuleCall);
    // Changes.
    case M::changeSets: return byText(changeSetsCall);
    case M::changeSet: return read(changeSetCall);
    case M::apply: return served(applyCall);
    case M::discard: return served(discardCall);
    case M::undo: return served(undoCall);
    case M::fileDiff: return read(fileDiffCall);
    case M::fileHistory: return read(fileHistoryCall);
    case M::fileVersionDiff: return read(fileVersionDiffCall);
    case M::resumeApply: return served(resumeApplyCall);
    case M::deleteRun: return served(deleteRunCall);
    case M::runDiskUse: return byTextStopping(runDiskUseCall);
    // Advice, MCP servers and memory.
    case M::reportAdviceStep: return served(reportAdviceStepCall);
    case M::adviceRecords: return read(adviceRecordsCall);
    case M::rankAdvice: return served(rankAdviceCall);
    case M::undoAdvice: return served(undoAdviceCall);
    case M::mcpServers: return served(mcpServersCall);
    case M::setMcpServerWay: return served(setMcpServerWayCall);
    case M::memoryOverview: return served(memoryOverviewCall);
    case M::readMemoryFile: return served(readMemoryFileCall);
    case M::memoryLinks: return served(memoryLinksCall);
    case M::setMemoryLink: return served(setMemoryLinkCall);
    case M::memoryProposals: return served(memoryProposalsCall);
    case M::decideMemoryProposal: return served(decideMemoryProposalCall);
  }
  // A method the table has and this switch does not: answered, never dropped.
  respond(std::move(reply), name, []() -> DaemonInfo {
    throw NimbarError(NimbarError::Code::internal, "The daemon could not handle the call.");
  });
}

}  // namespace nimbar::daemon
