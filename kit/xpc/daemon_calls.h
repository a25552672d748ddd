// The typed daemon calls of the app, one per protocol method that the app wraps: each turns its
// typed arguments into the method's arguments, runs the connection's common road (pending call,
// outcome line, reply reading) and returns the decoded reply record.
//
// Each call names its protocol method by its row of the interface table (xpc_interface.h) and
// takes selector, argument kinds and reply kind from there; that its C++ arguments and result fit
// the row is checked when daemon_calls.cpp compiles. What a reply record refuses when it is read
// (more rows than its limit, an over-long text) is that record's own reading.
//
// Only the ten request records with a check of their own and the two shell sizes are checked
// here; a refused request is thrown before anything is encoded, registered, logged or sent. Every
// other check is the daemon's, and comes back as its NimbarError. A request that cannot be
// encoded is likewise thrown at once. Requests are checked and encoded when the method is called,
// so the returned awaitable holds its own copy of everything it sends.
//
// A DaemonCalls holds the connection it calls through; the connection's own calls (hello,
// startRun, attachRun) and its life (close) stay on DaemonConnection. Copies share the connection.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace nimbar {

class DaemonConnection;
class UniqueFd;
class Secret;

template <class Tag>
class PrefixedID;
struct BuildIDPrefix;
struct CustomImageIDPrefix;
using BuildID = PrefixedID<BuildIDPrefix>;
using CustomImageID = PrefixedID<CustomImageIDPrefix>;

// Runs
struct RunSummary;
struct SetRunLabelRequest;
struct RunListRequest;
struct RunSettingsRequest;
struct RunSettingsReply;
struct SetProjectSettingRequest;
struct SetProjectSettingReply;
struct DeleteRunRequest;
struct DeleteRunReply;
struct RunDiskUseReply;
// Images, builds and custom images
struct ImageSummary;
struct ImageListReply;
struct ImageRequest;
struct ImageStatusReply;
struct BuildStartReply;
struct BuildBaseRequest;
struct BuildSummary;
struct BuildListRequest;
struct BuildLogChunk;
struct ListCustomImagesRequest;
struct CustomImageSummary;
struct StartImageSessionRequest;
struct ImageSessionStarted;
struct ImageSessionStatusReply;
struct CreateCustomImageRequest;
struct CreateCustomImageReply;
struct RenameCustomImageTagRequest;
struct SetCustomImageChoiceRequest;
// Access
struct McpServersRequest;
struct McpServersReply;
struct SetMcpServerWayRequest;
struct SetCredentialRequest;
struct CredentialSummary;
struct CredentialRemoved;
struct AllowRuleRequest;
struct AllowRuleReply;
struct RemoveRuleRequest;
struct RemoveRuleReply;
struct RunPolicyRequest;
struct RunPolicyReply;
struct SetNetworkModeRequest;
struct SetNetworkModeReply;
struct SetAgentPermissionsRequest;
struct SetAgentPermissionsReply;
struct SetAgentModelRequest;
struct SetAgentModelReply;
struct ImportFilesRequest;
struct ImportFilesReply;
struct SignInWaysRequest;
struct SignInWaysReply;
// Memory
struct MemoryOverviewRequest;
struct MemoryOverviewReply;
struct ReadMemoryFileRequest;
struct MemoryFileReply;
struct MemoryLinksRequest;
struct MemoryLinksReply;
struct SetMemoryLinkRequest;
struct MemoryLinkDone;
struct MemoryProposalsRequest;
struct MemoryProposalsReply;
struct DecideMemoryProposalRequest;
struct MemoryProposalDone;
// Changes
struct ChangeSetSummary;
struct ChangeSetRequest;
struct ChangeSetPage;
struct ApplyChangesRequest;
struct ApplyResult;
struct ChangeSetRef;
struct ApplyRef;
struct ResumeApplyRequest;
struct FileDiffRequest;
struct FileDiffReply;
struct FileHistoryRequest;
struct FileHistoryReply;
struct FileVersionDiffRequest;
// Activity
struct EventsRequest;
struct EventsPage;
struct EventBlobRequest;
struct EventBlobReply;
struct AllEventsRequest;
struct AllEventsPage;
struct NetworkHostsRequest;
struct NetworkHostsPage;
struct NetworkCoverage;
// Guidance
struct ReportAdviceStepRequest;
struct ReportAdviceStepReply;
struct AdviceRecordsRequest;
struct AdviceRecordsReply;
struct RankAdviceRequest;
struct RankAdviceReply;
struct UndoAdviceRequest;
struct UndoAdviceReply;
struct TypeContextCommandRequest;
struct TypeContextCommandReply;
struct ContextFilesRequest;
struct ContextFilesReply;
struct ContextFileRequest;
struct ContextFileReply;

