// The four closed vocabularies of an event: what it records, who reported it, how far its report
// can be trusted (also a connection's pidTrust) and its outcome. Each is its exact raw text in
// JSON and in the database.
#pragma once

#include <cstdint>
#include <type_traits>

#include "kit/codec/enum_table.h"

namespace nimbar {

enum class EventKind : std::uint8_t {
  system,
  user,
  context,
  assistant,
  tool,
  process,
  file,
  net,
  dns,
  blocked,
  checkpoint,
  apply,
  gap,
  alert,
  lifecycle,
  advisor,
};

constexpr auto enumOf(std::type_identity<EventKind>) {
  using enum EventKind;
  return codec::enumeration<EventKind>("EventKind", {{system, "system"},
                                                     {user, "user"},
                                                     {context, "context"},
                                                     {assistant, "assistant"},
                                                     {tool, "tool"},
                                                     {process, "process"},
                                                     {file, "file"},
                                                     {net, "net"},
                                                     {dns, "dns"},
                                                     {blocked, "blocked"},
                                                     {checkpoint, "checkpoint"},
                                                     {apply, "apply"},
                                                     {gap, "gap"},
                                                     {alert, "alert"},
                                                     {lifecycle, "lifecycle"},
                                                     {advisor, "advisor"}});
}

enum class EventSource : std::uint8_t {
  hostGateway,
  hostShare,
  hostVM,
  hostMonitor,
  guestSensor,
  guestTerminal,
  agentHook,
  agentOTel,
};

constexpr auto enumOf(std::type_identity<EventSource>) {
  using enum EventSource;
  return codec::enumeration<EventSource>("EventSource", {{hostGateway, "host.gateway"},
                                                         {hostShare, "host.share"},
                                                         {hostVM, "host.vm"},
                                                         {hostMonitor, "host.monitor"},
                                                         {guestSensor, "guest.sensor"},
                                                         {guestTerminal, "guest.terminal"},
                                                         {agentHook, "agent.hook"},
                                                         {agentOTel, "agent.otel"}});
}

enum class Trust : std::uint8_t { host, guest, guestRoot, agent };

constexpr auto enumOf(std::type_identity<Trust>) {
  using enum Trust;
  return codec::enumeration<Trust>("Trust", {{host, "host"}, {guest, "guest"}, {guestRoot, "guest-root"}, {agent, "agent"}});
}

enum class EventStatus : std::uint8_t { ok, error, blocked, running };

constexpr auto enumOf(std::type_identity<EventStatus>) {
  using enum EventStatus;
  return codec::enumeration<EventStatus>("EventStatus", {{ok, "ok"}, {error, "error"}, {blocked, "blocked"}, {running, "running"}});
}

}  // namespace nimbar
