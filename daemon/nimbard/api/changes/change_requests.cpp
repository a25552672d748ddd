#include "daemon/nimbard/api/changes/change_requests.h"

#include "daemon/nimbard/api/frame/request_checks.h"

namespace nimbar::daemon {
namespace {

constexpr std::string_view kLivePrefix = "live-";
constexpr std::string_view kStoredPathPrefix = "/base64:";

}  // namespace

NimbarError ChangeRequests::changeSetUnknown() {
  return NimbarError(NimbarError::Code::notFound, "This run has no such change set.");
}

NimbarError ChangeRequests::applyUnknown() { return NimbarError(NimbarError::Code::notFound, "This run has no such apply."); }

void ChangeRequests::id(std::string_view text, const NimbarError& unknown) {
  if (text.empty() || text.size() > Limit::nameBytes) throw unknown;
  for (const char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) throw unknown;
  }
}

void ChangeRequests::changeSetID(std::string_view text, std::string_view runId) {
  if (!text.starts_with(kLivePrefix)) return id(text, changeSetUnknown());
  const std::string_view run = text.substr(kLivePrefix.size());
  if (text.size() > Limit::nameBytes || run != runId) throw changeSetUnknown();
  const auto parsed = RunID::fromRawValue(run);
  if (!parsed || std::string(RunIDPrefix::prefix) + parsed->ulid().string() != run) throw changeSetUnknown();
}

void ChangeRequests::path(std::string_view text) {
  const bool ok = !text.empty() && text.size() <= Limit::pathBytes && text.find('\0') == std::string_view::npos &&
                  (!text.starts_with('/') || text.starts_with(kStoredPathPrefix));
  if (!ok) throw NimbarError(NimbarError::Code::invalidState, "A path must be the path of a change in the change set.");
}

void ChangeRequests::historyPath(std::string_view text) {
  bool ok = !text.empty() && text.size() <= Limit::pathBytes && !text.starts_with('/') &&
            text.find('\0') == std::string_view::npos;
  std::size_t start = 0;
  while (ok) {
    const std::size_t slash = text.find('/', start);
    const std::string_view piece = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    ok = !piece.empty() && piece != "." && piece != "..";
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!ok) throw NimbarError(NimbarError::Code::invalidState, "A path must be the path of a file in the workspace.");
}

RunID ChangeRequests::canonicalRunID(std::string_view text) {
  RunID run = runID(text);
  if (std::string(RunIDPrefix::prefix) + run.ulid().string() != text) {
    throw NimbarError(NimbarError::Code::notFound, "The run does not exist.");
  }
  return run;
}

ChangeSetRequest ChangeRequests::changeSet(std::string_view data) {
  auto r = decodeRequest<ChangeSetRequest>(data);
  runID(r.runId);
  changeSetID(r.changeSetId, r.runId);
  if (r.after) path(*r.after);
  if (r.limit < 1 || r.limit > ChangeSetRequest::maxLimit) {
    throw NimbarError(NimbarError::Code::invalidState,
                      "A page holds 1 to " + std::to_string(ChangeSetRequest::maxLimit) + " changes.");
  }
  return r;
}

ApplyChangesRequest ChangeRequests::apply(std::string_view data) {
  auto r = decodeRequest<ApplyChangesRequest>(data, applyRequestBytes);
  runID(r.runId);
  changeSetID(r.changeSetId, r.runId);
  if (r.selections.size() > maxSelections || r.resolutions.size() > r.selections.size()) {
    throw NimbarError(NimbarError::Code::invalidState,
                      "An apply selects at most " + std::to_string(maxSelections) + " changes.");
  }
  for (const std::string& selection : r.selections) path(selection);
  for (const auto& [key, resolution] : r.resolutions) path(key);
  return r;
}

ChangeSetRef ChangeRequests::discard(std::string_view data) {
  auto r = decodeRequest<ChangeSetRef>(data);
  runID(r.runId);
  changeSetID(r.changeSetId, r.runId);
  return r;
}

ApplyRef ChangeRequests::undo(std::string_view data) {
  auto r = decodeRequest<ApplyRef>(data);
  runID(r.runId);
  id(r.applyId, applyUnknown());
  return r;
}

ResumeApplyRequest ChangeRequests::resume(std::string_view data) {
  auto r = decodeRequest<ResumeApplyRequest>(data);
  runID(r.runId);
  id(r.applyId, applyUnknown());
  return r;
}

FileDiffRequest ChangeRequests::fileDiff(std::string_view data) {
  auto r = decodeRequest<FileDiffRequest>(data);
  runID(r.runId);
  path(r.path);
  return r;
}

FileHistoryRequest ChangeRequests::fileHistory(std::string_view data) {
  auto r = decodeRequest<FileHistoryRequest>(data);
  runID(r.runId);
  if (r.path) historyPath(*r.path);
  return r;
}

FileVersionDiffRequest ChangeRequests::fileVersionDiff(std::string_view data) {
  auto r = decodeRequest<FileVersionDiffRequest>(data);
  runID(r.runId);
  historyPath(r.path);
  if (r.seq < 1 || r.seq > FileHistoryReply::maxVersions) {
    throw NimbarError(NimbarError::Code::notFound, "This path has no such version.");
  }
  return r;
}

DeleteRunRequest ChangeRequests::deleteRun(std::string_view data) {
  auto r = decodeRequest<DeleteRunRequest>(data);
  canonicalRunID(r.runId);
  return r;
}

}  // namespace nimbar::daemon
