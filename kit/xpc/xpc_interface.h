// The daemon's interface by shape: each of the 73 methods of NimbarDaemonProtocol with its
// argument kinds and reply kind, and the one-method callback interface NimbarRunProgressSink.
// Both ends install XPCInterface::daemon(): the app's connection checks what it sends against it,
// the daemon's listener checks what it receives.
//
// kDaemonMethods is the one place a selector is written. Everything else names a method by its
// DaemonMethod and takes the selector and shape from the row, so the typed calls of the app
// (daemon_calls.cpp) are checked against these rows when they compile.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/io/unique_fd.h"
#include "kit/ipc/message.h"

namespace nimbar {

enum class XPCArgumentKind : std::uint8_t {
  requestJSON,     // data: the JSON of the method's request record
  text,            // a plain string, never JSON
  wholeNumber,     // a signed 64-bit integer
  secretBytes,     // the raw bytes of a credential's secret
  fileHandles,     // an array of open file handles
  progressObject,  // an object of the caller conforming to NimbarRunProgressSink
  jsonData,        // data holding a JSON object that is not a request record (overrides)
};

enum class XPCReplyKind : std::uint8_t {
  payloadError,          // payload data, error data
  terminalError,         // a file handle, error data
  payloadTerminalError,  // payload data, a file handle, error data
};

// The methods by name: the selector up to its first ":" and before "With", which is also the
// name their calls are logged under. In the order of kDaemonMethods.
enum class DaemonMethod : std::uint8_t {
  // request JSON → payload, error
  setRunLabel, listRuns, imageStatus, buildImage, buildBase, listBuilds, allowRule, runPolicy, setNetworkMode,
  setAgentPermissions, setAgentModel, runSettings, setProjectSetting, removeRule, changeSet, apply, discard, undo,
  fileDiff, fileHistory, fileVersionDiff, deleteRun, resumeApply, events, eventBlob, allEvents, networkHosts,
  reportAdviceStep, adviceRecords, typeContextCommand, signInWays, contextFiles, readContextFile, rankAdvice,
  undoAdvice, listCustomImages, startImageSession, createCustomImage, renameCustomImageTag, setCustomImageChoice,
  mcpServers, setMcpServerWay, memoryOverview, readMemoryFile, memoryLinks, setMemoryLink, memoryProposals,
  decideMemoryProposal,
  // one text → payload, error
  stopRun, pauseRun, getRun, changeSets, runDiskUse, networkCoverage, cancelBuild, removeCredential,
  imageSessionStatus, cancelImageSession, deleteCustomImage, readConfigFile,
  // others → payload, error
  listImages, listCredentials, hello, effectiveConfig, validateConfig, saveConfigFile, readBuildLog, setCredential,
  importFiles,
  // replies with a terminal
  startRun, attachRun, openShell, openImageSessionShell,
};

struct XPCMethod {
  DaemonMethod id{};
  std::string_view selector;                // "listRunsWithFilter:reply:"
  std::array<XPCArgumentKind, 3> argumentStore{};
  std::size_t argumentCount = 0;
  XPCReplyKind reply = XPCReplyKind::payloadError;

