#include "storage/db/access_guard.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "storage/db/database_error.h"

namespace nimbar::storage::detail {

namespace {
thread_local std::vector<const void*> held;
}

const std::vector<const void*>& heldDatabases() noexcept { return held; }

void refuseNestedAccess(const void* database, std::string_view label) {
  if (std::find(held.begin(), held.end(), database) != held.end())
    throw DatabaseError(SQLITE_MISUSE, "A body asked the database " + std::string(label) +
                                           " for an access from inside an access of that same database, which would "
                                           "wait for itself. Finish the first access before starting another.");
}

HoldScope::HoldScope(std::vector<const void*> callerHeld, const void* database) : saved_(std::move(held)) {
  held = std::move(callerHeld);
  held.push_back(database);
}

HoldScope::~HoldScope() { held = std::move(saved_); }

}  // namespace nimbar::storage::detail
