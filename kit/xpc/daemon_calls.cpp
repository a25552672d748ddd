#include "kit/xpc/daemon_calls.h"

#include <algorithm>
#include <memory>

#include "kit/vocab/shell_size.h"
#include "kit/image/custom_image_limits.h"
#include "kit/xpc/daemon_connection.h"

namespace nimbar {

namespace {

template <class R>
void checked(const R& request) {
  request.validate();
}

// One row per call that sends a request record: call name, protocol method, the client-side
// check where the request has one.
constexpr XPCRequestCall<SetRunLabelRequest, RunSummary> kSetRunLabel{"setRunLabel(_:)", "setRunLabel:reply:"};
constexpr XPCRequestCall<RunListRequest, std::vector<RunSummary>> kListRuns{"listRuns(_:)",
                                                                            "listRunsWithFilter:reply:"};
constexpr XPCRequestCall<ImageRequest, ImageStatusReply> kImageStatus{"imageStatus(_:)",
                                                                      "imageStatusWithRequest:reply:"};
constexpr XPCRequestCall<ImageRequest, BuildStartReply> kBuildImage{"buildImage(_:)", "buildImageWithRequest:reply:"};
constexpr XPCRequestCall<BuildBaseRequest, BuildStartReply> kBuildBase{"buildBase(_:)", "buildBaseWithRequest:reply:"};
constexpr XPCRequestCall<BuildListRequest, std::vector<BuildSummary>> kListBuilds{"listBuilds(_:)",
                                                                                  "listBuildsWithFilter:reply:"};
constexpr XPCRequestCall<ListCustomImagesRequest, std::vector<CustomImageSummary>> kListCustomImages{
    "listCustomImages(_:)", "listCustomImagesWithRequest:reply:", &checked<ListCustomImagesRequest>};
constexpr XPCRequestCall<StartImageSessionRequest, ImageSessionStarted> kStartImageSession{
    "startImageSession(_:)", "startImageSessionWithRequest:reply:", &checked<StartImageSessionRequest>};
constexpr XPCRequestCall<CreateCustomImageRequest, CreateCustomImageReply> kCreateCustomImage{
    "createCustomImage(_:)", "createCustomImageWithRequest:reply:"};
constexpr XPCRequestCall<RenameCustomImageTagRequest, CustomImageDone> kRenameCustomImageTag{
    "renameCustomImageTag(_:)", "renameCustomImageTagWithRequest:reply:"};
constexpr XPCRequestCall<SetCustomImageChoiceRequest, CustomImageDone> kSetCustomImageChoice{
    "setCustomImageChoice(_:)", "setCustomImageChoiceWithRequest:reply:", &checked<SetCustomImageChoiceRequest>};
constexpr XPCRequestCall<McpServersRequest, McpServersReply> kMcpServers{
    "mcpServers(_:)", "mcpServersWithRequest:reply:", &checked<McpServersRequest>};
constexpr XPCRequestCall<SetMcpServerWayRequest, McpServerWayDone> kSetMcpServerWay{
    "setMcpServerWay(_:)", "setMcpServerWayWithRequest:reply:", &checked<SetMcpServerWayRequest>};
constexpr XPCRequestCall<MemoryOverviewRequest, MemoryOverviewReply> kMemoryOverview{
    "memoryOverview(_:)", "memoryOverviewWithRequest:reply:", &checked<MemoryOverviewRequest>};
constexpr XPCRequestCall<ReadMemoryFileRequest, MemoryFileReply> kReadMemoryFile{
    "readMemoryFile(_:)", "readMemoryFileWithRequest:reply:", &checked<ReadMemoryFileRequest>};
// The links request has no fields and nothing to check.
constexpr XPCRequestCall<MemoryLinksRequest, MemoryLinksReply> kMemoryLinks{"memoryLinks(_:)",
                                                                            "memoryLinksWithRequest:reply:"};
constexpr XPCRequestCall<SetMemoryLinkRequest, MemoryLinkDone> kSetMemoryLink{
    "setMemoryLink(_:)", "setMemoryLinkWithRequest:reply:", &checked<SetMemoryLinkRequest>};
constexpr XPCRequestCall<MemoryProposalsRequest, MemoryProposalsReply> kMemoryProposals{
    "memoryProposals(_:)", "memoryProposalsWithRequest:reply:", &checked<MemoryProposalsRequest>};
constexpr XPCRequestCall<DecideMemoryProposalRequest, MemoryProposalDone> kDecideMemoryProposal{
    "decideMemoryProposal(_:)", "decideMemoryProposalWithRequest:reply:", &checked<DecideMemoryProposalRequest>};

constexpr XPCRequestCall<AllowRuleRequest, AllowRuleReply> kAllowRule{"allowRule(_:)", "allowRuleWithRequest:reply:"};
constexpr XPCRequestCall<RemoveRuleRequest, RemoveRuleReply> kRemoveRule{"removeRule(_:)",
                                                                         "removeRuleWithRequest:reply:"};
constexpr XPCRequestCall<RunPolicyRequest, RunPolicyReply> kRunPolicy{"runPolicy(_:)", "runPolicyWithRequest:reply:"};
constexpr XPCRequestCall<SetNetworkModeRequest, SetNetworkModeReply> kSetNetworkMode{
    "setNetworkMode(_:)", "setNetworkModeWithRequest:reply:"};
constexpr XPCRequestCall<SetAgentPermissionsRequest, SetAgentPermissionsReply> kSetAgentPermissions{
    "setAgentPermissions(_:)", "setAgentPermissionsWithRequest:reply:"};
constexpr XPCRequestCall<SetAgentModelRequest, SetAgentModelReply> kSetAgentModel{"setAgentModel(_:)",
                                                                                  "setAgentModelWithRequest:reply:"};
constexpr XPCRequestCall<SignInWaysRequest, SignInWaysReply> kSignInWays{"signInWays(_:)",
                                                                         "signInWaysWithRequest:reply:"};
constexpr XPCRequestCall<RunSettingsRequest, RunSettingsReply> kRunSettings{"runSettings(_:)",
                                                                            "runSettingsWithRequest:reply:"};
constexpr XPCRequestCall<SetProjectSettingRequest, SetProjectSettingReply> kSetProjectSetting{
    "setProjectSetting(_:)", "setProjectSettingWithRequest:reply:"};
constexpr XPCRequestCall<DeleteRunRequest, DeleteRunReply> kDeleteRun{"deleteRun(_:)", "deleteRunWithRequest:reply:"};
constexpr XPCRequestCall<ChangeSetRequest, ChangeSetPage> kChangeSet{"changeSet(_:)", "changeSetWithRequest:reply:"};
constexpr XPCRequestCall<ApplyChangesRequest, ApplyResult> kApply{"apply(_:)", "applyWithRequest:reply:"};
constexpr XPCRequestCall<ChangeSetRef, ChangeSetSummary> kDiscard{"discard(_:)", "discardWithRequest:reply:"};
constexpr XPCRequestCall<ApplyRef, ApplyResult> kUndo{"undo(_:)", "undoWithRequest:reply:"};
constexpr XPCRequestCall<ResumeApplyRequest, ApplyResult> kResumeApply{"resumeApply(_:)",
                                                                       "resumeApplyWithRequest:reply:"};
constexpr XPCRequestCall<FileDiffRequest, FileDiffReply> kFileDiff{"fileDiff(_:)", "fileDiffWithRequest:reply:"};
constexpr XPCRequestCall<FileHistoryRequest, FileHistoryReply> kFileHistory{"fileHistory(_:)",
                                                                            "fileHistoryWithRequest:reply:"};
constexpr XPCRequestCall<FileVersionDiffRequest, FileDiffReply> kFileVersionDiff{"fileVersionDiff(_:)",
                                                                                 "fileVersionDiffWithRequest:reply:"};
constexpr XPCRequestCall<EventsRequest, EventsPage> kEvents{"events(_:)", "eventsWithRequest:reply:"};
constexpr XPCRequestCall<EventBlobRequest, EventBlobReply> kEventBlob{"eventBlob(_:)", "eventBlobWithRequest:reply:"};
constexpr XPCRequestCall<AllEventsRequest, AllEventsPage> kAllEvents{"allEvents(_:)", "allEventsWithRequest:reply:"};
constexpr XPCRequestCall<NetworkHostsRequest, NetworkHostsPage> kNetworkHosts{"networkHosts(_:)",
                                                                              "networkHostsWithRequest:reply:"};
constexpr XPCRequestCall<ReportAdviceStepRequest, ReportAdviceStepReply> kReportAdviceStep{
    "reportAdviceStep(_:)", "reportAdviceStepWithRequest:reply:"};
constexpr XPCRequestCall<AdviceRecordsRequest, AdviceRecordsReply> kAdviceRecords{"adviceRecords(_:)",
                                                                                  "adviceRecordsWithRequest:reply:"};
constexpr XPCRequestCall<RankAdviceRequest, RankAdviceReply> kRankAdvice{"rankAdvice(_:)",
                                                                         "rankAdviceWithRequest:reply:"};
constexpr XPCRequestCall<UndoAdviceRequest, UndoAdviceReply> kUndoAdvice{"undoAdvice(_:)",
                                                                         "undoAdviceWithRequest:reply:"};
constexpr XPCRequestCall<TypeContextCommandRequest, TypeContextCommandReply> kTypeContextCommand{
    "typeContextCommand(_:)", "typeContextCommandWithRequest:reply:"};
constexpr XPCRequestCall<ContextFilesRequest, ContextFilesReply> kContextFiles{"contextFiles(_:)",
                                                                               "contextFilesWithRequest:reply:"};
constexpr XPCRequestCall<ContextFileRequest, ContextFileReply> kReadContextFile{"readContextFile(_:)",
                                                                                "readContextFileWithRequest:reply:"};

std::vector<XPCArgument> arguments(XPCArgument first) {
  std::vector<XPCArgument> args;
  args.push_back(std::move(first));
  return args;
}

// Rows and columns are sent as given once both lie in range; never clamped.
void checkShellSize(std::int64_t rows, std::int64_t columns) {
  if (!ShellLimits::inDimension(rows) || !ShellLimits::inDimension(columns)) {
    throw NimbarError(NimbarError::Code::invalidState, std::string(ShellLimits::sizeMessage));
  }
}

std::vector<XPCArgument> shellArguments(std::string id, std::int64_t rows, std::int64_t columns) {
  std::vector<XPCArgument> args;
  args.push_back(xpcText(std::move(id)));
  args.push_back(xpcNumber(rows));
  args.push_back(xpcNumber(columns));
  return args;
}

// The empty replies: read (so error data and a missing or non-JSON payload still fail), then
// dropped.
template <class T>
asio::awaitable<void> dropReply(asio::awaitable<T> call) {
  [[maybe_unused]] T done = co_await std::move(call);
}

asio::awaitable<std::vector<ImageSummary>> imagesOf(asio::awaitable<ImageListReply> call) {
  ImageListReply reply = co_await std::move(call);
  co_return std::move(reply.images);
}

// The secret's bytes for the message, on the heap from the start: a short text kept inline would
// leave a copy behind in every object it is moved out of. The connection wipes the message's copy
// once it has been sent; whatever was never handed over is wiped here.
struct SecretArgument {
  XPCArgument value;
  explicit SecretArgument(const Secret& secret) {
    std::string bytes;
    bytes.reserve(std::max<std::size_t>(secret.size(), 64));
    bytes.append(secret.exposeText());
    value = ipc::Data{std::move(bytes)};
  }
  SecretArgument(const SecretArgument&) = delete;
  SecretArgument& operator=(const SecretArgument&) = delete;
  ~SecretArgument() {
    if (auto* d = std::get_if<ipc::Data>(&value)) wipeMemory(d->bytes.data(), d->bytes.size());
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Runs and their shell terminals

asio::awaitable<UniqueFd> DaemonCalls::openShell(std::string runId, std::int64_t rows, std::int64_t columns) {
  checkShellSize(rows, columns);
  return static_cast<DaemonConnection&>(*this).sendForTerminal(
      "openShell(_:rows:columns:)",
      "openShellWithRunId:rows:columns:reply:", shellArguments(std::move(runId), rows, columns),
      "The daemon sent no shell.");
}

asio::awaitable<RunSummary> DaemonCalls::stopRun(std::string runId) {
  return static_cast<DaemonConnection&>(*this).send<RunSummary>(
      "stopRun(_:)", "stopRunWithRunId:reply:", arguments(xpcText(std::move(runId))));
}

asio::awaitable<RunSummary> DaemonCalls::pauseRun(std::string runId) {
  return static_cast<DaemonConnection&>(*this).send<RunSummary>(
      "pauseRun(_:)", "pauseRunWithRunId:reply:", arguments(xpcText(std::move(runId))));
}

asio::awaitable<RunSummary> DaemonCalls::setRunLabel(const SetRunLabelRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kSetRunLabel, request);
}

asio::awaitable<std::vector<RunSummary>> DaemonCalls::listRuns(const RunListRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kListRuns, request);
}

asio::awaitable<RunSummary> DaemonCalls::getRun(std::string runId) {
  return static_cast<DaemonConnection&>(*this).send<RunSummary>(
      "getRun(_:)", "getRunWithRunId:reply:", arguments(xpcText(std::move(runId))));
}

// ---------------------------------------------------------------------------------------------
// Images and image builds

asio::awaitable<std::vector<ImageSummary>> DaemonCalls::listImages() { return imagesOf(imageList()); }

asio::awaitable<ImageListReply> DaemonCalls::imageList() {
  return static_cast<DaemonConnection&>(*this).send<ImageListReply>("imageList()", "listImagesWithReply:", {});
}

asio::awaitable<ImageStatusReply> DaemonCalls::imageStatus(const ImageRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kImageStatus, request);
}

asio::awaitable<BuildStartReply> DaemonCalls::buildImage(const ImageRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kBuildImage, request);
}

