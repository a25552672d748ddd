// The interfaces of the service families behind the daemon's image, golden image, credential,
// MCP, memory, change and settings-file calls. Each family has one live implementation that its
// owner installs in the bundle, and a fallback (fallbacks.h) that answers every operation with
// its fixed error. Operations may block their call's task; the only error any of them throws is
// a NimbarError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/nimbard/agents/agent_definition.h"
#include "daemon/nimbard/credentials/credential_rules.h"
#include "kit/access/credential.h"
#include "kit/access/mcp_server.h"
#include "kit/access/secret.h"
#include "kit/changes/apply_messages.h"
#include "kit/changes/change_set_listing.h"
#include "kit/changes/file_diff.h"
#include "kit/changes/file_history.h"
#include "kit/changes/undo_resume.h"
#include "kit/config/config_store_records.h"
#include "kit/foundation/diagnostic.h"
#include "kit/foundation/identifiers.h"
#include "kit/image/build_messages.h"
#include "kit/image/custom_image_messages.h"
#include "kit/image/image_status.h"
#include "kit/io/unique_fd.h"
#include "kit/memory/memory_link.h"
#include "kit/memory/memory_overview.h"
#include "kit/memory/memory_proposal.h"
#include "kit/run/run_summary.h"
#include "kit/run/start_run_reply.h"

namespace nimbar::daemon {

class ImageBuilding {
 public:
  virtual ~ImageBuilding() = default;
  virtual ImageStatusReply status(const ImageRequest& request) = 0;
  virtual BuildStartReply buildImage(const ImageRequest& request) = 0;
  virtual BuildStartReply buildBase(const BuildBaseRequest& request) = 0;
  virtual BuildSummary cancel(const BuildID& build) = 0;
  virtual std::vector<BuildSummary> list(const BuildListRequest& request) = 0;
  virtual BuildLogChunk readLog(const BuildID& build, std::int64_t offset, std::int64_t maxBytes) = 0;
};

// The global image settings the image list reads.
struct ImageSettings {
  static constexpr std::int64_t defaultMaxAgeDays = 14;
  bool autoRebuild = false;
  std::int64_t maxAgeDays = defaultMaxAgeDays;
  std::int64_t keepVersions = 3;
};

class GoldenImageManaging {
 public:
  virtual ~GoldenImageManaging() = default;
  virtual std::vector<CustomImageSummary> list(const std::optional<std::string>& projectRoot,
                                               const std::optional<std::string>& agentId) = 0;
  virtual ImageSessionStarted startSession(const StartImageSessionRequest& request) = 0;
  virtual ImageSessionStatusReply sessionStatus(const BuildID& session) = 0;
  virtual UniqueFd openSessionShell(const BuildID& session, std::int64_t rows, std::int64_t columns) = 0;
  virtual CreateCustomImageReply create(const CreateCustomImageRequest& request) = 0;
  virtual void cancelSession(const BuildID& session) = 0;
  virtual void renameTag(const CustomImageID& image, const std::optional<CustomImageTag>& to) = 0;
  virtual void remove(const CustomImageID& image) = 0;  // "delete" of the golden image service
  virtual void setChoice(const SetCustomImageChoiceRequest& request) = 0;
};

// A credential that passed the API's checks; the credential service takes nothing else.
struct CheckedCredential {
  SlotName slot;
  std::string label;
  CredentialKind kind;
  std::vector<std::string> hosts;
  std::string placeholderPrefix;
  bool operator==(const CheckedCredential&) const = default;
};

class CredentialManaging {
 public:
  virtual ~CredentialManaging() = default;
  virtual CredentialSummary set(const CheckedCredential& credential, const Secret& secret) = 0;
  virtual void remove(const SlotName& slot) = 0;
  virtual std::vector<CredentialSummary> list() = 0;
};

// The links of credential slots to the host's own sign-in of an agent program: one read of the
// program's sign-in item, and the note of each slot's last failed read.
class HostKeychainLinking {
 public:
  virtual ~HostKeychainLinking() = default;
  // Reads the linked token once and drops it; keeps a failure's message as the slot's note and
  // throws it, removes the note on success. Never shows a prompt; the read has a time limit.
  virtual void read(const AgentDefinition::HostKeychainItem& item, const std::string& tokenPrefix,
                    const std::string& slot) = 0;
  virtual std::optional<std::string> note(const std::string& slot) = 0;
};

class McpServing {
 public:
  virtual ~McpServing() = default;
  virtual McpServersReply servers(const McpServersRequest& request) = 0;
  virtual void setWay(const SetMcpServerWayRequest& request) = 0;
};

class MemoryServing {
 public:
  virtual ~MemoryServing() = default;
  virtual MemoryOverviewReply overview(const MemoryOverviewRequest& request) = 0;
  virtual MemoryFileReply readFile(const ReadMemoryFileRequest& request) = 0;
  virtual MemoryLinksReply links(const MemoryLinksRequest& request) = 0;
  virtual MemoryLinkDone setLink(const SetMemoryLinkRequest& request) = 0;
  virtual MemoryProposalsReply proposals(const MemoryProposalsRequest& request) = 0;
  virtual MemoryProposalDone decide(const DecideMemoryProposalRequest& request) = 0;
};

class ChangeManaging {
 public:
  virtual ~ChangeManaging() = default;
  virtual std::vector<ChangeSetSummary> changeSets(const RunID& run) = 0;
  virtual ChangeSetPage changeSet(const ChangeSetRequest& request) = 0;
  virtual ApplyResult apply(const ApplyChangesRequest& request) = 0;
  virtual ChangeSetSummary discard(const ChangeSetRef& request) = 0;
  virtual ApplyResult undo(const ApplyRef& request) = 0;
  virtual FileDiffReply fileDiff(const FileDiffRequest& request) = 0;
  virtual ApplyResult resumeApply(const ResumeApplyRequest& request) = 0;
  virtual FileHistoryReply fileHistory(const FileHistoryRequest& request) = 0;
  virtual FileDiffReply fileVersionDiff(const FileVersionDiffRequest& request) = 0;
  virtual DeleteRunReply deleteRun(const DeleteRunRequest& request) = 0;
  virtual RunDiskUseReply runDiskUse(const RunID& run) = 0;
};

// The settings files the app reads, checks and saves (the configuration store).
class ConfigFileServing {
 public:
  virtual ~ConfigFileServing() = default;
  virtual ConfigFileText read(const std::string& path) = 0;
  virtual std::vector<Diagnostic> validate(const std::string& path, const std::string& text) = 0;
  virtual ConfigSaveResult save(const std::string& path, const std::string& text, const std::string& baseHash) = 0;
};

}  // namespace nimbar::daemon
