// The notice that files in the Mac's own copy of a run's folders changed after the run started:
// how many changed and a short sample of their paths. The daemon stores it as a host notice event
// of the run; the app finds notices again among the run's events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/activity/event.h"
#include "kit/codec/record.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar {

struct MacCopyChange {
  static constexpr std::string_view note = "mac-copy-changed";
  static constexpr std::size_t maxPaths = 20;
  static constexpr std::int64_t maxCount = 2000000;
  static constexpr std::size_t maxPathBytes = 1024;

  struct Path {
    std::string folder;  // absolute Mac folder
    std::string path;    // relative to `folder`

    // May stand in a notice: an absolute folder, a relative path of clean pieces, both within
    // 1024 bytes and free of control characters. Works on whole grapheme clusters.
    bool isValid() const;

    bool operator==(const Path&) const = default;
  };

  std::string runId;
  std::int64_t count = 0;
  std::vector<Path> paths;

  // All changed paths at once: the count (at most maxCount) and the first maxPaths as the sample.
  static MacCopyChange fromChanged(std::string runId, const std::vector<Path>& changed);

  std::optional<NimbarError> violation() const;
  RecordJSON attrs() const;
  // The notice's event at time `at`; none for a notice that is not valid.
  std::optional<Event> event(std::int64_t at) const;
  // The notice an event holds; none when the event is no valid notice.
  static std::optional<MacCopyChange> fromEvent(const Event& event);
  static std::vector<MacCopyChange> notices(const std::vector<Event>& events);

  bool operator==(const MacCopyChange&) const = default;
};

constexpr auto recordOf(std::type_identity<MacCopyChange::Path>) {
  using R = MacCopyChange::Path;
  return codec::record<R>(codec::kPlainRules, codec::field("folder", &R::folder), codec::field("path", &R::path));
}

constexpr auto recordOf(std::type_identity<MacCopyChange>) {
  using R = MacCopyChange;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("count", &R::count),
                          codec::field("paths", &R::paths),
                          codec::field("runId", &R::runId));
}

}  // namespace nimbar
