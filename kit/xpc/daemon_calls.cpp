#include "kit/xpc/daemon_calls.h"

#include <algorithm>
#include <array>
#include <type_traits>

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
#include "kit/foundation/error_json.h"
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
#include "kit/vocab/shell_limits.h"
#include "kit/xpc/daemon_connection.h"
#include "kit/xpc/xpc_interface.h"

namespace nimbar {

namespace {

using A = XPCArgumentKind;
using M = DaemonMethod;

// How a typed argument travels, and as which kind of the interface: a request record as its
// JSON, ids and other texts as text, numbers as whole numbers, a secret as bytes of its own, a
// span of descriptors as one array of handles.
template <class Request>
struct Travel {
  static constexpr A kind = A::requestJSON;
  static XPCArgument value(const Request& request) { return xpcRecord(request); }
};
template <>
struct Travel<std::string> {
  static constexpr A kind = A::text;
  static XPCArgument value(const std::string& text) { return xpcText(text); }
};
template <class Tag>
struct Travel<PrefixedID<Tag>> {
  static constexpr A kind = A::text;
  static XPCArgument value(const PrefixedID<Tag>& id) { return xpcText(id.rawValue()); }
};
template <>
struct Travel<std::int64_t> {
  static constexpr A kind = A::wholeNumber;
  static XPCArgument value(std::int64_t n) { return xpcNumber(n); }
};
template <>
struct Travel<Secret> {
  static constexpr A kind = A::secretBytes;
  // On the heap from the start: a short text kept inline would leave a copy behind in every
  // object it is moved out of.
  static XPCArgument value(const Secret& secret) {
    std::string bytes;
    bytes.reserve(std::max<std::size_t>(secret.size(), 64));
    bytes.append(secret.exposeText());
    return xpcSecret(std::move(bytes));
  }
};
template <>
struct Travel<std::span<const int>> {
  static constexpr A kind = A::fileHandles;
  // Copies travel with the message; the caller's handles stay open and its own.
  static XPCArgument value(std::span<const int> files) { return xpcFiles(files); }
};

// One typed call: its name with argument labels (what the outcome line is logged under), the row
// of its protocol method, and its check before sending where it has one. Made only at compile
// time, where a call whose arguments or result do not fit its method's row does not compile.
template <class Reply, class... Args>
struct TypedCall {
  std::string_view function;
  const XPCMethod* method;
  void (*check)(const Args&...) = nullptr;

  consteval TypedCall(std::string_view name, DaemonMethod id, void (*checkFirst)(const Args&...) = nullptr)
      : function(name), method(&daemonMethod(id)), check(checkFirst) {
    if (!fitsRow()) throw "the typed call does not fit its method's row in kDaemonMethods";
  }

  consteval bool fitsRow() const {
    const std::array<A, sizeof...(Args)> kinds{Travel<Args>::kind...};
    if (method->argumentCount != kinds.size()) return false;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (method->argumentStore[i] != kinds[i]) return false;
    }
    // A terminal comes back as the caller's descriptor, every other reply as a decoded record;
    // the start of a run, the one reply with both, is the connection's own call.
    const bool terminal = std::is_same_v<Reply, UniqueFd>;
    return method->reply == (terminal ? XPCReplyKind::terminalError : XPCReplyKind::payloadError);
  }
};

template <class Request>
void validated(const Request& request) {
  request.validate();
}

template <class Id>
void shellSize(const Id&, const std::int64_t& rows, const std::int64_t& columns) {
  ShellLimits::checkSize(rows, columns);
}

// The arguments until the proxy takes them. The connection wipes the message's secret bytes once
// they have been sent; bytes never handed over are wiped here.
struct HeldArguments {
  const XPCMethod& method;
  std::vector<XPCArgument> values;

