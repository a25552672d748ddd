// The events channel: step output of build steps from the guest, and the host's cumulative
// acknowledgements of the events it has received.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "kit/codec/bytes.h"
#include "kit/codec/enum_table.h"
#include "kit/guest/frame.h"

namespace nimbar {

enum class StepOutputStream : std::uint8_t { stdout, stderr };
constexpr auto enumOf(std::type_identity<StepOutputStream>) {
  return codec::enumeration<StepOutputStream>(
      "StepOutputStream", {{StepOutputStream::stdout, "stdout"}, {StepOutputStream::stderr, "stderr"}});
}

struct StepOutput {
  static constexpr std::string_view typeName = "stepOutput";
  std::int64_t index = 0;
  StepOutputStream stream = StepOutputStream::stdout;
  Bytes data;
  bool operator==(const StepOutput&) const = default;
};

// The body of an event message; step output is its only kind so far.
using GuestEventBody = std::variant<StepOutput>;

struct GuestEventMessage {
  using Body = GuestEventBody;
  static constexpr std::string_view context = "events, guest to host";

  std::int64_t sequence = 0;
  Body body;

  std::string_view typeName() const;

  static GuestEventMessage decode(std::string_view payload);
  static GuestEventMessage decode(const Frame& frame);
  void validate() const;
  std::string payload() const;
  Frame frame() const;

  bool operator==(const GuestEventMessage&) const = default;
};

struct EventAcknowledgement {
  static constexpr std::string_view context = "events, host to guest";
  static constexpr std::string_view typeName = "ack";

  std::int64_t sequence = 0;  // the highest event sequence received; 0 names none

  static EventAcknowledgement decode(std::string_view payload);
  static EventAcknowledgement decode(const Frame& frame);
  void validate() const;
  std::string payload() const;
  Frame frame() const;

  bool operator==(const EventAcknowledgement&) const = default;
};

}  // namespace nimbar
