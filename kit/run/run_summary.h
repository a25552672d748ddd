// One run as the app sees it, the run list's filter and page, the label request with its title
// rule, and the disk use of one run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/vocab/agent_modes.h"
#include "kit/codec/record.h"
#include "kit/run/epoch_time.h"
#include "kit/vocab/run_state.h"

namespace nimbar {

// The notes bounded: at most 8, each at most 512 UTF-8 bytes. Over 8, the first 7 and the last
// are kept; a long note is cut after its last whole user-perceived character that fits.
std::vector<std::string> boundedNotes(std::vector<std::string> notes);

// A note list that is always bounded: every way of giving it a new list bounds that list.
class RunNotes {
 public:
  RunNotes() = default;
  RunNotes(std::vector<std::string> notes) : notes_(boundedNotes(std::move(notes))) {}  // NOLINT: converts
  RunNotes(std::initializer_list<std::string> notes) : RunNotes(std::vector<std::string>(notes)) {}

  const std::vector<std::string>& list() const noexcept { return notes_; }
  std::size_t size() const noexcept { return notes_.size(); }
  bool empty() const noexcept { return notes_.empty(); }
  const std::string& operator[](std::size_t i) const { return notes_[i]; }
  auto begin() const noexcept { return notes_.begin(); }
  auto end() const noexcept { return notes_.end(); }

  bool operator==(const RunNotes&) const = default;

 private:
  std::vector<std::string> notes_;
};

RunNotes readJSON(std::type_identity<RunNotes>, const codec::Json& j, codec::Reader& r);
codec::Json writeJSON(const RunNotes& notes, codec::Writer& w);

struct RunSummary {
  static constexpr std::size_t maxNotes = 8;
  static constexpr std::size_t maxNoteBytes = 512;
  static std::vector<std::string> boundedNotes(std::vector<std::string> notes) {
    return nimbar::boundedNotes(std::move(notes));
  }

  std::string id{};
  std::string projectId{};
  std::string agentId{};
  RunState state = RunState::queued;
  std::optional<std::int64_t> exitCode{};
  std::optional<EpochMicroseconds> startedAt{};
  std::optional<EpochMicroseconds> endedAt{};
  std::string cwd{};
  std::string profile{};
  std::optional<std::string> outputFolder{};
  RunNotes notes{};                                   // missing or null reads as empty; always written
  std::optional<bool> ending{};                       // running and paused runs only
  std::optional<std::string> title{};
  std::optional<bool> pinned{};
  std::optional<std::int64_t> diskBytes{};
  std::optional<std::int64_t> diskApparentBytes{};
  std::optional<EpochMicroseconds> diskMeasuredAt{};
  std::optional<EpochMicroseconds> cleanedAt{};
  std::optional<bool> standby{};                      // paused runs only
  std::optional<std::string> resumeOf{};
  std::optional<NetworkMode> networkMode{};           // read leniently
  std::optional<AgentPermissionMode> startPermissionMode{};  // read leniently
  std::optional<AgentLiveMode> permissionMode{};      // read leniently; running runs only
  std::optional<AgentLiveMode> permissionModeAsked{}; // read leniently; running runs only
  std::optional<std::string> resumeRefusal{};

  bool operator==(const RunSummary&) const = default;
};

constexpr auto recordOf(std::type_identity<RunSummary>) {
  using S = RunSummary;
  return codec::record<S>(codec::kPlainRules,
                          codec::field("id", &S::id),
                          codec::field("projectId", &S::projectId),
                          codec::field("agentId", &S::agentId),
                          codec::field("state", &S::state),
                          codec::field("exitCode", &S::exitCode),
                          codec::field("startedAt", &S::startedAt),
                          codec::field("endedAt", &S::endedAt),
                          codec::field("cwd", &S::cwd),
                          codec::field("profile", &S::profile),
                          codec::field("outputFolder", &S::outputFolder),
                          codec::field("notes", &S::notes).defaulted(),
                          codec::field("ending", &S::ending),
                          codec::field("title", &S::title),
                          codec::field("pinned", &S::pinned),
                          codec::field("diskBytes", &S::diskBytes),
                          codec::field("diskApparentBytes", &S::diskApparentBytes),
                          codec::field("diskMeasuredAt", &S::diskMeasuredAt),
                          codec::field("cleanedAt", &S::cleanedAt),
                          codec::field("standby", &S::standby),
                          codec::field("resumeOf", &S::resumeOf),
                          codec::field("networkMode", &S::networkMode),
                          codec::field("startPermissionMode", &S::startPermissionMode),
                          codec::field("permissionMode", &S::permissionMode),
                          codec::field("permissionModeAsked", &S::permissionModeAsked),
                          codec::field("resumeRefusal", &S::resumeRefusal));
}

// The four mode fields read leniently: a value that names no case reads as absent instead of
// making the summary unreadable, so an older app still shows runs of a newer daemon.
RunSummary readJSON(std::type_identity<RunSummary>, const codec::Json& j, codec::Reader& r);
codec::Json writeJSON(const RunSummary& summary, codec::Writer& w);

struct RunListRequest {
  std::optional<std::string> projectId{};
  std::optional<std::vector<RunState>> states{};  // present and empty matches no run
  std::int64_t limit = 50;
  std::int64_t offset = 0;
  bool operator==(const RunListRequest&) const = default;
};

constexpr auto recordOf(std::type_identity<RunListRequest>) {
  using R = RunListRequest;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("projectId", &R::projectId),
                          codec::field("states", &R::states),
                          codec::field("limit", &R::limit),
                          codec::field("offset", &R::offset));
}

struct SetRunLabelRequest {
  static constexpr std::size_t maxTitleCharacters = 200;

  // The title as stored: control, format and line or paragraph separator characters dropped,
  // blank ends trimmed, cut to 200 user-perceived characters; nothing when it cleans to empty.
  static std::optional<std::string> cleanTitle(std::string_view title);

  std::string runId{};
  std::optional<std::string> title{};
  bool clearTitle = false;  // heeded only when `title` is absent
  std::optional<bool> pinned{};
  bool operator==(const SetRunLabelRequest&) const = default;
};

constexpr auto recordOf(std::type_identity<SetRunLabelRequest>) {
  using R = SetRunLabelRequest;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("runId", &R::runId),
                          codec::field("title", &R::title),
                          codec::field("clearTitle", &R::clearTitle),
                          codec::field("pinned", &R::pinned));
}

struct RunDiskUseReply {
  std::string runId{};
  std::int64_t diskBytes = 0;
  std::int64_t diskApparentBytes = 0;
  EpochMicroseconds measuredAt = 0;
  bool operator==(const RunDiskUseReply&) const = default;
};

constexpr auto recordOf(std::type_identity<RunDiskUseReply>) {
  using R = RunDiskUseReply;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("runId", &R::runId),
                          codec::field("diskBytes", &R::diskBytes),
                          codec::field("diskApparentBytes", &R::diskApparentBytes),
                          codec::field("measuredAt", &R::measuredAt));
}

}  // namespace nimbar