class DaemonCalls {
 public:
  explicit DaemonCalls(std::shared_ptr<DaemonConnection> connection);

  const std::shared_ptr<DaemonConnection>& connection() const { return connection_; }

  // Runs and their shell terminals. The shell's descriptor belongs to the caller.
  asio::awaitable<UniqueFd> openShell(std::string runId, std::int64_t rows, std::int64_t columns);
  asio::awaitable<RunSummary> stopRun(std::string runId);
  asio::awaitable<RunSummary> pauseRun(std::string runId);
  asio::awaitable<RunSummary> setRunLabel(const SetRunLabelRequest& request);
  // Without a request: no project, no states, limit 50, offset 0.
  asio::awaitable<std::vector<RunSummary>> listRuns();
  asio::awaitable<std::vector<RunSummary>> listRuns(const RunListRequest& request);
  asio::awaitable<RunSummary> getRun(std::string runId);

  // Images and image builds.
  asio::awaitable<std::vector<ImageSummary>> listImages();
  asio::awaitable<ImageListReply> imageList();
  asio::awaitable<ImageStatusReply> imageStatus(const ImageRequest& request);
  asio::awaitable<BuildStartReply> buildImage(const ImageRequest& request);
  asio::awaitable<BuildStartReply> buildBase(const BuildBaseRequest& request);
  asio::awaitable<BuildSummary> cancelBuild(std::string buildId);
  // Without a request: every build (activeOnly false), limit 50, offset 0.
  asio::awaitable<std::vector<BuildSummary>> listBuilds();
  asio::awaitable<std::vector<BuildSummary>> listBuilds(const BuildListRequest& request);
  asio::awaitable<BuildLogChunk> readBuildLog(std::string buildId, std::int64_t offset);

  // Custom images and the image sessions that make them.
  asio::awaitable<std::vector<CustomImageSummary>> listCustomImages(const ListCustomImagesRequest& request);
  asio::awaitable<ImageSessionStarted> startImageSession(const StartImageSessionRequest& request);
  asio::awaitable<ImageSessionStatusReply> imageSessionStatus(const BuildID& sessionId);
  asio::awaitable<UniqueFd> openImageSessionShell(const BuildID& sessionId, std::int64_t rows, std::int64_t columns);
  asio::awaitable<CreateCustomImageReply> createCustomImage(const CreateCustomImageRequest& request);
  asio::awaitable<void> cancelImageSession(const BuildID& sessionId);
  asio::awaitable<void> renameCustomImageTag(const RenameCustomImageTagRequest& request);
  asio::awaitable<void> deleteCustomImage(const CustomImageID& imageId);
  asio::awaitable<void> setCustomImageChoice(const SetCustomImageChoiceRequest& request);

  // MCP servers.
  asio::awaitable<McpServersReply> mcpServers(const McpServersRequest& request);
  asio::awaitable<void> setMcpServerWay(const SetMcpServerWayRequest& request);

  // Shared agent memory.
  asio::awaitable<MemoryOverviewReply> memoryOverview(const MemoryOverviewRequest& request);
  asio::awaitable<MemoryFileReply> readMemoryFile(const ReadMemoryFileRequest& request);
  asio::awaitable<MemoryLinksReply> memoryLinks(const MemoryLinksRequest& request);
  asio::awaitable<MemoryLinkDone> setMemoryLink(const SetMemoryLinkRequest& request);
  asio::awaitable<MemoryProposalsReply> memoryProposals(const MemoryProposalsRequest& request);
  asio::awaitable<MemoryProposalDone> decideMemoryProposal(const DecideMemoryProposalRequest& request);