asio::awaitable<BuildStartReply> DaemonCalls::buildBase(const BuildBaseRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kBuildBase, request);
}

asio::awaitable<BuildSummary> DaemonCalls::cancelBuild(std::string buildId) {
  return static_cast<DaemonConnection&>(*this).send<BuildSummary>(
      "cancelBuild(_:)", "cancelBuildWithBuildId:reply:", arguments(xpcText(std::move(buildId))));
}

asio::awaitable<std::vector<BuildSummary>> DaemonCalls::listBuilds(const BuildListRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kListBuilds, request);
}

asio::awaitable<BuildLogChunk> DaemonCalls::readBuildLog(std::string buildId, std::int64_t offset) {
  std::vector<XPCArgument> args = arguments(xpcText(std::move(buildId)));
  args.push_back(xpcNumber(offset));
  return static_cast<DaemonConnection&>(*this).send<BuildLogChunk>(
      "readBuildLog(_:offset:)", "readBuildLogWithBuildId:offset:reply:", std::move(args));
}

// ---------------------------------------------------------------------------------------------
// Custom images and image sessions

asio::awaitable<std::vector<CustomImageSummary>> DaemonCalls::listCustomImages(const ListCustomImagesRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kListCustomImages, request);
}

asio::awaitable<ImageSessionStarted> DaemonCalls::startImageSession(const StartImageSessionRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kStartImageSession, request);
}

