#include "kit/activity/mac_copy_change.h"

#include <algorithm>

#include "kit/activity/host_notice.h"
#include "kit/foundation/path_parts.h"
#include "kit/unicode/unicode.h"

namespace nimbar {

namespace {
NimbarError invalid(std::string message) { return NimbarError(NimbarError::Code::invalidState, std::move(message)); }
}  // namespace

bool MacCopyChange::Path::isValid() const {
  const auto folderClusters = unicode::graphemeClusters(folder);
  if (folderClusters.empty() || folderClusters.front() != "/") return false;
  if (folder.size() > maxPathBytes || hostnotice::hasControl(folder)) return false;
  if (path.empty() || path.size() > maxPathBytes || hostnotice::hasControl(path)) return false;
  // Split at every "/" cluster, keeping empty pieces: a leading, trailing or doubled "/" gives one.
  std::string piece;
  bool clean = true;
  const auto endPiece = [&] {
    if (!isNamedPart(piece)) clean = false;
    piece.clear();
  };
  for (const auto cluster : unicode::graphemeClusters(path)) {
    if (cluster == "/") endPiece();
    else piece += cluster;
  }
  endPiece();
  return clean;
}

MacCopyChange MacCopyChange::fromChanged(std::string runId, const std::vector<Path>& changed) {
  MacCopyChange notice;
  notice.runId = std::move(runId);
  notice.count = std::min(static_cast<std::int64_t>(changed.size()), maxCount);
  notice.paths.assign(changed.begin(), changed.begin() + static_cast<std::ptrdiff_t>(std::min(changed.size(), maxPaths)));
  return notice;
}

std::optional<NimbarError> MacCopyChange::violation() const {
  if (!RunID::fromRawValue(runId)) return invalid("The notice names no valid run.");
  if (paths.size() > maxPaths) return invalid("A notice may name at most " + std::to_string(maxPaths) + " paths.");
  if (count < static_cast<std::int64_t>(paths.size()) || count > maxCount) return invalid("The notice's count is out of range.");
  if (!std::all_of(paths.begin(), paths.end(), [](const Path& p) { return p.isValid(); }))
    return invalid("The notice holds a path that is not valid.");
  return std::nullopt;
}

RecordJSON MacCopyChange::attrs() const {
  RecordJSON::Array list;
  for (const auto& p : paths) list.emplace_back(RecordJSON::Object{{"folder", RecordJSON(p.folder)}, {"path", RecordJSON(p.path)}});
  return RecordJSON(RecordJSON::Object{
      {"note", RecordJSON(note)}, {"count", RecordJSON(count)}, {"paths", RecordJSON(std::move(list))}});
}

std::optional<Event> MacCopyChange::event(std::int64_t at) const {
  if (violation()) return std::nullopt;
  std::string summary = "The Mac's copy changed after this run started: " + std::to_string(count) + (count == 1 ? " file" : " files");
  return hostnotice::event(*RunID::fromRawValue(runId), at, std::move(summary), EventStatus::ok, attrs());
}

std::optional<MacCopyChange> MacCopyChange::fromEvent(const Event& event) {
  const auto* attrs = hostnotice::attributes(event, note);
  if (attrs == nullptr) return std::nullopt;
  const auto count = hostnotice::integer(*attrs, "count");
  const auto* list = attrs->member("paths");
  if (!count || list == nullptr || list->asArray() == nullptr || list->asArray()->size() > maxPaths) return std::nullopt;
  MacCopyChange notice{event.runId.rawValue(), *count, {}};
  for (const auto& element : *list->asArray()) {
    auto folder = hostnotice::string(element, "folder");
    auto path = hostnotice::string(element, "path");
    if (!folder || !path) return std::nullopt;
    notice.paths.push_back(Path{std::move(*folder), std::move(*path)});
  }
  if (notice.violation()) return std::nullopt;
  return notice;
}

std::vector<MacCopyChange> MacCopyChange::notices(const std::vector<Event>& events) {
  std::vector<MacCopyChange> out;
  for (const auto& e : events)
    if (auto notice = fromEvent(e)) out.push_back(std::move(*notice));
  return out;
}

}  // namespace nimbar
