// One network connection a run's VM opened, or tried to open, through its gateway: a name lookup,
// an HTTP or HTTPS stream, a refused or blocked connection. Its fields are, name for name, the
// columns of the `connections` table; the record checks nothing about them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "kit/activity/event_kind.h"
#include "kit/codec/record.h"
#include "kit/foundation/identifiers.h"

namespace nimbar {

enum class ConnectionStatus : std::uint8_t { completed, reset, refused, blocked, timedOut };

constexpr auto enumOf(std::type_identity<ConnectionStatus>) {
  using enum ConnectionStatus;
  return codec::enumeration<ConnectionStatus>(
      "ConnectionStatus",
      {{completed, "completed"}, {reset, "reset"}, {refused, "refused"}, {blocked, "blocked"}, {timedOut, "timed-out"}});
}

enum class Visibility : std::uint8_t { inspected, metadataOnly, blocked, dropped };

constexpr auto enumOf(std::type_identity<Visibility>) {
  using enum Visibility;
  return codec::enumeration<Visibility>(
      "Visibility", {{inspected, "inspected"}, {metadataOnly, "metadata-only"}, {blocked, "blocked"}, {dropped, "dropped"}});
}

struct Connection {
  RunID runId;
  std::int64_t id = 0;
  std::int64_t startTs = 0;
  std::optional<std::int64_t> endTs;
  std::string protocol;  // "dns", "http", "https", ...: no closed list
  Visibility visibility = Visibility::inspected;
  std::optional<std::string> name;
  std::optional<std::string> address;
  std::optional<std::int64_t> port;
  std::optional<std::string> sni;
  std::optional<std::string> alpn;
  std::int64_t bytesUp = 0;
  std::int64_t bytesDown = 0;
  std::int64_t packetsUp = 0;
  std::int64_t packetsDown = 0;
  ConnectionStatus status = ConnectionStatus::completed;
  std::optional<std::string> ruleId;
  std::optional<std::string> reason;
  std::optional<std::int64_t> pid;
  std::optional<Trust> pidTrust;

  bool operator==(const Connection&) const = default;
};

constexpr auto recordOf(std::type_identity<Connection>) {
  using R = Connection;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("address", &R::address),
                          codec::field("alpn", &R::alpn),
                          codec::field("bytesDown", &R::bytesDown),
                          codec::field("bytesUp", &R::bytesUp),
                          codec::field("endTs", &R::endTs),
                          codec::field("id", &R::id),
                          codec::field("name", &R::name),
                          codec::field("packetsDown", &R::packetsDown),
                          codec::field("packetsUp", &R::packetsUp),
                          codec::field("pid", &R::pid),
                          codec::field("pidTrust", &R::pidTrust),
                          codec::field("port", &R::port),
                          codec::field("protocol", &R::protocol),
                          codec::field("reason", &R::reason),
                          codec::field("ruleId", &R::ruleId),
                          codec::field("runId", &R::runId),
                          codec::field("sni", &R::sni),
                          codec::field("startTs", &R::startTs),
                          codec::field("status", &R::status),
                          codec::field("visibility", &R::visibility));
}

}  // namespace nimbar