asio::awaitable<ImageSessionStatusReply> DaemonCalls::imageSessionStatus(const BuildID& sessionId) {
  return static_cast<DaemonConnection&>(*this).send<ImageSessionStatusReply>(
      "imageSessionStatus(_:)", "imageSessionStatusWithSessionId:reply:", arguments(xpcText(sessionId.rawValue())));
}

asio::awaitable<UniqueFd> DaemonCalls::openImageSessionShell(const BuildID& sessionId, std::int64_t rows,
                                                             std::int64_t columns) {
  CustomImageLimits::checkShellSize(rows, columns);
  return static_cast<DaemonConnection&>(*this).sendForTerminal(
      "openImageSessionShell(_:rows:columns:)",
      "openImageSessionShellWithSessionId:rows:columns:reply:", shellArguments(sessionId.rawValue(), rows, columns),
      "The daemon sent no shell.");
}

asio::awaitable<CreateCustomImageReply> DaemonCalls::createCustomImage(const CreateCustomImageRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kCreateCustomImage, request);
}

asio::awaitable<void> DaemonCalls::cancelImageSession(const BuildID& sessionId) {
  return dropReply(static_cast<DaemonConnection&>(*this).send<CustomImageDone>(
      "cancelImageSession(_:)", "cancelImageSessionWithSessionId:reply:", arguments(xpcText(sessionId.rawValue()))));
}

