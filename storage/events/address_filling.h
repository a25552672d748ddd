// Missing remote addresses of network events, supplied from the run's connections when a page of
// events is read. An event of a connection names it by "connectionId" (its number within the run)
// and often by "host"; its "address" may be missing until the gateway learns it. The address is
// then taken from that very connection or from another non-DNS connection of the run to the same
// host name, preferring a public address and the latest connection. Nothing is written back.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kit/activity/event.h"

namespace nimbar::storage {

class Connection;

struct AddressFilling {
  static constexpr std::int64_t maxAddressesPerKey = 64;

  // The connection number of an event whose attrs are an object with a non-negative integer
  // "connectionId" and no non-empty text "address"; none for every other event.
  static std::optional<std::int64_t> missingAddressConnection(const Event& event);
};

// The events in the same order, each one that lacks an address given the address its run's
// connections supply (one query for the whole list; none when nothing is missing). Errors of the
// query pass unchanged.
std::vector<Event> fillingAddresses(Connection& connection, std::vector<Event> events);

}  // namespace nimbar::storage
