#include "kit/activity/port_forward_state.h"

#include "kit/activity/host_notice.h"

namespace nimbar {

namespace {
NimbarError invalid(std::string message) { return NimbarError(NimbarError::Code::invalidState, std::move(message)); }
}  // namespace

std::optional<NimbarError> PortForwardState::violation() const {
  if (!RunID::fromRawValue(runId)) return invalid("The port state names no valid run.");
  if (macPort < lowestMacPort || macPort > 65535) return invalid("The port state's Mac port is out of range.");
  if (guestPort < 1 || guestPort > 65535) return invalid("The port state's guest port is out of range.");
  if (reason.size() > maxReasonBytes || hostnotice::hasControl(reason)) return invalid("The port state's reason is not valid.");
  return std::nullopt;
}

RecordJSON PortForwardState::attrs() const {
  return RecordJSON(RecordJSON::Object{{"note", RecordJSON(note)},
                                       {"macPort", RecordJSON(macPort)},
                                       {"guestPort", RecordJSON(guestPort)},
                                       {"state", RecordJSON(enumText(state))},
                                       {"reason", RecordJSON(reason)}});
}

std::optional<Event> PortForwardState::event(std::int64_t at) const {
  if (violation()) return std::nullopt;
  const auto mac = std::to_string(macPort), guest = std::to_string(guestPort);
  std::string summary;
  switch (state) {
    case State::listening: summary = "Mac port " + mac + " forwards to port " + guest + " in the VM"; break;
    case State::inUse: summary = "Mac port " + mac + " is in use, so port " + guest + " is not forwarded"; break;
    case State::failed: summary = "Mac port " + mac + " could not be opened, so port " + guest + " is not forwarded"; break;
    case State::closed: summary = "Mac port " + mac + " no longer forwards to port " + guest; break;
  }
  const auto status = state == State::inUse || state == State::failed ? EventStatus::error : EventStatus::ok;
  return hostnotice::event(*RunID::fromRawValue(runId), at, std::move(summary), status, attrs());
}

std::optional<PortForwardState> PortForwardState::fromEvent(const Event& event) {
  const auto* attrs = hostnotice::attributes(event, note);
  if (attrs == nullptr) return std::nullopt;
  const auto macPort = hostnotice::integer(*attrs, "macPort");
  const auto guestPort = hostnotice::integer(*attrs, "guestPort");
  const auto stateText = hostnotice::string(*attrs, "state");
  if (!macPort || !guestPort || !stateText) return std::nullopt;
  const auto state = enumFrom<State>(*stateText);
  auto reason = hostnotice::string(*attrs, "reason");
  if (!state || !reason) return std::nullopt;
  PortForwardState record{event.runId.rawValue(), *macPort, *guestPort, *state, std::move(*reason)};
  if (record.violation()) return std::nullopt;
  return record;
}

std::vector<PortForwardState> PortForwardState::states(const std::vector<Event>& events) {
  std::vector<PortForwardState> out;
  for (const auto& e : events)
    if (auto s = fromEvent(e)) out.push_back(std::move(*s));
  return out;
}

std::map<std::int64_t, PortForwardState> PortForwardState::latest(const std::vector<Event>& events) {
  std::map<std::int64_t, PortForwardState> out;
  for (auto& s : states(events)) out.insert_or_assign(s.macPort, std::move(s));
  return out;
}

}  // namespace nimbar