  constexpr std::span<const XPCArgumentKind> arguments() const { return {argumentStore.data(), argumentCount}; }
  // The name the call logs use: the selector up to its first ":" and before "With" ("listRuns").
  constexpr std::string_view logName() const {
    std::string_view name = selector.substr(0, selector.find(':'));
    if (const auto with = name.find("With"); with != std::string_view::npos) name = name.substr(0, with);
    return name;
  }
  constexpr std::size_t replyCount() const { return reply == XPCReplyKind::payloadTerminalError ? 3 : 2; }
};

namespace xpc_detail {
constexpr XPCMethod m(DaemonMethod id, std::string_view selector, std::initializer_list<XPCArgumentKind> args,
                      XPCReplyKind reply = XPCReplyKind::payloadError) {
  XPCMethod x{id, selector, {}, args.size(), reply};
  std::size_t i = 0;
  for (XPCArgumentKind a : args) x.argumentStore[i++] = a;
  return x;
}
}  // namespace xpc_detail

// The 73 methods, one row each, in the order of DaemonMethod.
inline constexpr std::array kDaemonMethods = [] {
  using A = XPCArgumentKind;
  using R = XPCReplyKind;
  using M = DaemonMethod;
  using xpc_detail::m;
  return std::array{
      // request JSON → payload, error (48)
      m(M::setRunLabel, "setRunLabel:reply:", {A::requestJSON}),
      m(M::listRuns, "listRunsWithFilter:reply:", {A::requestJSON}),
      m(M::imageStatus, "imageStatusWithRequest:reply:", {A::requestJSON}),
      m(M::buildImage, "buildImageWithRequest:reply:", {A::requestJSON}),
      m(M::buildBase, "buildBaseWithRequest:reply:", {A::requestJSON}),
      m(M::listBuilds, "listBuildsWithFilter:reply:", {A::requestJSON}),
      m(M::allowRule, "allowRuleWithRequest:reply:", {A::requestJSON}),
      m(M::runPolicy, "runPolicyWithRequest:reply:", {A::requestJSON}),
      m(M::setNetworkMode, "setNetworkModeWithRequest:reply:", {A::requestJSON}),
      m(M::setAgentPermissions, "setAgentPermissionsWithRequest:reply:", {A::requestJSON}),
      m(M::setAgentModel, "setAgentModelWithRequest:reply:", {A::requestJSON}),
      m(M::runSettings, "runSettingsWithRequest:reply:", {A::requestJSON}),
      m(M::setProjectSetting, "setProjectSettingWithRequest:reply:", {A::requestJSON}),
      m(M::removeRule, "removeRuleWithRequest:reply:", {A::requestJSON}),
      m(M::changeSet, "changeSetWithRequest:reply:", {A::requestJSON}),
      m(M::apply, "applyWithRequest:reply:", {A::requestJSON}),
      m(M::discard, "discardWithRequest:reply:", {A::requestJSON}),
      m(M::undo, "undoWithRequest:reply:", {A::requestJSON}),
      m(M::fileDiff, "fileDiffWithRequest:reply:", {A::requestJSON}),
      m(M::fileHistory, "fileHistoryWithRequest:reply:", {A::requestJSON}),
      m(M::fileVersionDiff, "fileVersionDiffWithRequest:reply:", {A::requestJSON}),
      m(M::deleteRun, "deleteRunWithRequest:reply:", {A::requestJSON}),
      m(M::resumeApply, "resumeApplyWithRequest:reply:", {A::requestJSON}),
      m(M::events, "eventsWithRequest:reply:", {A::requestJSON}),
      m(M::eventBlob, "eventBlobWithRequest:reply:", {A::requestJSON}),
      m(M::allEvents, "allEventsWithRequest:reply:", {A::requestJSON}),
      m(M::networkHosts, "networkHostsWithRequest:reply:", {A::requestJSON}),
      m(M::reportAdviceStep, "reportAdviceStepWithRequest:reply:", {A::requestJSON}),
      m(M::adviceRecords, "adviceRecordsWithRequest:reply:", {A::requestJSON}),
      m(M::typeContextCommand, "typeContextCommandWithRequest:reply:", {A::requestJSON}),
      m(M::signInWays, "signInWaysWithRequest:reply:", {A::requestJSON}),
      m(M::contextFiles, "contextFilesWithRequest:reply:", {A::requestJSON}),
      m(M::readContextFile, "readContextFileWithRequest:reply:", {A::requestJSON}),
      m(M::rankAdvice, "rankAdviceWithRequest:reply:", {A::requestJSON}),
      m(M::undoAdvice, "undoAdviceWithRequest:reply:", {A::requestJSON}),
      m(M::listCustomImages, "listCustomImagesWithRequest:reply:", {A::requestJSON}),
      m(M::startImageSession, "startImageSessionWithRequest:reply:", {A::requestJSON}),
      m(M::createCustomImage, "createCustomImageWithRequest:reply:", {A::requestJSON}),
      m(M::renameCustomImageTag, "renameCustomImageTagWithRequest:reply:", {A::requestJSON}),
      m(M::setCustomImageChoice, "setCustomImageChoiceWithRequest:reply:", {A::requestJSON}),
      m(M::mcpServers, "mcpServersWithRequest:reply:", {A::requestJSON}),
      m(M::setMcpServerWay, "setMcpServerWayWithRequest:reply:", {A::requestJSON}),
      m(M::memoryOverview, "memoryOverviewWithRequest:reply:", {A::requestJSON}),
      m(M::readMemoryFile, "readMemoryFileWithRequest:reply:", {A::requestJSON}),
      m(M::memoryLinks, "memoryLinksWithRequest:reply:", {A::requestJSON}),
      m(M::setMemoryLink, "setMemoryLinkWithRequest:reply:", {A::requestJSON}),
      m(M::memoryProposals, "memoryProposalsWithRequest:reply:", {A::requestJSON}),
      m(M::decideMemoryProposal, "decideMemoryProposalWithRequest:reply:", {A::requestJSON}),
      // one text → payload, error
      m(M::stopRun, "stopRunWithRunId:reply:", {A::text}),
      m(M::pauseRun, "pauseRunWithRunId:reply:", {A::text}),
      m(M::getRun, "getRunWithRunId:reply:", {A::text}),
      m(M::changeSets, "changeSetsWithRunId:reply:", {A::text}),
      m(M::runDiskUse, "runDiskUseWithRunId:reply:", {A::text}),
      m(M::networkCoverage, "networkCoverageWithRunId:reply:", {A::text}),
      m(M::cancelBuild, "cancelBuildWithBuildId:reply:", {A::text}),
      m(M::removeCredential, "removeCredentialWithSlot:reply:", {A::text}),
      m(M::imageSessionStatus, "imageSessionStatusWithSessionId:reply:", {A::text}),
      m(M::cancelImageSession, "cancelImageSessionWithSessionId:reply:", {A::text}),
      m(M::deleteCustomImage, "deleteCustomImageWithImageId:reply:", {A::text}),
      m(M::readConfigFile, "readConfigFileWithPath:reply:", {A::text}),
      // others → payload, error
      m(M::listImages, "listImagesWithReply:", {}),
      m(M::listCredentials, "listCredentialsWithReply:", {}),
      m(M::hello, "helloWithClientVersion:reply:", {A::wholeNumber}),
      m(M::effectiveConfig, "effectiveConfigWithProjectId:agentId:overrides:reply:", {A::text, A::text, A::jsonData}),
      m(M::validateConfig, "validateConfigWithPath:text:reply:", {A::text, A::text}),
      m(M::saveConfigFile, "saveConfigFileWithPath:text:baseHash:reply:", {A::text, A::text, A::text}),
      m(M::readBuildLog, "readBuildLogWithBuildId:offset:reply:", {A::text, A::wholeNumber}),
      m(M::setCredential, "setCredentialWithRequest:secret:reply:", {A::requestJSON, A::secretBytes}),
      m(M::importFiles, "importFilesWithRequest:files:reply:", {A::requestJSON, A::fileHandles}),
      // replies with a terminal
      m(M::startRun, "startRunWithRequest:progress:reply:", {A::requestJSON, A::progressObject},
        R::payloadTerminalError),
      m(M::attachRun, "attachRunWithRunId:reply:", {A::text}, R::terminalError),
      m(M::openShell, "openShellWithRunId:rows:columns:reply:", {A::text, A::wholeNumber, A::wholeNumber},
        R::terminalError),
      m(M::openImageSessionShell, "openImageSessionShellWithSessionId:rows:columns:reply:",
        {A::text, A::wholeNumber, A::wholeNumber}, R::terminalError),
  };
}();

namespace xpc_detail {
// What a slip in the table would break, checked where it is written: each row sits at its own
// DaemonMethod, selectors are distinct, and a selector has one ":" per argument plus the reply's.
consteval bool tableHolds() {
  for (std::size_t i = 0; i < kDaemonMethods.size(); ++i) {
    const XPCMethod& x = kDaemonMethods[i];
    if (static_cast<std::size_t>(x.id) != i) return false;
    std::size_t colons = 0;
    for (char c : x.selector) colons += c == ':' ? 1 : 0;
    if (colons != x.argumentCount + 1) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (kDaemonMethods[j].selector == x.selector) return false;
    }
  }
  return true;
}
}  // namespace xpc_detail
static_assert(kDaemonMethods.size() == 73);
static_assert(static_cast<std::size_t>(DaemonMethod::openImageSessionShell) + 1 == kDaemonMethods.size());
static_assert(xpc_detail::tableHolds());

