// The fallbacks: what a member of the service bundle answers when no live service fills it.
// Each failing operation ignores its arguments and throws its family's fixed invalidState error;
// none makes up a list or a reply.
#pragma once

#include <map>
#include <mutex>

#include "daemon/nimbard/services/family_interfaces.h"
#include "daemon/nimbard/services/service_interfaces.h"

namespace nimbar::daemon {

class UnavailableImageBuilds : public ImageBuilding {
 public:
  static NimbarError error();
  ImageStatusReply status(const ImageRequest&) override { throw error(); }
  BuildStartReply buildImage(const ImageRequest&) override { throw error(); }
  BuildStartReply buildBase(const BuildBaseRequest&) override { throw error(); }
  BuildSummary cancel(const BuildID&) override { throw error(); }
  std::vector<BuildSummary> list(const BuildListRequest&) override { throw error(); }
  BuildLogChunk readLog(const BuildID&, std::int64_t, std::int64_t) override { throw error(); }
};

class UnavailableGoldenImages : public GoldenImageManaging {
 public:
  static NimbarError error();
  std::vector<CustomImageSummary> list(const std::optional<std::string>&, const std::optional<std::string>&) override {
    throw error();
  }
  ImageSessionStarted startSession(const StartImageSessionRequest&) override { throw error(); }
  ImageSessionStatusReply sessionStatus(const BuildID&) override { throw error(); }
  UniqueFd openSessionShell(const BuildID&, std::int64_t, std::int64_t) override { throw error(); }
  CreateCustomImageReply create(const CreateCustomImageRequest&) override { throw error(); }
  void cancelSession(const BuildID&) override { throw error(); }
  void renameTag(const CustomImageID&, const std::optional<CustomImageTag>&) override { throw error(); }
  void remove(const CustomImageID&) override { throw error(); }
  void setChoice(const SetCustomImageChoiceRequest&) override { throw error(); }
};

class UnavailableCredentials : public CredentialManaging {
 public:
  static NimbarError error();
  CredentialSummary set(const CheckedCredential&, const Secret&) override { throw error(); }
  void remove(const SlotName&) override { throw error(); }
  std::vector<CredentialSummary> list() override { throw error(); }
};

class UnavailableChanges : public ChangeManaging {
 public:
  static NimbarError error();
  std::vector<ChangeSetSummary> changeSets(const RunID&) override { throw error(); }
  ChangeSetPage changeSet(const ChangeSetRequest&) override { throw error(); }
  ApplyResult apply(const ApplyChangesRequest&) override { throw error(); }
  ChangeSetSummary discard(const ChangeSetRef&) override { throw error(); }
  ApplyResult undo(const ApplyRef&) override { throw error(); }
  FileDiffReply fileDiff(const FileDiffRequest&) override { throw error(); }
  ApplyResult resumeApply(const ResumeApplyRequest&) override { throw error(); }
  FileHistoryReply fileHistory(const FileHistoryRequest&) override { throw error(); }
  FileDiffReply fileVersionDiff(const FileVersionDiffRequest&) override { throw error(); }
  DeleteRunReply deleteRun(const DeleteRunRequest&) override { throw error(); }
  RunDiskUseReply runDiskUse(const RunID&) override { throw error(); }
};

class UnavailableMcp : public McpServing {
 public:
  static NimbarError error();
  McpServersReply servers(const McpServersRequest&) override { throw error(); }
  void setWay(const SetMcpServerWayRequest&) override { throw error(); }
};

class UnavailableMemory : public MemoryServing {
 public:
  static NimbarError error();
  MemoryOverviewReply overview(const MemoryOverviewRequest&) override { throw error(); }
  MemoryFileReply readFile(const ReadMemoryFileRequest&) override { throw error(); }
  MemoryLinksReply links(const MemoryLinksRequest&) override { throw error(); }
  MemoryLinkDone setLink(const SetMemoryLinkRequest&) override { throw error(); }
  MemoryProposalsReply proposals(const MemoryProposalsRequest&) override { throw error(); }
  MemoryProposalDone decide(const DecideMemoryProposalRequest&) override { throw error(); }
};

// The agents' sign-in slots until the agent definitions are in the bundle.
struct UnavailableAgentCredentials {
  static NimbarError error();
};

// Host sign-in links of a daemon built without a reader of the host's sign-in items: every read
// is refused, and a refused read is the slot's note like any other.
class RefusingHostKeychainLinks : public HostKeychainLinking {
 public:
  static NimbarError error();
  void read(const AgentDefinition::HostKeychainItem&, const std::string&, const std::string& slot) override;
  std::optional<std::string> note(const std::string& slot) override;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> notes_;
};

// The settings files until the configuration store is in the bundle. Never an empty or default
// configuration: every operation refuses.
class UnavailableConfigFiles : public ConfigFileServing {
 public:
  static NimbarError error();
  ConfigFileText read(const std::string&) override { throw error(); }
  std::vector<Diagnostic> validate(const std::string&, const std::string&) override { throw error(); }
  ConfigSaveResult save(const std::string&, const std::string&, const std::string&) override { throw error(); }
};

class UnavailableAdvice : public AdviceReporting {
 public:
  static NimbarError error();
  ReportAdviceStepReply report(const ReportAdviceStepRequest&) override;
  AdviceRecordsReply records(const AdviceRecordsRequest&) override;
  void forget(const RunID&) override {}
};

class UnavailableAllow : public AllowRuleAdding {
 public:
  static NimbarError error();
  static NimbarError settingsError();
  AllowRuleReply add(const GatewayRule&, const ConfigRule&, const Run&) override { throw error(); }
  RemoveRuleReply remove(const std::string&, const Run&) override { throw error(); }
  RunPolicyReply policy(const Run&) override { throw error(); }
  SetNetworkModeReply setNetworkMode(NetworkMode, const Run&) override { throw error(); }
  SetAgentPermissionsReply setAgentPermissions(AgentPermissionMode, const Run&) override { throw error(); }
  SetAgentModelReply setAgentModel(const std::optional<std::string>&, const std::optional<std::string>&,
                                   const Run&) override {
    throw error();
  }
};

class UnavailableEvents : public EventReading {
 public:
  static NimbarError error();
  EventsPage events(const EventsRequest&, const RunID&) override;
  NetworkCoverage networkCoverage(const RunID&) override;
  EventBlobReply eventBlob(const EventBlobRequest&, const RunID&) override;
};

}  // namespace nimbar::daemon
