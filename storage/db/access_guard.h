// Which databases the current thread is inside an access of. A body that asks its own database
// for a second access would wait for itself (the writer runs one access at a time, and the
// barrier waits for the reads): such a request is refused at once with SQLITE_MISUSE.
#pragma once

#include <string_view>
#include <vector>

namespace nimbar::storage::detail {

// The databases the calling thread holds now.
const std::vector<const void*>& heldDatabases() noexcept;

// Throws DatabaseError (SQLITE_MISUSE) when the calling thread is inside an access of `database`.
void refuseNestedAccess(const void* database, std::string_view label);

// For the life of the scope, the thread holds `held` plus `database` (an access that runs on a
// connection thread for a caller that held `held`).
class HoldScope {
 public:
  HoldScope(std::vector<const void*> held, const void* database);
  ~HoldScope();
  HoldScope(const HoldScope&) = delete;
  HoldScope& operator=(const HoldScope&) = delete;

 private:
  std::vector<const void*> saved_;
};

}  // namespace nimbar::storage::detail
