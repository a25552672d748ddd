// The plain values of one VM's guest link: its settings and rate limit, the guest's answering
// state, the records and notices the link reports, its callbacks, its status snapshot and the kind
// of VM it serves. No behaviour beyond construction, equality and the notice texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "kit/guest/guest_control_message.h"
#include "kit/guest/guest_event_message.h"
#include "kit/guest/guest_port.h"
#include "kit/guest/guest_protocol.h"

namespace nimbar::guestlink {

// Durations and clock readings of the link (a reading is the time since the clock's origin).
using Duration = std::chrono::nanoseconds;

// A closed range of integers: both bounds included; one number when they are equal.
struct ClosedRange {
  std::int64_t lower = 0;
  std::int64_t upper = 0;
  bool operator==(const ClosedRange&) const = default;
};

// Token buckets of inbound guest traffic for one VM.
struct RateLimit {
  double messagesPerSecond = 1000;
  double messageBurst = 2000;
  double bytesPerSecond = 8388608;
  double byteBurst = 16777216;

  // The largest frame payload: a burst below it could never let one frame through.
  static constexpr double minimumByteBurst = 1048576;

  RateLimit() = default;
  RateLimit(double messagesPerSecond, double messageBurst, double bytesPerSecond, double byteBurst);
  static const RateLimit perVM;
  bool operator==(const RateLimit&) const = default;
};

struct GuestChannelSettings {
  Duration helloWait = std::chrono::seconds(60);
  Duration heartbeatSilence = std::chrono::seconds(30);
  Duration monitorInterval = std::chrono::seconds(1);
  Duration connectRetry = std::chrono::milliseconds(100);
  std::int64_t ackEvery = 64;
  Duration ackInterval = std::chrono::milliseconds(100);
  RateLimit rateLimit = RateLimit::perVM;
  std::int64_t protocolCurrent = GuestProtocol::current;
  std::int64_t inboundLimit = 256;  // never below 1
  Duration terminalOpenWait = std::chrono::seconds(10);
  Duration forwardAnswerWait = std::chrono::seconds(15);

  GuestChannelSettings() = default;
  GuestChannelSettings(Duration helloWait, Duration heartbeatSilence = std::chrono::seconds(30),
                       Duration monitorInterval = std::chrono::seconds(1),
                       Duration connectRetry = std::chrono::milliseconds(100), std::int64_t ackEvery = 64,
                       Duration ackInterval = std::chrono::milliseconds(100), RateLimit rateLimit = RateLimit::perVM,
                       std::int64_t protocolCurrent = GuestProtocol::current, std::int64_t inboundLimit = 256,
                       Duration terminalOpenWait = std::chrono::seconds(10),
                       Duration forwardAnswerWait = std::chrono::seconds(15));
  bool operator==(const GuestChannelSettings&) const = default;
};

enum class NoResponseReason : std::uint8_t { noHello, heartbeatSilent };
std::string_view toText(NoResponseReason reason) noexcept;
// Exactly the two raw values; letter case counts.
std::optional<NoResponseReason> noResponseReasonFrom(std::string_view text) noexcept;

struct GuestResponse {
  enum class Case : std::uint8_t { noResponse, waitingForHello, responding };
  Case state = Case::waitingForHello;
  NoResponseReason reason = NoResponseReason::noHello;  // meaningful for noResponse only

  static GuestResponse noResponse(NoResponseReason r) { return {Case::noResponse, r}; }
  static GuestResponse waitingForHello() { return {Case::waitingForHello, NoResponseReason::noHello}; }
  static GuestResponse responding() { return {Case::responding, NoResponseReason::noHello}; }
  bool operator==(const GuestResponse& o) const {
    return state == o.state && (state != Case::noResponse || reason == o.reason);
  }
};

// Facts the link reports through the record callback.
namespace records {
struct Connected { GuestPort port; bool operator==(const Connected&) const = default; };
struct Disconnected { GuestPort port; bool operator==(const Disconnected&) const = default; };
struct Hello { GuestHello hello; bool operator==(const Hello&) const = default; };
struct IncompatibleGuest { std::string why; bool operator==(const IncompatibleGuest&) const = default; };
struct Refused { GuestPort port; std::string reason; bool operator==(const Refused&) const = default; };
struct NoResponse { NoResponseReason reason; bool operator==(const NoResponse&) const = default; };
struct RateLimited { GuestPort port; bool operator==(const RateLimited&) const = default; };
struct EventGap { ClosedRange missing; bool operator==(const EventGap&) const = default; };
struct Responding { bool operator==(const Responding&) const = default; };
}  // namespace records
using GuestChannelRecord =
    std::variant<records::Connected, records::Disconnected, records::Hello, records::IncompatibleGuest,
                 records::Refused, records::NoResponse, records::RateLimited, records::EventGap, records::Responding>;

// Turns of the link told to a person.
namespace notices {
struct GuestRestarted { GuestHello previous; GuestHello current; bool operator==(const GuestRestarted&) const = default; };
struct StreamCutShort { GuestPort port; std::string reason; bool operator==(const StreamCutShort&) const = default; };
struct AnswersLost { ClosedRange numbers; bool operator==(const AnswersLost&) const = default; };
}  // namespace notices
using GuestChannelNotice = std::variant<notices::GuestRestarted, notices::StreamCutShort, notices::AnswersLost>;
std::string message(const GuestChannelNotice& notice);

// The link's callbacks; each defaults to doing nothing. Called one at a time from the channel set.
struct GuestChannelHandlers {
  std::function<void(const GuestChannelRecord&)> record = [](const GuestChannelRecord&) {};
  std::function<void(const StepOutput&)> stepOutput = [](const StepOutput&) {};
  std::function<void(ClosedRange)> eventGap = [](ClosedRange) {};
  std::function<void(const GuestChannelNotice&)> notice = [](const GuestChannelNotice&) {};
};

struct GuestChannelsStatus {
  GuestResponse response;
  std::optional<GuestHello> hello;
  bool ready = false;
  std::set<GuestPort> connected;
  std::map<GuestPort, std::string> refused;
  std::optional<std::string> incompatibleGuest;
  std::int64_t lastEventSequence = 0;
  std::int64_t eventsConnections = 0;
  bool operator==(const GuestChannelsStatus&) const = default;
};

// What the VM is for: which channels open at start and which operations are allowed.
enum class GuestVMKind : std::uint8_t { build, run, session };
bool hasTerminal(GuestVMKind kind) noexcept;   // run
bool allowsShells(GuestVMKind kind) noexcept;  // run, session
bool allowsForwards(GuestVMKind kind) noexcept;  // run
bool allowsBulk(GuestVMKind kind) noexcept;    // run

}  // namespace nimbar::guestlink