asio::awaitable<void> DaemonCalls::renameCustomImageTag(const RenameCustomImageTagRequest& request) {
  return dropReply(static_cast<DaemonConnection&>(*this).request(kRenameCustomImageTag, request));
}

asio::awaitable<void> DaemonCalls::deleteCustomImage(const CustomImageID& imageId) {
  return dropReply(static_cast<DaemonConnection&>(*this).send<CustomImageDone>(
      "deleteCustomImage(_:)", "deleteCustomImageWithImageId:reply:", arguments(xpcText(imageId.rawValue()))));
}

asio::awaitable<void> DaemonCalls::setCustomImageChoice(const SetCustomImageChoiceRequest& request) {
  return dropReply(static_cast<DaemonConnection&>(*this).request(kSetCustomImageChoice, request));
}

// ---------------------------------------------------------------------------------------------
// MCP servers and shared agent memory

asio::awaitable<McpServersReply> DaemonCalls::mcpServers(const McpServersRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kMcpServers, request);
}

asio::awaitable<void> DaemonCalls::setMcpServerWay(const SetMcpServerWayRequest& request) {
  return dropReply(static_cast<DaemonConnection&>(*this).request(kSetMcpServerWay, request));
}

asio::awaitable<MemoryOverviewReply> DaemonCalls::memoryOverview(const MemoryOverviewRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kMemoryOverview, request);
}

