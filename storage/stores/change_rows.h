// The stored forms of the change records: Checkpoint (checkpoints), ChangeSet (changesets),
// Change (changes) and Apply (applies). A change's flags, old path and reason share the one
// `flags` column as a ChangeExtras JSON object, NULL when there is none of the three.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kit/changes/apply.h"
#include "kit/changes/change.h"
#include "kit/changes/change_set.h"
#include "kit/codec/record.h"
#include "storage/db/connection.h"

namespace nimbar::storage {

// What a change keeps in its `flags` column: flag raw texts in ascending order, old path, reason.
// Every key may be missing or null; other keys are ignored.
struct ChangeExtras {
  std::optional<std::vector<std::string>> flags;
  std::optional<std::string> oldPath;
  std::optional<std::string> reason;
  bool operator==(const ChangeExtras&) const = default;
};
constexpr auto recordOf(std::type_identity<ChangeExtras>) {
  return codec::record<ChangeExtras>(codec::kPlainRules,
                                     codec::field("flags", &ChangeExtras::flags),
                                     codec::field("oldPath", &ChangeExtras::oldPath),
                                     codec::field("reason", &ChangeExtras::reason));
}

Checkpoint readCheckpoint(const Row& row);
void writeCheckpoint(const Checkpoint& checkpoint, Columns& columns);
inline constexpr RecordMapping<Checkpoint> checkpointRows{"checkpoints", &readCheckpoint, &writeCheckpoint};

ChangeSet readChangeSet(const Row& row);
void writeChangeSet(const ChangeSet& set, Columns& columns);
inline constexpr RecordMapping<ChangeSet> changeSetRows{"changesets", &readChangeSet, &writeChangeSet};

Change readChange(const Row& row);
void writeChange(const Change& change, Columns& columns);
inline constexpr RecordMapping<Change> changeRows{"changes", &readChange, &writeChange};

// `files` is always written (an empty list as []); NULL reads as no files.
Apply readApply(const Row& row);
void writeApply(const Apply& apply, Columns& columns);
inline constexpr RecordMapping<Apply> applyRows{"applies", &readApply, &writeApply};

}  // namespace nimbar::storage
