// The apply of captured changes to the user's project folder and its report: the request names
// the changes to write and the user's choices for conflicts; the result gives the overall outcome,
// one row per file, the files left for the user to look at, and the change set's summary after.
// The same result answers an undo and the resume of an interrupted apply.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/changes/change.h"
#include "kit/changes/change_set_listing.h"
#include "kit/codec/record.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar {

enum class ChangeResolution : std::uint8_t { keepMine, takeAgents, keepBoth };

constexpr auto enumOf(std::type_identity<ChangeResolution>) {
  using enum ChangeResolution;
  return codec::enumeration<ChangeResolution>("ChangeResolution",
                                              {{keepMine, "keepMine"}, {takeAgents, "takeAgents"}, {keepBoth, "keepBoth"}});
}

enum class ApplyResultStatus : std::uint8_t { applied, rolledBack, undone };

constexpr auto enumOf(std::type_identity<ApplyResultStatus>) {
  using enum ApplyResultStatus;
  return codec::enumeration<ApplyResultStatus>("ApplyResultStatus",
                                               {{applied, "applied"}, {rolledBack, "rolledBack"}, {undone, "undone"}});
}

enum class ApplyRowOutcome : std::uint8_t { applied, alreadyEqual, skipped, conflict, failed, refused };

constexpr auto enumOf(std::type_identity<ApplyRowOutcome>) {
  using enum ApplyRowOutcome;
  return codec::enumeration<ApplyRowOutcome>("ApplyRowOutcome", {{applied, "applied"},
                                                                 {alreadyEqual, "alreadyEqual"},
                                                                 {skipped, "skipped"},
                                                                 {conflict, "conflict"},
                                                                 {failed, "failed"},
                                                                 {refused, "refused"}});
}

struct ApplyChangesRequest {
  std::string runId;
  std::string changeSetId;
  std::vector<std::string> selections;  // change paths, in the order the daemon tests them
  std::map<std::string, ChangeResolution> resolutions;
  std::optional<std::int64_t> liveTurn;

  bool operator==(const ApplyChangesRequest&) const = default;
};

constexpr auto recordOf(std::type_identity<ApplyChangesRequest>) {
  using R = ApplyChangesRequest;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("changeSetId", &R::changeSetId),
                          codec::field("liveTurn", &R::liveTurn),
                          codec::field("resolutions", &R::resolutions),
                          codec::field("runId", &R::runId),
                          codec::field("selections", &R::selections));
}

struct ApplyRowResult {
  // The reasons the change service gives for a keep-both choice it could not carry out.
  static constexpr std::string_view keepBothNeedsBothVersions =
      "Keep both needs both versions; choose Keep mine or Take the agent's.";
  static constexpr std::string_view keepBothFoundNoFreeName = "Keep both found no free name for the agent's version.";

  std::string path;
  std::optional<std::string> oldPath;
  std::optional<std::string> keptBothPath;
  ApplyRowOutcome outcome = ApplyRowOutcome::applied;
  std::optional<ChangeDecision> decision;
  std::optional<std::string> reason;

  bool operator==(const ApplyRowResult&) const = default;
};

constexpr auto recordOf(std::type_identity<ApplyRowResult>) {
  using R = ApplyRowResult;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("decision", &R::decision),
                          codec::field("keptBothPath", &R::keptBothPath),
                          codec::field("oldPath", &R::oldPath),
                          codec::field("outcome", &R::outcome),
                          codec::field("path", &R::path),
                          codec::field("reason", &R::reason));
}

struct KeptFile {
  std::string path;
  std::string reason;

  bool operator==(const KeptFile&) const = default;
};

constexpr auto recordOf(std::type_identity<KeptFile>) {
  return codec::record<KeptFile>(codec::kPlainRules, codec::field("path", &KeptFile::path), codec::field("reason", &KeptFile::reason));
}

struct ApplyResult {
  std::string applyId;
  ApplyResultStatus status = ApplyResultStatus::applied;
  std::optional<NimbarError> error;  // present exactly when rolled back
  std::vector<ApplyRowResult> rows;
  std::vector<KeptFile> kept;
  bool undoPending = false;
  std::optional<ChangeSetSummary> changeSet;

  bool operator==(const ApplyResult&) const = default;
};

constexpr auto recordOf(std::type_identity<ApplyResult>) {
  using R = ApplyResult;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("applyId", &R::applyId),
                          codec::field("changeSet", &R::changeSet),
                          codec::field("error", &R::error),
                          codec::field("kept", &R::kept),
                          codec::field("rows", &R::rows),
                          codec::field("status", &R::status),
                          codec::field("undoPending", &R::undoPending));
}

}  // namespace nimbar
