#include "kit/xpc/daemon_calls.h"

#include "kit/xpc/daemon_calls_send.h"

namespace nimbar {

using namespace daemon_calls_detail;

// ---------------------------------------------------------------------------------------------
// Run settings, deletion and disk use

asio::awaitable<RunSettingsReply> DaemonCalls::runSettings(const RunSettingsRequest& request) {
  return send<RunSettingsReply>(*connection_, {"runSettings(_:)", M::runSettings}, request);
}

asio::awaitable<SetProjectSettingReply> DaemonCalls::setProjectSetting(const SetProjectSettingRequest& request) {
  return send<SetProjectSettingReply>(*connection_, {"setProjectSetting(_:)", M::setProjectSetting}, request);
}

asio::awaitable<DeleteRunReply> DaemonCalls::deleteRun(const DeleteRunRequest& request) {
  return send<DeleteRunReply>(*connection_, {"deleteRun(_:)", M::deleteRun}, request);
}

asio::awaitable<RunDiskUseReply> DaemonCalls::runDiskUse(std::string runId) {
  return send<RunDiskUseReply>(*connection_, {"runDiskUse(_:)", M::runDiskUse}, runId);
}

// ---------------------------------------------------------------------------------------------
// Change sets, applies and file diffs

asio::awaitable<std::vector<ChangeSetSummary>> DaemonCalls::changeSets(std::string runId) {
  return send<std::vector<ChangeSetSummary>>(*connection_, {"changeSets(runId:)", M::changeSets}, runId);
}

asio::awaitable<ChangeSetPage> DaemonCalls::changeSet(const ChangeSetRequest& request) {
  return send<ChangeSetPage>(*connection_, {"changeSet(_:)", M::changeSet}, request);
}

asio::awaitable<ApplyResult> DaemonCalls::apply(const ApplyChangesRequest& request) {
  return send<ApplyResult>(*connection_, {"apply(_:)", M::apply}, request);
}

asio::awaitable<ChangeSetSummary> DaemonCalls::discard(const ChangeSetRef& request) {
  return send<ChangeSetSummary>(*connection_, {"discard(_:)", M::discard}, request);
}

asio::awaitable<ApplyResult> DaemonCalls::undo(const ApplyRef& request) {
  return send<ApplyResult>(*connection_, {"undo(_:)", M::undo}, request);
}

asio::awaitable<ApplyResult> DaemonCalls::resumeApply(const ResumeApplyRequest& request) {
  return send<ApplyResult>(*connection_, {"resumeApply(_:)", M::resumeApply}, request);
}

asio::awaitable<FileDiffReply> DaemonCalls::fileDiff(const FileDiffRequest& request) {
  return send<FileDiffReply>(*connection_, {"fileDiff(_:)", M::fileDiff}, request);
}

asio::awaitable<FileHistoryReply> DaemonCalls::fileHistory(const FileHistoryRequest& request) {
  return send<FileHistoryReply>(*connection_, {"fileHistory(_:)", M::fileHistory}, request);
}

asio::awaitable<FileDiffReply> DaemonCalls::fileVersionDiff(const FileVersionDiffRequest& request) {
  return send<FileDiffReply>(*connection_, {"fileVersionDiff(_:)", M::fileVersionDiff}, request);
}

// ---------------------------------------------------------------------------------------------
// Events and network views

asio::awaitable<EventsPage> DaemonCalls::events(const EventsRequest& request) {
  return send<EventsPage>(*connection_, {"events(_:)", M::events}, request);
}

asio::awaitable<EventBlobReply> DaemonCalls::eventBlob(const EventBlobRequest& request) {
  return send<EventBlobReply>(*connection_, {"eventBlob(_:)", M::eventBlob}, request);
}

asio::awaitable<AllEventsPage> DaemonCalls::allEvents(const AllEventsRequest& request) {
  return send<AllEventsPage>(*connection_, {"allEvents(_:)", M::allEvents}, request);
}

asio::awaitable<NetworkHostsPage> DaemonCalls::networkHosts(const NetworkHostsRequest& request) {
  return send<NetworkHostsPage>(*connection_, {"networkHosts(_:)", M::networkHosts}, request);
}

asio::awaitable<NetworkCoverage> DaemonCalls::networkCoverage(std::string runId) {
  return send<NetworkCoverage>(*connection_, {"networkCoverage(runId:)", M::networkCoverage}, runId);
}

// ---------------------------------------------------------------------------------------------
// Context advice and context files

asio::awaitable<ReportAdviceStepReply> DaemonCalls::reportAdviceStep(const ReportAdviceStepRequest& request) {
  return send<ReportAdviceStepReply>(*connection_, {"reportAdviceStep(_:)", M::reportAdviceStep}, request);
}

asio::awaitable<AdviceRecordsReply> DaemonCalls::adviceRecords(const AdviceRecordsRequest& request) {
  return send<AdviceRecordsReply>(*connection_, {"adviceRecords(_:)", M::adviceRecords}, request);
}

asio::awaitable<RankAdviceReply> DaemonCalls::rankAdvice(const RankAdviceRequest& request) {
  return send<RankAdviceReply>(*connection_, {"rankAdvice(_:)", M::rankAdvice}, request);
}

asio::awaitable<UndoAdviceReply> DaemonCalls::undoAdvice(const UndoAdviceRequest& request) {
  return send<UndoAdviceReply>(*connection_, {"undoAdvice(_:)", M::undoAdvice}, request);
}

asio::awaitable<TypeContextCommandReply> DaemonCalls::typeContextCommand(const TypeContextCommandRequest& request) {
  return send<TypeContextCommandReply>(*connection_, {"typeContextCommand(_:)", M::typeContextCommand}, request);
}

asio::awaitable<ContextFilesReply> DaemonCalls::contextFiles(const ContextFilesRequest& request) {
  return send<ContextFilesReply>(*connection_, {"contextFiles(_:)", M::contextFiles}, request);
}

asio::awaitable<ContextFileReply> DaemonCalls::readContextFile(const ContextFileRequest& request) {
  return send<ContextFileReply>(*connection_, {"readContextFile(_:)", M::readContextFile}, request);
}

}  // namespace nimbar
