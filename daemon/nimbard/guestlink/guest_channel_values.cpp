#include "daemon/nimbard/guestlink/guest_channel_values.h"

#include <algorithm>
#include <utility>

namespace nimbar::guestlink {

RateLimit::RateLimit(double messagesPerSecondArg, double messageBurstArg, double bytesPerSecondArg, double byteBurstArg)
    : messagesPerSecond(std::max(messagesPerSecondArg, 1.0)),
      messageBurst(std::max(messageBurstArg, 1.0)),
      bytesPerSecond(std::max(bytesPerSecondArg, 1.0)),
      byteBurst(std::max(byteBurstArg, minimumByteBurst)) {}

const RateLimit RateLimit::perVM{1000, 2000, 8388608, 16777216};

GuestChannelSettings::GuestChannelSettings(Duration helloWaitArg, Duration heartbeatSilenceArg, Duration monitorIntervalArg,
                                           Duration connectRetryArg, std::int64_t ackEveryArg, Duration ackIntervalArg,
                                           RateLimit rateLimitArg, std::int64_t protocolCurrentArg,
                                           std::int64_t inboundLimitArg, Duration terminalOpenWaitArg,
                                           Duration forwardAnswerWaitArg)
    : helloWait(helloWaitArg),
      heartbeatSilence(heartbeatSilenceArg),
      monitorInterval(monitorIntervalArg),
      connectRetry(connectRetryArg),
      ackEvery(ackEveryArg),
      ackInterval(ackIntervalArg),
      rateLimit(rateLimitArg),
      protocolCurrent(protocolCurrentArg),
      inboundLimit(std::max<std::int64_t>(inboundLimitArg, 1)),
      terminalOpenWait(terminalOpenWaitArg),
      forwardAnswerWait(forwardAnswerWaitArg) {}

std::string_view toText(NoResponseReason reason) noexcept {
  return reason == NoResponseReason::noHello ? "noHello" : "heartbeatSilent";
}

std::optional<NoResponseReason> noResponseReasonFrom(std::string_view text) noexcept {
  if (text == "noHello") return NoResponseReason::noHello;
  if (text == "heartbeatSilent") return NoResponseReason::heartbeatSilent;
  return std::nullopt;
}

namespace {

constexpr std::string_view kLostTail =
    " of the guest never arrived: the guest could not keep them while no control connection was open.";

struct NoticeText {
  std::string operator()(const notices::GuestRestarted& n) const {
    return "The guest agent restarted within this boot: instance " + n.previous.guestInstanceId + " ended and " +
           n.current.guestInstanceId + " said hello. Its events start again from sequence 1.";
  }
  std::string operator()(const notices::StreamCutShort& n) const {
    return "The connection on vsock port " + std::to_string(static_cast<std::uint32_t>(n.port)) +
           " ended inside a frame (" + n.reason + "). The host connects again.";
  }
  std::string operator()(const notices::AnswersLost& n) const {
    if (n.numbers.lower == n.numbers.upper) return "Answer " + std::to_string(n.numbers.lower) + std::string(kLostTail);
    return "Answers " + std::to_string(n.numbers.lower) + " to " + std::to_string(n.numbers.upper) +
           std::string(kLostTail);
  }
};

}  // namespace

std::string message(const GuestChannelNotice& notice) { return std::visit(NoticeText{}, notice); }

bool hasTerminal(GuestVMKind kind) noexcept { return kind == GuestVMKind::run; }
bool allowsShells(GuestVMKind kind) noexcept { return kind != GuestVMKind::build; }
bool allowsForwards(GuestVMKind kind) noexcept { return kind == GuestVMKind::run; }
bool allowsBulk(GuestVMKind kind) noexcept { return kind == GuestVMKind::run; }

}  // namespace nimbar::guestlink
