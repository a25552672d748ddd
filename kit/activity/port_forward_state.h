// What became of one port forward of a run (a Mac port the daemon listens on, forwarding to a port
// in the VM): listening, in use by another program, failed, or closed. Each change is kept as a
// host notice event of the run; the app shows the newest state per Mac port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/activity/event.h"
#include "kit/codec/record.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar {

struct PortForwardState {
  static constexpr std::string_view note = "port-forward-state";
  static constexpr std::size_t maxReasonBytes = 200;
  static constexpr std::int64_t lowestMacPort = 1024;

  enum class State : std::uint8_t { listening, inUse, failed, closed };

  std::string runId;
  std::int64_t macPort = 0;
  std::int64_t guestPort = 0;
  State state = State::listening;
  std::string reason;

  std::optional<NimbarError> violation() const;
  RecordJSON attrs() const;
  // The record's event at time `at`; none for a record that is not valid.
  std::optional<Event> event(std::int64_t at) const;
  // The record an event holds; none when the event is no valid port state.
  static std::optional<PortForwardState> fromEvent(const Event& event);
  static std::vector<PortForwardState> states(const std::vector<Event>& events);
  // The last record of each Mac port in list order.
  static std::map<std::int64_t, PortForwardState> latest(const std::vector<Event>& events);

  bool operator==(const PortForwardState&) const = default;
};

constexpr auto enumOf(std::type_identity<PortForwardState::State>) {
  using enum PortForwardState::State;
  return codec::enumeration<PortForwardState::State>(
      "State", {{listening, "listening"}, {inUse, "inUse"}, {failed, "failed"}, {closed, "closed"}});
}

constexpr auto recordOf(std::type_identity<PortForwardState>) {
  using R = PortForwardState;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("guestPort", &R::guestPort),
                          codec::field("macPort", &R::macPort),
                          codec::field("reason", &R::reason),
                          codec::field("runId", &R::runId),
                          codec::field("state", &R::state));
}

}  // namespace nimbar