asio::awaitable<MemoryFileReply> DaemonCalls::readMemoryFile(const ReadMemoryFileRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kReadMemoryFile, request);
}

asio::awaitable<MemoryLinksReply> DaemonCalls::memoryLinks(const MemoryLinksRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kMemoryLinks, request);
}

asio::awaitable<MemoryLinkDone> DaemonCalls::setMemoryLink(const SetMemoryLinkRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kSetMemoryLink, request);
}

asio::awaitable<MemoryProposalsReply> DaemonCalls::memoryProposals(const MemoryProposalsRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kMemoryProposals, request);
}

asio::awaitable<MemoryProposalDone> DaemonCalls::decideMemoryProposal(const DecideMemoryProposalRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kDecideMemoryProposal, request);
}

// ---------------------------------------------------------------------------------------------
// Credentials

asio::awaitable<CredentialSummary> DaemonCalls::setCredential(const SetCredentialRequest& request,
                                                              const Secret& secret) {
  auto json = std::make_shared<XPCArgument>(xpcRecord(request));
  auto bytes = std::make_shared<SecretArgument>(secret);
  DaemonConnection::Body<CredentialSummary> body =
      [json, bytes](DaemonProxy& proxy, const std::shared_ptr<PendingCall<CredentialSummary>>& pc) {
        std::vector<XPCArgument> args;
        args.push_back(std::move(*json));
        args.push_back(std::move(bytes->value));
        proxy.invoke("setCredentialWithRequest:secret:reply:", std::move(args),
                     [pc](std::vector<ipc::Value>&& values) {
                       auto data = [&](std::size_t i) -> std::optional<XPCData> {
                         if (auto* d = std::get_if<ipc::Data>(&values[i])) return std::move(d->bytes);
                         return std::nullopt;
                       };
                       pc->finish(data(0), data(1));
                     });
      };
  return static_cast<DaemonConnection&>(*this).call<CredentialSummary>("setCredential(_:secret:)", std::move(body));
}

asio::awaitable<CredentialRemoved> DaemonCalls::removeCredential(std::string slot) {
  return static_cast<DaemonConnection&>(*this).send<CredentialRemoved>(
      "removeCredential(_:)", "removeCredentialWithSlot:reply:", arguments(xpcText(std::move(slot))));
}

asio::awaitable<std::vector<CredentialSummary>> DaemonCalls::listCredentials() {
  return static_cast<DaemonConnection&>(*this).send<std::vector<CredentialSummary>>("listCredentials()",
                                                                                    "listCredentialsWithReply:", {});
}

// ---------------------------------------------------------------------------------------------
// Network allow rules, run policy, imports and sign-in

asio::awaitable<AllowRuleReply> DaemonCalls::allowRule(const AllowRuleRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kAllowRule, request);
}

asio::awaitable<RemoveRuleReply> DaemonCalls::removeRule(const RemoveRuleRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kRemoveRule, request);
}

asio::awaitable<RunPolicyReply> DaemonCalls::runPolicy(const RunPolicyRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kRunPolicy, request);
}

asio::awaitable<SetNetworkModeReply> DaemonCalls::setNetworkMode(const SetNetworkModeRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kSetNetworkMode, request);
}

asio::awaitable<SetAgentPermissionsReply> DaemonCalls::setAgentPermissions(const SetAgentPermissionsRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kSetAgentPermissions, request);
}

asio::awaitable<SetAgentModelReply> DaemonCalls::setAgentModel(const SetAgentModelRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kSetAgentModel, request);
}

asio::awaitable<ImportFilesReply> DaemonCalls::importFiles(const ImportFilesRequest& request,
                                                           std::span<const int> files) {
  std::vector<XPCArgument> args = arguments(xpcRecord(request));
  // Copies travel with the message; the caller's handles stay open and its own.
  args.push_back(xpcFiles(files));
  return static_cast<DaemonConnection&>(*this).send<ImportFilesReply>(
      "importFiles(_:files:)", "importFilesWithRequest:files:reply:", std::move(args));
}

