// The typed daemon calls of the app's connection, one per protocol method: each turns its typed
// arguments into the method's arguments, runs the connection's common road (pending call, outcome
// line, reply reading) and returns the decoded reply record.
//
// Only the ten request records with a check of their own and the two shell sizes are checked
// here; a refused request is thrown before anything is encoded, registered, logged or sent. Every
// other check is the daemon's, and comes back as its NimbarError. A request that cannot be
// encoded is likewise thrown at once. Requests are checked and encoded when the method is called,
// so the returned awaitable holds its own copy of everything it sends.
//
// DaemonConnection inherits these members; they live here so that the connection's own file keeps
// to the transport.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kit/access/credential.h"
#include "kit/access/file_import.h"
#include "kit/access/mcp_server.h"
#include "kit/access/rule.h"
#include "kit/access/run_policy.h"
#include "kit/access/run_policy_edit.h"
#include "kit/access/secret.h"
#include "kit/access/sign_in_way.h"
#include "kit/activity/all_events_page.h"
#include "kit/activity/all_events_request.h"
#include "kit/activity/events_page.h"
#include "kit/activity/network_coverage.h"
#include "kit/activity/network_hosts.h"
#include "kit/changes/apply_messages.h"
#include "kit/changes/change_set_listing.h"
#include "kit/changes/file_diff.h"
#include "kit/changes/file_history.h"
#include "kit/changes/undo_resume.h"
#include "kit/foundation/identifiers.h"
#include "kit/guidance/advice_messages.h"
#include "kit/guidance/context_command.h"
#include "kit/guidance/context_files.h"
#include "kit/image/build_messages.h"
#include "kit/image/custom_image_messages.h"
#include "kit/image/image_status.h"
#include "kit/io/unique_fd.h"
#include "kit/memory/memory_link.h"
#include "kit/memory/memory_overview.h"
#include "kit/memory/memory_proposal.h"
#include "kit/run/project_settings.h"
#include "kit/run/run_settings.h"
#include "kit/run/run_summary.h"
#include "kit/run/start_run_reply.h"

namespace nimbar {

class DaemonCalls {
 public:
  // Runs and their shell terminals. The shell's descriptor belongs to the caller.
  asio::awaitable<UniqueFd> openShell(std::string runId, std::int64_t rows, std::int64_t columns);
  asio::awaitable<RunSummary> stopRun(std::string runId);
  asio::awaitable<RunSummary> pauseRun(std::string runId);
  asio::awaitable<RunSummary> setRunLabel(const SetRunLabelRequest& request);
  asio::awaitable<std::vector<RunSummary>> listRuns(const RunListRequest& request = RunListRequest{});
  asio::awaitable<RunSummary> getRun(std::string runId);

  // Images and image builds.
  asio::awaitable<std::vector<ImageSummary>> listImages();
  asio::awaitable<ImageListReply> imageList();
  asio::awaitable<ImageStatusReply> imageStatus(const ImageRequest& request);
  asio::awaitable<BuildStartReply> buildImage(const ImageRequest& request);
  asio::awaitable<BuildStartReply> buildBase(const BuildBaseRequest& request);
  asio::awaitable<BuildSummary> cancelBuild(std::string buildId);
  asio::awaitable<std::vector<BuildSummary>> listBuilds(const BuildListRequest& request = BuildListRequest{});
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
  // the connection's copy is wiped once it has been sent (or dropped unsent).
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

 protected:
  DaemonCalls() = default;
  ~DaemonCalls() = default;
  DaemonCalls(const DaemonCalls&) = default;
  DaemonCalls& operator=(const DaemonCalls&) = default;
};

}  // namespace nimbar
