// The stored form of Run (table runs, key id): 38 columns. argv is always written as a JSON array
// and a NULL argv reads as no arguments; a NULL profile reads as the empty text.
#pragma once

#include "kit/run/run.h"
#include "storage/db/connection.h"

namespace nimbar::storage {

Run readRun(const Row& row);
void writeRun(const Run& run, Columns& columns);
inline constexpr RecordMapping<Run> runRows{"runs", &readRun, &writeRun};

}  // namespace nimbar::storage
