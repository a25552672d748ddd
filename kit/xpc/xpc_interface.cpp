#include "kit/xpc/xpc_interface.h"

#include <unordered_map>

namespace nimbar {

namespace {

using A = XPCArgumentKind;
using R = XPCReplyKind;
using ipc::ValueKind;

constexpr XPCMethod m(std::string_view selector, std::initializer_list<A> args, R reply = R::payloadError) {
  XPCMethod x{selector, {}, args.size(), reply};
  std::size_t i = 0;
  for (A a : args) x.argumentStore[i++] = a;
  return x;
}

constexpr std::array kMethods = {
    // request JSON → payload, error (48)
    m("setRunLabel:reply:", {A::requestJSON}),
    m("listRunsWithFilter:reply:", {A::requestJSON}),
    m("imageStatusWithRequest:reply:", {A::requestJSON}),
    m("buildImageWithRequest:reply:", {A::requestJSON}),
    m("buildBaseWithRequest:reply:", {A::requestJSON}),
    m("listBuildsWithFilter:reply:", {A::requestJSON}),
    m("allowRuleWithRequest:reply:", {A::requestJSON}),
    m("runPolicyWithRequest:reply:", {A::requestJSON}),
    m("setNetworkModeWithRequest:reply:", {A::requestJSON}),
    m("setAgentPermissionsWithRequest:reply:", {A::requestJSON}),
    m("setAgentModelWithRequest:reply:", {A::requestJSON}),
    m("runSettingsWithRequest:reply:", {A::requestJSON}),
    m("setProjectSettingWithRequest:reply:", {A::requestJSON}),
    m("removeRuleWithRequest:reply:", {A::requestJSON}),
    m("changeSetWithRequest:reply:", {A::requestJSON}),
    m("applyWithRequest:reply:", {A::requestJSON}),
    m("discardWithRequest:reply:", {A::requestJSON}),
    m("undoWithRequest:reply:", {A::requestJSON}),
    m("fileDiffWithRequest:reply:", {A::requestJSON}),
    m("fileHistoryWithRequest:reply:", {A::requestJSON}),
    m("fileVersionDiffWithRequest:reply:", {A::requestJSON}),
    m("deleteRunWithRequest:reply:", {A::requestJSON}),
    m("resumeApplyWithRequest:reply:", {A::requestJSON}),
    m("eventsWithRequest:reply:", {A::requestJSON}),
    m("eventBlobWithRequest:reply:", {A::requestJSON}),
    m("allEventsWithRequest:reply:", {A::requestJSON}),
    m("networkHostsWithRequest:reply:", {A::requestJSON}),
    m("reportAdviceStepWithRequest:reply:", {A::requestJSON}),
    m("adviceRecordsWithRequest:reply:", {A::requestJSON}),
    m("typeContextCommandWithRequest:reply:", {A::requestJSON}),
    m("signInWaysWithRequest:reply:", {A::requestJSON}),
    m("contextFilesWithRequest:reply:", {A::requestJSON}),
    m("readContextFileWithRequest:reply:", {A::requestJSON}),
    m("rankAdviceWithRequest:reply:", {A::requestJSON}),
    m("undoAdviceWithRequest:reply:", {A::requestJSON}),
    m("listCustomImagesWithRequest:reply:", {A::requestJSON}),
    m("startImageSessionWithRequest:reply:", {A::requestJSON}),
    m("createCustomImageWithRequest:reply:", {A::requestJSON}),
    m("renameCustomImageTagWithRequest:reply:", {A::requestJSON}),
    m("setCustomImageChoiceWithRequest:reply:", {A::requestJSON}),
    m("mcpServersWithRequest:reply:", {A::requestJSON}),
    m("setMcpServerWayWithRequest:reply:", {A::requestJSON}),
    m("memoryOverviewWithRequest:reply:", {A::requestJSON}),
    m("readMemoryFileWithRequest:reply:", {A::requestJSON}),
    m("memoryLinksWithRequest:reply:", {A::requestJSON}),
    m("setMemoryLinkWithRequest:reply:", {A::requestJSON}),
    m("memoryProposalsWithRequest:reply:", {A::requestJSON}),
    m("decideMemoryProposalWithRequest:reply:", {A::requestJSON}),
    // one text → payload, error
    m("stopRunWithRunId:reply:", {A::text}),
    m("pauseRunWithRunId:reply:", {A::text}),
    m("getRunWithRunId:reply:", {A::text}),
    m("changeSetsWithRunId:reply:", {A::text}),
    m("runDiskUseWithRunId:reply:", {A::text}),
    m("networkCoverageWithRunId:reply:", {A::text}),
    m("cancelBuildWithBuildId:reply:", {A::text}),
    m("removeCredentialWithSlot:reply:", {A::text}),
    m("imageSessionStatusWithSessionId:reply:", {A::text}),
    m("cancelImageSessionWithSessionId:reply:", {A::text}),
    m("deleteCustomImageWithImageId:reply:", {A::text}),
    m("readConfigFileWithPath:reply:", {A::text}),
    // others → payload, error
    m("listImagesWithReply:", {}),
    m("listCredentialsWithReply:", {}),
    m("helloWithClientVersion:reply:", {A::wholeNumber}),
    m("effectiveConfigWithProjectId:agentId:overrides:reply:", {A::text, A::text, A::jsonData}),
    m("validateConfigWithPath:text:reply:", {A::text, A::text}),
    m("saveConfigFileWithPath:text:baseHash:reply:", {A::text, A::text, A::text}),
    m("readBuildLogWithBuildId:offset:reply:", {A::text, A::wholeNumber}),
    m("setCredentialWithRequest:secret:reply:", {A::requestJSON, A::secretBytes}),
    m("importFilesWithRequest:files:reply:", {A::requestJSON, A::fileHandles}),
    // replies with a terminal
    m("startRunWithRequest:progress:reply:", {A::requestJSON, A::progressObject}, R::payloadTerminalError),
    m("attachRunWithRunId:reply:", {A::text}, R::terminalError),
    m("openShellWithRunId:rows:columns:reply:", {A::text, A::wholeNumber, A::wholeNumber}, R::terminalError),
    m("openImageSessionShellWithSessionId:rows:columns:reply:", {A::text, A::wholeNumber, A::wholeNumber},
      R::terminalError),
};
static_assert(kMethods.size() == 73);

ValueKind valueKindFor(A a) {
  switch (a) {
    case A::requestJSON:
    case A::secretBytes:
    case A::jsonData: return ValueKind::data;
    case A::text: return ValueKind::text;
    case A::wholeNumber: return ValueKind::integer;
    case A::fileHandles: return ValueKind::fileHandles;
    case A::progressObject: return ValueKind::sink;
  }
  return ValueKind::absent;
}

}  // namespace

std::string_view XPCMethod::logName() const {
  std::string_view name = selector.substr(0, selector.find(':'));
  if (const auto with = name.find("With"); with != std::string_view::npos) name = name.substr(0, with);
  return name;
}

std::span<const XPCMethod> daemonMethods() { return kMethods; }

std::shared_ptr<const XPCInterface> XPCInterface::daemon() { return std::make_shared<const XPCInterface>(); }

const XPCMethod* XPCInterface::method(std::string_view selector) const {
  // Every message on both ends looks its method up; the index is made once.
  static const std::unordered_map<std::string_view, const XPCMethod*> index = [] {
    std::unordered_map<std::string_view, const XPCMethod*> m;
    for (const auto& x : kMethods) m.emplace(x.selector, &x);
    return m;
  }();
  const auto it = index.find(selector);
  return it == index.end() ? nullptr : it->second;
}

bool XPCInterface::argumentsFit(const XPCMethod& method, std::span<const ipc::Value> values) {
  const auto kinds = method.arguments();
  if (values.size() != kinds.size()) return false;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (ipc::kindOf(values[i]) != valueKindFor(kinds[i])) return false;
  }
  return true;
}

bool XPCInterface::replyFits(const XPCMethod& method, std::span<const ipc::Value> values) {
  if (values.size() != method.replyCount()) return false;
  auto fits = [&](std::size_t i, ValueKind k) {
    const ValueKind got = ipc::kindOf(values[i]);
    return got == ValueKind::absent || got == k;
  };
  switch (method.reply) {
    case R::payloadError: return fits(0, ValueKind::data) && fits(1, ValueKind::data);
    case R::terminalError: return fits(0, ValueKind::fileHandle) && fits(1, ValueKind::data);
    case R::payloadTerminalError:
      return fits(0, ValueKind::data) && fits(1, ValueKind::fileHandle) && fits(2, ValueKind::data);
  }
  return false;
}

}  // namespace nimbar
