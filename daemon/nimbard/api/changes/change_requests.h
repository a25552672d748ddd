// The change requests' own checks: each decodes under its size limit and then tests the shape of
// its ids and paths and its numbers, in a fixed order. Only form is tested; whether a run, change
// set, apply or path exists is the change service's answer. A malformed id reads as an absent one.
#pragma once

#include <cstdint>
#include <string_view>

#include "daemon/nimbard/services/family_interfaces.h"

namespace nimbar::daemon::ChangeRequests {

inline constexpr std::size_t applyRequestBytes = 67'108'864;
inline constexpr std::size_t maxSelections = 200'000;

NimbarError changeSetUnknown();
NimbarError applyUnknown();

// 1 to 128 bytes of lower-case ASCII letters, digits and '-'; otherwise `unknown`.
void id(std::string_view text, const NimbarError& unknown);
// "live-" and the request's own run id in canonical form, or a stored change set's id.
void changeSetID(std::string_view text, std::string_view runId);
// A change set's path: not empty, at most 4096 bytes, no NUL, relative or in the "/base64:" form.
void path(std::string_view text);
// A workspace file: relative, no NUL, no empty, "." or ".." piece, at most 4096 bytes.
void historyPath(std::string_view text);
// "run_" and the upper-case text of the id's ULID, exactly as sent; else "The run does not exist.".
RunID canonicalRunID(std::string_view text);

ChangeSetRequest changeSet(std::string_view data);
ApplyChangesRequest apply(std::string_view data);
ChangeSetRef discard(std::string_view data);
ApplyRef undo(std::string_view data);
ResumeApplyRequest resume(std::string_view data);
FileDiffRequest fileDiff(std::string_view data);
FileHistoryRequest fileHistory(std::string_view data);
FileVersionDiffRequest fileVersionDiff(std::string_view data);
DeleteRunRequest deleteRun(std::string_view data);

}  // namespace nimbar::daemon::ChangeRequests
