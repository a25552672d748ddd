// How much of a run's network traffic the gateway could see and stop, and where it went: the
// reply of the network-coverage call. The daemon fills it from the run's connections, exchanges
// and drop counters; the records themselves check nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/codec/record.h"

namespace nimbar {

struct NetworkDestination {
  // The most destinations one coverage carries; the producer keeps to it, readers do not check it.
  static constexpr std::int64_t maxCount = 500;

  std::string address;
  std::optional<std::string> name;
  std::int64_t connections = 0;
  std::int64_t bytes = 0;
  std::int64_t blocked = 0;

  bool operator==(const NetworkDestination&) const = default;
};

constexpr auto recordOf(std::type_identity<NetworkDestination>) {
  return codec::record<NetworkDestination>(codec::kPlainRules,
                                           codec::field("address", &NetworkDestination::address),
                                           codec::field("blocked", &NetworkDestination::blocked),
                                           codec::field("bytes", &NetworkDestination::bytes),
                                           codec::field("connections", &NetworkDestination::connections),
                                           codec::field("name", &NetworkDestination::name));
}

struct NetworkCoverage {
  std::int64_t connections = 0;
  std::int64_t inspected = 0;
  std::int64_t metadataOnly = 0;
  std::int64_t blocked = 0;  // blocked exchanges plus blocked, dropped or refused connections
  std::int64_t droppedIPv6Packets = 0;
  // Absent only in a coverage made locally (the app's placeholder); the daemon always fills it.
  std::optional<std::vector<NetworkDestination>> destinations;

  bool operator==(const NetworkCoverage&) const = default;
};

constexpr auto recordOf(std::type_identity<NetworkCoverage>) {
  return codec::record<NetworkCoverage>(codec::kPlainRules,
                                        codec::field("blocked", &NetworkCoverage::blocked),
                                        codec::field("connections", &NetworkCoverage::connections),
                                        codec::field("destinations", &NetworkCoverage::destinations),
                                        codec::field("droppedIPv6Packets", &NetworkCoverage::droppedIPv6Packets),
                                        codec::field("inspected", &NetworkCoverage::inspected),
                                        codec::field("metadataOnly", &NetworkCoverage::metadataOnly));
}

}  // namespace nimbar