constexpr const XPCMethod& daemonMethod(DaemonMethod id) { return kDaemonMethods[static_cast<std::size_t>(id)]; }

// The one method of NimbarRunProgressSink: its data argument holds the JSON of a RunProgress.
inline constexpr std::string_view kRunProgressSelector = "runProgress:";

// The 73 methods, in the order of DaemonMethod.
constexpr std::span<const XPCMethod> daemonMethods() { return kDaemonMethods; }

// A reply value that fits its method's shape (see replyFits), moved out: the data or the handle at
// `i`, or nothing when the daemon left that value absent.
std::optional<std::string> takeReplyData(std::vector<ipc::Value>& values, std::size_t i);
std::optional<UniqueFd> takeReplyFile(std::vector<ipc::Value>& values, std::size_t i);

class XPCInterface {
 public:
  // A new description on every call; nothing is cached.
  static std::shared_ptr<const XPCInterface> daemon();

  const XPCMethod* method(std::string_view selector) const;
  // Whether `values` are exactly what `method` takes (kinds and count).
  static bool argumentsFit(const XPCMethod& method, std::span<const ipc::Value> values);
  // Whether `values` can be the reply of `method`: each value of its kind or absent.
  static bool replyFits(const XPCMethod& method, std::span<const ipc::Value> values);
  // The method whose progress object crosses as a proxy, and where; the method and argument
  // index that admit an array of file handles.
  std::string_view progressMethod() const { return daemonMethod(DaemonMethod::startRun).selector; }
  std::size_t progressArgument() const { return 1; }
  std::string_view fileArrayMethod() const { return daemonMethod(DaemonMethod::importFiles).selector; }
  std::size_t fileArrayArgument() const { return 1; }
};

}  // namespace nimbar
