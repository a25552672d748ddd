#include "daemon/nimbard/services/fallbacks.h"

#include <string>

namespace nimbar::daemon {
namespace {

NimbarError unavailable(const char* message) { return NimbarError(NimbarError::Code::invalidState, message); }

}  // namespace

NimbarError UnavailableImageBuilds::error() {
  return unavailable("Image builds through the Nimbar daemon are not available in this build.");
}
NimbarError UnavailableGoldenImages::error() { return unavailable("Golden images are not available in this build of Nimbar."); }
NimbarError UnavailableCredentials::error() { return unavailable("Credentials are not available in this build of Nimbar."); }
NimbarError UnavailableChanges::error() { return unavailable("Changes are not available in this build of Nimbar."); }
NimbarError UnavailableMcp::error() { return unavailable("This version of Nimbar cannot manage MCP servers yet."); }
NimbarError UnavailableMemory::error() { return unavailable("This version of Nimbar cannot show memory yet."); }
NimbarError UnavailableAdvice::error() { return unavailable("Advice is not available in this daemon."); }
NimbarError UnavailableAllow::error() { return unavailable("Allow is not available in this build of Nimbar."); }
NimbarError UnavailableAllow::settingsError() { return unavailable("Run settings are not available in this build of Nimbar."); }
NimbarError UnavailableEvents::error() { return unavailable("Events are not available in this build of Nimbar."); }
NimbarError UnavailableConfigFiles::error() {
  return unavailable("Settings files cannot be read, checked or saved through this build of the Nimbar daemon.");
}

NimbarError UnavailableAgentCredentials::error() {
  return unavailable("Sign-in ways are not available in this build of Nimbar: they need the agent definitions and the "
                     "credential store.");
}

NimbarError RefusingHostKeychainLinks::error() {
  return unavailable("This Nimbar does not read the sign-in of an agent program on this computer. Sign in with a "
                     "token instead: nimbar sign-in.");
}

void RefusingHostKeychainLinks::read(const AgentDefinition::HostKeychainItem&, const std::string&,
                                     const std::string& slot) {
  const NimbarError refusal = error();
  {
    std::lock_guard lock(mutex_);
    notes_[slot] = refusal.message();
  }
  throw refusal;
}

std::optional<std::string> RefusingHostKeychainLinks::note(const std::string& slot) {
  std::lock_guard lock(mutex_);
  const auto it = notes_.find(slot);
  if (it == notes_.end()) return std::nullopt;
  return it->second;
}

EventsPage UnavailableEvents::events(const EventsRequest&, const RunID&) { throw error(); }
NetworkCoverage UnavailableEvents::networkCoverage(const RunID&) { throw error(); }
EventBlobReply UnavailableEvents::eventBlob(const EventBlobRequest&, const RunID&) { throw error(); }

// The interface defaults live here beside the errors they throw.
AllEventsPage EventReading::allEvents(const AllEventsRequest&) { throw UnavailableEvents::error(); }
NetworkHostsPage EventReading::networkHosts(const NetworkHostsRequest&) { throw UnavailableEvents::error(); }
NetworkMode AllowRuleAdding::networkMode(const Run& run) { return run.networkMode; }
RunSettingsReply AllowRuleAdding::runSettings(const Run&) { throw UnavailableAllow::settingsError(); }
SetProjectSettingReply AllowRuleAdding::setProjectSetting(const SetProjectSettingRequest&, const Run&) {
  throw UnavailableAllow::settingsError();
}

UniqueFd RunControlling::openShell(const RunID& run, std::int64_t, std::int64_t) {
  throw NimbarError(NimbarError::Code::invalidState, "The run " + run.rawValue() + " cannot open shell terminals.");
}
void RunControlling::pause(const RunID& run) {
  throw NimbarError(NimbarError::Code::invalidState, "The run " + run.rawValue() + " cannot be paused.");
}
bool RunControlling::isStandby(const RunID&) { return false; }
LivePermissionModes RunControlling::livePermissionMode(const RunID&) { return {}; }
TypeContextCommandReply RunControlling::typeContextCommand(const RunID&, ContextCommand) {
  return {false, "The run cannot take a typed command."};
}
LivePermissionChange RunControlling::setLivePermissionMode(const RunID&, AgentLiveMode) {
  return {std::nullopt, "The run cannot take the keys, so the setting applies at the next start."};
}
ContextFilesReply RunControlling::contextFiles(const RunID&) {
  throw NimbarError(NimbarError::Code::invalidState, "The run's context files cannot be read.");
}
ContextFileReply RunControlling::readContextFile(const RunID&, const std::string&, std::int64_t) {
  throw NimbarError(NimbarError::Code::invalidState, "The run's context files cannot be read.");
}

ReportAdviceStepReply UnavailableAdvice::report(const ReportAdviceStepRequest&) { throw error(); }
AdviceRecordsReply UnavailableAdvice::records(const AdviceRecordsRequest&) { throw error(); }
void AdviceReporting::forgetIfGone(const RunID&) {}
bool AdviceReporting::mainTurnEnded(const RunID&) { return false; }
RankAdviceReply AdviceReporting::rank(const RankAdviceRequest&) { throw UnavailableAdvice::error(); }
UndoAdviceReply AdviceReporting::undo(const UndoAdviceRequest&) { throw UnavailableAdvice::error(); }
std::map<std::string, std::string> RunControlling::resumeRefusals(const std::vector<Run>&) { return {}; }

}  // namespace nimbar::daemon