asio::awaitable<SignInWaysReply> DaemonCalls::signInWays(const SignInWaysRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kSignInWays, request);
}

// ---------------------------------------------------------------------------------------------
// Run settings, deletion and disk use

asio::awaitable<RunSettingsReply> DaemonCalls::runSettings(const RunSettingsRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kRunSettings, request);
}

asio::awaitable<SetProjectSettingReply> DaemonCalls::setProjectSetting(const SetProjectSettingRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kSetProjectSetting, request);
}

asio::awaitable<DeleteRunReply> DaemonCalls::deleteRun(const DeleteRunRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kDeleteRun, request);
}

asio::awaitable<RunDiskUseReply> DaemonCalls::runDiskUse(std::string runId) {
  return static_cast<DaemonConnection&>(*this).send<RunDiskUseReply>(
      "runDiskUse(_:)", "runDiskUseWithRunId:reply:", arguments(xpcText(std::move(runId))));
}

// ---------------------------------------------------------------------------------------------
// Change sets, applies and file diffs

asio::awaitable<std::vector<ChangeSetSummary>> DaemonCalls::changeSets(std::string runId) {
  return static_cast<DaemonConnection&>(*this).send<std::vector<ChangeSetSummary>>(
      "changeSets(runId:)", "changeSetsWithRunId:reply:", arguments(xpcText(std::move(runId))));
}

asio::awaitable<ChangeSetPage> DaemonCalls::changeSet(const ChangeSetRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kChangeSet, request);
}

asio::awaitable<ApplyResult> DaemonCalls::apply(const ApplyChangesRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kApply, request);
}

asio::awaitable<ChangeSetSummary> DaemonCalls::discard(const ChangeSetRef& request) {
  return static_cast<DaemonConnection&>(*this).request(kDiscard, request);
}

asio::awaitable<ApplyResult> DaemonCalls::undo(const ApplyRef& request) {
  return static_cast<DaemonConnection&>(*this).request(kUndo, request);
}

asio::awaitable<ApplyResult> DaemonCalls::resumeApply(const ResumeApplyRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kResumeApply, request);
}

asio::awaitable<FileDiffReply> DaemonCalls::fileDiff(const FileDiffRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kFileDiff, request);
}

asio::awaitable<FileHistoryReply> DaemonCalls::fileHistory(const FileHistoryRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kFileHistory, request);
}

asio::awaitable<FileDiffReply> DaemonCalls::fileVersionDiff(const FileVersionDiffRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kFileVersionDiff, request);
}

// ---------------------------------------------------------------------------------------------
// Events and network views

asio::awaitable<EventsPage> DaemonCalls::events(const EventsRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kEvents, request);
}

asio::awaitable<EventBlobReply> DaemonCalls::eventBlob(const EventBlobRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kEventBlob, request);
}

asio::awaitable<AllEventsPage> DaemonCalls::allEvents(const AllEventsRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kAllEvents, request);
}

asio::awaitable<NetworkHostsPage> DaemonCalls::networkHosts(const NetworkHostsRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kNetworkHosts, request);
}

asio::awaitable<NetworkCoverage> DaemonCalls::networkCoverage(std::string runId) {
  return static_cast<DaemonConnection&>(*this).send<NetworkCoverage>(
      "networkCoverage(runId:)", "networkCoverageWithRunId:reply:", arguments(xpcText(std::move(runId))));
}

// ---------------------------------------------------------------------------------------------
// Context advice and context files

asio::awaitable<ReportAdviceStepReply> DaemonCalls::reportAdviceStep(const ReportAdviceStepRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kReportAdviceStep, request);
}

asio::awaitable<AdviceRecordsReply> DaemonCalls::adviceRecords(const AdviceRecordsRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kAdviceRecords, request);
}

asio::awaitable<RankAdviceReply> DaemonCalls::rankAdvice(const RankAdviceRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kRankAdvice, request);
}

asio::awaitable<UndoAdviceReply> DaemonCalls::undoAdvice(const UndoAdviceRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kUndoAdvice, request);
}

asio::awaitable<TypeContextCommandReply> DaemonCalls::typeContextCommand(const TypeContextCommandRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kTypeContextCommand, request);
}

asio::awaitable<ContextFilesReply> DaemonCalls::contextFiles(const ContextFilesRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kContextFiles, request);
}

asio::awaitable<ContextFileReply> DaemonCalls::readContextFile(const ContextFileRequest& request) {
  return static_cast<DaemonConnection&>(*this).request(kReadContextFile, request);
}

}  // namespace nimbar
