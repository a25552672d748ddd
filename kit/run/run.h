// The stored record of one run: its project and agent, its VM and image, how it was configured,
// where it stands in its lifecycle, how it ended, what became of its changes, the user's label and
// the disk its data takes. The run store keeps one row per run with a column per field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/codec/record_json.h"
#include "kit/codec/record.h"
#include "kit/foundation/identifiers.h"
#include "kit/run/epoch_time.h"
#include "kit/run/guest_user.h"
#include "kit/vocab/run_state.h"

namespace nimbar {

struct Run {
  RunID id{};
  std::string projectId{};
  std::string agentId{};
  std::optional<std::string> agentVersion{};
  std::optional<VMID> vmId{};
  RunState state = RunState::queued;
  std::optional<std::int64_t> exitCode{};
  std::optional<EpochMicroseconds> startedAt{};
  std::optional<EpochMicroseconds> endedAt{};
  std::string cwd{};
  std::vector<std::string> argv{};
  std::optional<AnyImageID> imageId{};
  std::optional<std::int64_t> imageVersion{};
  std::optional<std::string> imageDigest{};
  std::string profile{};
  FilesystemMode filesystemMode = FilesystemMode::isolated;
  GuestUser guestUser{};
  std::optional<std::int64_t> guestUid{};
  bool guestPrivileged = false;
  NetworkMode networkMode = NetworkMode::allowlist;
  std::optional<ChangeApplyMode> changeApply{};
  RunChangeStatus changeStatus = RunChangeStatus::none;
  bool snapshotTaken = false;
  std::optional<RecordJSON> effectiveConfig{};
  std::optional<RecordJSON> configOrigins{};
  std::optional<std::string> configHash{};
  std::optional<RecordJSON> coverage{};
  std::int64_t gapCount = 0;
  std::optional<std::string> chainHead{};
  std::optional<RecordJSON> stats{};  // facts about the run: "context", "model", "failureReason", "checkpoint"
  std::optional<std::string> title{};
  bool pinned = false;
  std::optional<std::string> resumeOf{};
  std::optional<std::string> agentSessionId{};
  std::optional<std::int64_t> diskBytes{};
  std::optional<std::int64_t> diskApparentBytes{};
  std::optional<EpochMicroseconds> diskMeasuredAt{};
  std::optional<EpochMicroseconds> cleanedAt{};

  bool operator==(const Run&) const = default;
};

// Read and written in declaration order; the defaults of a built record do not apply to reading.
constexpr auto recordOf(std::type_identity<Run>) {
  return codec::record<Run>(codec::kPlainRules,
                            codec::field("id", &Run::id),
                            codec::field("projectId", &Run::projectId),
                            codec::field("agentId", &Run::agentId),
                            codec::field("agentVersion", &Run::agentVersion),
                            codec::field("vmId", &Run::vmId),
                            codec::field("state", &Run::state),
                            codec::field("exitCode", &Run::exitCode),
                            codec::field("startedAt", &Run::startedAt),
                            codec::field("endedAt", &Run::endedAt),
                            codec::field("cwd", &Run::cwd),
                            codec::field("argv", &Run::argv),
                            codec::field("imageId", &Run::imageId),
                            codec::field("imageVersion", &Run::imageVersion),
                            codec::field("imageDigest", &Run::imageDigest),
                            codec::field("profile", &Run::profile),
                            codec::field("filesystemMode", &Run::filesystemMode),
                            codec::field("guestUser", &Run::guestUser),
                            codec::field("guestUid", &Run::guestUid),
                            codec::field("guestPrivileged", &Run::guestPrivileged),
                            codec::field("networkMode", &Run::networkMode),
                            codec::field("changeApply", &Run::changeApply),
                            codec::field("changeStatus", &Run::changeStatus),
                            codec::field("snapshotTaken", &Run::snapshotTaken),
                            codec::field("effectiveConfig", &Run::effectiveConfig),
                            codec::field("configOrigins", &Run::configOrigins),
                            codec::field("configHash", &Run::configHash),
                            codec::field("coverage", &Run::coverage),
                            codec::field("gapCount", &Run::gapCount),
                            codec::field("chainHead", &Run::chainHead),
                            codec::field("stats", &Run::stats),
                            codec::field("title", &Run::title),
                            codec::field("pinned", &Run::pinned),
                            codec::field("resumeOf", &Run::resumeOf),
                            codec::field("agentSessionId", &Run::agentSessionId),
                            codec::field("diskBytes", &Run::diskBytes),
                            codec::field("diskApparentBytes", &Run::diskApparentBytes),
                            codec::field("diskMeasuredAt", &Run::diskMeasuredAt),
                            codec::field("cleanedAt", &Run::cleanedAt));
}

}  // namespace nimbar