  // Credentials. The secret travels as raw bytes of its own, never in the JSON or a log line, and
  // the call's copy is wiped once it has been sent (or dropped unsent).
  asio::awaitable<CredentialSummary> setCredential(const SetCredentialRequest& request, const Secret& secret);
  asio::awaitable<CredentialRemoved> removeCredential(std::string slot);
  asio::awaitable<std::vector<CredentialSummary>> listCredentials();

  // Network allow rules, run policy, imports and sign-in.
  asio::awaitable<AllowRuleReply> allowRule(const AllowRuleRequest& request);
  asio::awaitable<RemoveRuleReply> removeRule(const RemoveRuleRequest& request);
  asio::awaitable<RunPolicyReply> runPolicy(const RunPolicyRequest& request);
  asio::awaitable<SetNetworkModeReply> setNetworkMode(const SetNetworkModeRequest& request);
  asio::awaitable<SetAgentPermissionsReply> setAgentPermissions(const SetAgentPermissionsRequest& request);
  asio::awaitable<SetAgentModelReply> setAgentModel(const SetAgentModelRequest& request);
  // The handles go in the caller's order as one array; the caller keeps and closes its own.
  asio::awaitable<ImportFilesReply> importFiles(const ImportFilesRequest& request, std::span<const int> files);
  asio::awaitable<SignInWaysReply> signInWays(const SignInWaysRequest& request);

  // Run settings, deletion and disk use.
  asio::awaitable<RunSettingsReply> runSettings(const RunSettingsRequest& request);
  asio::awaitable<SetProjectSettingReply> setProjectSetting(const SetProjectSettingRequest& request);
  asio::awaitable<DeleteRunReply> deleteRun(const DeleteRunRequest& request);
  asio::awaitable<RunDiskUseReply> runDiskUse(std::string runId);

  // Change sets, applies and file diffs.
  asio::awaitable<std::vector<ChangeSetSummary>> changeSets(std::string runId);
  asio::awaitable<ChangeSetPage> changeSet(const ChangeSetRequest& request);
  asio::awaitable<ApplyResult> apply(const ApplyChangesRequest& request);
  asio::awaitable<ChangeSetSummary> discard(const ChangeSetRef& request);
  asio::awaitable<ApplyResult> undo(const ApplyRef& request);
  asio::awaitable<ApplyResult> resumeApply(const ResumeApplyRequest& request);
  asio::awaitable<FileDiffReply> fileDiff(const FileDiffRequest& request);
  asio::awaitable<FileHistoryReply> fileHistory(const FileHistoryRequest& request);
  asio::awaitable<FileDiffReply> fileVersionDiff(const FileVersionDiffRequest& request);

  // Events and network views.
  asio::awaitable<EventsPage> events(const EventsRequest& request);
  asio::awaitable<EventBlobReply> eventBlob(const EventBlobRequest& request);
  asio::awaitable<AllEventsPage> allEvents(const AllEventsRequest& request);
  asio::awaitable<NetworkHostsPage> networkHosts(const NetworkHostsRequest& request);
  asio::awaitable<NetworkCoverage> networkCoverage(std::string runId);

  // Context advice and context files.
  asio::awaitable<ReportAdviceStepReply> reportAdviceStep(const ReportAdviceStepRequest& request);
  asio::awaitable<AdviceRecordsReply> adviceRecords(const AdviceRecordsRequest& request);
  asio::awaitable<RankAdviceReply> rankAdvice(const RankAdviceRequest& request);
  asio::awaitable<UndoAdviceReply> undoAdvice(const UndoAdviceRequest& request);
  asio::awaitable<TypeContextCommandReply> typeContextCommand(const TypeContextCommandRequest& request);
  asio::awaitable<ContextFilesReply> contextFiles(const ContextFilesRequest& request);
  asio::awaitable<ContextFileReply> readContextFile(const ContextFileRequest& request);

 private:
  std::shared_ptr<DaemonConnection> connection_;
};

}  // namespace nimbar