  HeldArguments(const XPCMethod& m, std::vector<XPCArgument> v) : method(m), values(std::move(v)) {}
  HeldArguments(const HeldArguments&) = delete;
  HeldArguments& operator=(const HeldArguments&) = delete;
  ~HeldArguments() {
    const auto kinds = method.arguments();
    for (std::size_t i = 0; i < kinds.size() && i < values.size(); ++i) {
      auto* d = std::get_if<ipc::Data>(&values[i]);
      if (kinds[i] == A::secretBytes && d != nullptr) wipeMemory(d->bytes.data(), d->bytes.size());
    }
  }
};

// Every typed call: check, encode, then run the connection's road with the row's selector and
// the reading its reply kind asks for.
template <class Reply, class... Args>
asio::awaitable<Reply> send(DaemonConnection& connection, const TypedCall<Reply, std::type_identity_t<Args>...>& call,
                            const Args&... args) {
  // Checked, then encoded, before anything is registered, logged or sent.
  if (call.check) call.check(args...);
  std::vector<XPCArgument> values;
  values.reserve(sizeof...(Args));
  (values.push_back(Travel<Args>::value(args)), ...);
  const std::string_view selector = call.method->selector;
  if constexpr (std::is_same_v<Reply, UniqueFd>) {
    return connection.sendForTerminal(call.function, selector, std::move(values), "The daemon sent no shell.");
  } else {
    auto held = std::make_shared<HeldArguments>(*call.method, std::move(values));
    return connection.call<Reply>(
        call.function, [held, selector](DaemonProxy& proxy, const std::shared_ptr<PendingCall<Reply>>& pc) {
          proxy.invoke(selector, std::move(held->values), [pc](std::vector<ipc::Value>&& reply) {
            pc->finish(takeReplyData(reply, 0), takeReplyData(reply, 1));
          });
        });
  }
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

}  // namespace

DaemonCalls::DaemonCalls(std::shared_ptr<DaemonConnection> connection) : connection_(std::move(connection)) {}

// ---------------------------------------------------------------------------------------------
// Runs and their shell terminals

asio::awaitable<UniqueFd> DaemonCalls::openShell(std::string runId, std::int64_t rows, std::int64_t columns) {
  return send<UniqueFd>(*connection_, {"openShell(_:rows:columns:)", M::openShell, &shellSize<std::string>}, runId,
                        rows, columns);
}

asio::awaitable<RunSummary> DaemonCalls::stopRun(std::string runId) {
  return send<RunSummary>(*connection_, {"stopRun(_:)", M::stopRun}, runId);
}

asio::awaitable<RunSummary> DaemonCalls::pauseRun(std::string runId) {
  return send<RunSummary>(*connection_, {"pauseRun(_:)", M::pauseRun}, runId);
}

asio::awaitable<RunSummary> DaemonCalls::setRunLabel(const SetRunLabelRequest& request) {
  return send<RunSummary>(*connection_, {"setRunLabel(_:)", M::setRunLabel}, request);
}

asio::awaitable<std::vector<RunSummary>> DaemonCalls::listRuns() { return listRuns(RunListRequest{}); }

asio::awaitable<std::vector<RunSummary>> DaemonCalls::listRuns(const RunListRequest& request) {
  return send<std::vector<RunSummary>>(*connection_, {"listRuns(_:)", M::listRuns}, request);
}

asio::awaitable<RunSummary> DaemonCalls::getRun(std::string runId) {
  return send<RunSummary>(*connection_, {"getRun(_:)", M::getRun}, runId);
}

// ---------------------------------------------------------------------------------------------
// Images and image builds

asio::awaitable<std::vector<ImageSummary>> DaemonCalls::listImages() { return imagesOf(imageList()); }

asio::awaitable<ImageListReply> DaemonCalls::imageList() {
  return send<ImageListReply>(*connection_, {"imageList()", M::listImages});
}

asio::awaitable<ImageStatusReply> DaemonCalls::imageStatus(const ImageRequest& request) {
  return send<ImageStatusReply>(*connection_, {"imageStatus(_:)", M::imageStatus}, request);
}

asio::awaitable<BuildStartReply> DaemonCalls::buildImage(const ImageRequest& request) {
  return send<BuildStartReply>(*connection_, {"buildImage(_:)", M::buildImage}, request);
}

asio::awaitable<BuildStartReply> DaemonCalls::buildBase(const BuildBaseRequest& request) {
  return send<BuildStartReply>(*connection_, {"buildBase(_:)", M::buildBase}, request);
}

asio::awaitable<BuildSummary> DaemonCalls::cancelBuild(std::string buildId) {
  return send<BuildSummary>(*connection_, {"cancelBuild(_:)", M::cancelBuild}, buildId);
}

asio::awaitable<std::vector<BuildSummary>> DaemonCalls::listBuilds() { return listBuilds(BuildListRequest{}); }

asio::awaitable<std::vector<BuildSummary>> DaemonCalls::listBuilds(const BuildListRequest& request) {
  return send<std::vector<BuildSummary>>(*connection_, {"listBuilds(_:)", M::listBuilds}, request);
}

asio::awaitable<BuildLogChunk> DaemonCalls::readBuildLog(std::string buildId, std::int64_t offset) {
  return send<BuildLogChunk>(*connection_, {"readBuildLog(_:offset:)", M::readBuildLog}, buildId, offset);
}

// ---------------------------------------------------------------------------------------------
// Custom images and image sessions

asio::awaitable<std::vector<CustomImageSummary>> DaemonCalls::listCustomImages(const ListCustomImagesRequest& request) {
  return send<std::vector<CustomImageSummary>>(
      *connection_, {"listCustomImages(_:)", M::listCustomImages, &validated<ListCustomImagesRequest>}, request);
}

asio::awaitable<ImageSessionStarted> DaemonCalls::startImageSession(const StartImageSessionRequest& request) {
  return send<ImageSessionStarted>(
      *connection_, {"startImageSession(_:)", M::startImageSession, &validated<StartImageSessionRequest>}, request);
}

asio::awaitable<ImageSessionStatusReply> DaemonCalls::imageSessionStatus(const BuildID& sessionId) {
  return send<ImageSessionStatusReply>(*connection_, {"imageSessionStatus(_:)", M::imageSessionStatus}, sessionId);
}

asio::awaitable<UniqueFd> DaemonCalls::openImageSessionShell(const BuildID& sessionId, std::int64_t rows,
                                                             std::int64_t columns) {
  return send<UniqueFd>(*connection_,
                        {"openImageSessionShell(_:rows:columns:)", M::openImageSessionShell, &shellSize<BuildID>},
                        sessionId, rows, columns);
}

asio::awaitable<CreateCustomImageReply> DaemonCalls::createCustomImage(const CreateCustomImageRequest& request) {
  return send<CreateCustomImageReply>(*connection_, {"createCustomImage(_:)", M::createCustomImage}, request);
}

asio::awaitable<void> DaemonCalls::cancelImageSession(const BuildID& sessionId) {
  return dropReply(send<CustomImageDone>(*connection_, {"cancelImageSession(_:)", M::cancelImageSession}, sessionId));
}

asio::awaitable<void> DaemonCalls::renameCustomImageTag(const RenameCustomImageTagRequest& request) {
  return dropReply(
      send<CustomImageDone>(*connection_, {"renameCustomImageTag(_:)", M::renameCustomImageTag}, request));
}

asio::awaitable<void> DaemonCalls::deleteCustomImage(const CustomImageID& imageId) {
  return dropReply(send<CustomImageDone>(*connection_, {"deleteCustomImage(_:)", M::deleteCustomImage}, imageId));
}

asio::awaitable<void> DaemonCalls::setCustomImageChoice(const SetCustomImageChoiceRequest& request) {
  return dropReply(send<CustomImageDone>(
      *connection_, {"setCustomImageChoice(_:)", M::setCustomImageChoice, &validated<SetCustomImageChoiceRequest>},
      request));
}

// ---------------------------------------------------------------------------------------------
// MCP servers and shared agent memory

asio::awaitable<McpServersReply> DaemonCalls::mcpServers(const McpServersRequest& request) {
  return send<McpServersReply>(*connection_, {"mcpServers(_:)", M::mcpServers, &validated<McpServersRequest>},
                               request);
}

asio::awaitable<void> DaemonCalls::setMcpServerWay(const SetMcpServerWayRequest& request) {
  return dropReply(send<McpServerWayDone>(
      *connection_, {"setMcpServerWay(_:)", M::setMcpServerWay, &validated<SetMcpServerWayRequest>}, request));
}

asio::awaitable<MemoryOverviewReply> DaemonCalls::memoryOverview(const MemoryOverviewRequest& request) {
  return send<MemoryOverviewReply>(
      *connection_, {"memoryOverview(_:)", M::memoryOverview, &validated<MemoryOverviewRequest>}, request);
}

asio::awaitable<MemoryFileReply> DaemonCalls::readMemoryFile(const ReadMemoryFileRequest& request) {
  return send<MemoryFileReply>(*connection_,
                               {"readMemoryFile(_:)", M::readMemoryFile, &validated<ReadMemoryFileRequest>}, request);
}

// The links request has no fields and nothing to check.
asio::awaitable<MemoryLinksReply> DaemonCalls::memoryLinks(const MemoryLinksRequest& request) {
  return send<MemoryLinksReply>(*connection_, {"memoryLinks(_:)", M::memoryLinks}, request);
}

asio::awaitable<MemoryLinkDone> DaemonCalls::setMemoryLink(const SetMemoryLinkRequest& request) {
  return send<MemoryLinkDone>(*connection_, {"setMemoryLink(_:)", M::setMemoryLink, &validated<SetMemoryLinkRequest>},
                              request);
}

asio::awaitable<MemoryProposalsReply> DaemonCalls::memoryProposals(const MemoryProposalsRequest& request) {
  return send<MemoryProposalsReply>(
      *connection_, {"memoryProposals(_:)", M::memoryProposals, &validated<MemoryProposalsRequest>}, request);
}

asio::awaitable<MemoryProposalDone> DaemonCalls::decideMemoryProposal(const DecideMemoryProposalRequest& request) {
  return send<MemoryProposalDone>(
      *connection_,
      {"decideMemoryProposal(_:)", M::decideMemoryProposal, &validated<DecideMemoryProposalRequest>}, request);
}

// ---------------------------------------------------------------------------------------------
// Credentials

asio::awaitable<CredentialSummary> DaemonCalls::setCredential(const SetCredentialRequest& request,
                                                              const Secret& secret) {
  return send<CredentialSummary>(*connection_, {"setCredential(_:secret:)", M::setCredential}, request, secret);
}

asio::awaitable<CredentialRemoved> DaemonCalls::removeCredential(std::string slot) {
  return send<CredentialRemoved>(*connection_, {"removeCredential(_:)", M::removeCredential}, slot);
}

asio::awaitable<std::vector<CredentialSummary>> DaemonCalls::listCredentials() {
  return send<std::vector<CredentialSummary>>(*connection_, {"listCredentials()", M::listCredentials});
}

// ---------------------------------------------------------------------------------------------
// Network allow rules, run policy, imports and sign-in

asio::awaitable<AllowRuleReply> DaemonCalls::allowRule(const AllowRuleRequest& request) {
  return send<AllowRuleReply>(*connection_, {"allowRule(_:)", M::allowRule}, request);
}

asio::awaitable<RemoveRuleReply> DaemonCalls::removeRule(const RemoveRuleRequest& request) {
  return send<RemoveRuleReply>(*connection_, {"removeRule(_:)", M::removeRule}, request);
}

asio::awaitable<RunPolicyReply> DaemonCalls::runPolicy(const RunPolicyRequest& request) {
  return send<RunPolicyReply>(*connection_, {"runPolicy(_:)", M::runPolicy}, request);
}

asio::awaitable<SetNetworkModeReply> DaemonCalls::setNetworkMode(const SetNetworkModeRequest& request) {
  return send<SetNetworkModeReply>(*connection_, {"setNetworkMode(_:)", M::setNetworkMode}, request);
}

asio::awaitable<SetAgentPermissionsReply> DaemonCalls::setAgentPermissions(const SetAgentPermissionsRequest& request) {
  return send<SetAgentPermissionsReply>(*connection_, {"setAgentPermissions(_:)", M::setAgentPermissions}, request);
}

asio::awaitable<SetAgentModelReply> DaemonCalls::setAgentModel(const SetAgentModelRequest& request) {
  return send<SetAgentModelReply>(*connection_, {"setAgentModel(_:)", M::setAgentModel}, request);
}

asio::awaitable<ImportFilesReply> DaemonCalls::importFiles(const ImportFilesRequest& request,
                                                           std::span<const int> files) {
  return send<ImportFilesReply>(*connection_, {"importFiles(_:files:)", M::importFiles}, request, files);
}

asio::awaitable<SignInWaysReply> DaemonCalls::signInWays(const SignInWaysRequest& request) {
  return send<SignInWaysReply>(*connection_, {"signInWays(_:)", M::signInWays}, request);
}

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
