#include "daemon/nimbard/guestlink/link_values.h"

#include <algorithm>
#include <cmath>

#include "daemon/nimbard/guestlink/telemetry_clock.h"

namespace nimbar::guestlink {

EventIngest::EventIngest(std::int64_t ackEvery, Duration ackInterval)
    : ackEvery_(std::max<std::int64_t>(ackEvery, 1)), ackInterval_(ackInterval) {}

EventAcknowledgement EventIngest::acknowledge() noexcept {
  unacknowledged_ = 0;
  ackDeadline_.reset();
  EventAcknowledgement ack;
  ack.sequence = lastSequence_;
  return ack;
}

EventIngest::Receipt EventIngest::receive(std::int64_t sequence, Duration now) {
  Receipt receipt;
  if (sequence > lastSequence_) {
    // lastSequence_ < sequence <= INT64_MAX, so lastSequence_ + 1 cannot overflow.
    if (sequence != lastSequence_ + 1) {
      receipt.outcome = {Outcome::Case::acceptedAfterGap, {lastSequence_ + 1, sequence - 1}};
    }
    lastSequence_ = sequence;
  } else {
    receipt.outcome.state = Outcome::Case::duplicate;
  }
  ++unacknowledged_;
  if (unacknowledged_ >= ackEvery_) {
    receipt.acknowledgement = acknowledge();
  } else if (!ackDeadline_) {
    ackDeadline_ = now + ackInterval_;
    receipt.startsTimer = true;
  }
  return receipt;
}

std::optional<EventAcknowledgement> EventIngest::acknowledgementIfDue(Duration now) {
  if (unacknowledged_ <= 0 || !ackDeadline_ || now < *ackDeadline_) return std::nullopt;
  return acknowledge();
}

void EventIngest::connectionEnded() noexcept {
  unacknowledged_ = 0;
  ackDeadline_.reset();
}

void HeartbeatMonitor::record(const GuestHeartbeat& heartbeat, Duration now) noexcept {
  lastSeen_ = now;
  lastSequence_ = heartbeat.sequence;
  ++received_;
}

std::optional<Duration> HeartbeatMonitor::age(Duration now) const noexcept {
  if (!lastSeen_) return std::nullopt;
  return *lastSeen_ < now ? now - *lastSeen_ : Duration::zero();
}

bool HeartbeatMonitor::isSilent(Duration now, Duration silence) const noexcept {
  const auto a = age(now);
  return a && *a >= silence;
}

RateLimiter::RateLimiter(RateLimit limit)
    : limit_(limit), messageTokens_(limit.messageBurst), byteTokens_(limit.byteBurst) {}

void RateLimiter::refill(Duration now) noexcept {
  if (updatedAt_ && *updatedAt_ < now) {
    const double elapsed = seconds(now - *updatedAt_);
    messageTokens_ = std::min(limit_.messageBurst, messageTokens_ + elapsed * limit_.messagesPerSecond);
    byteTokens_ = std::min(limit_.byteBurst, byteTokens_ + elapsed * limit_.bytesPerSecond);
  }
  updatedAt_ = now;
}

Duration RateLimiter::reserve(std::int64_t bytes, Duration now) noexcept {
  refill(now);
  messageTokens_ -= 1;
  byteTokens_ -= static_cast<double>(std::max<std::int64_t>(bytes, 0));
  const double messageWait = messageTokens_ < 0 ? -messageTokens_ / limit_.messagesPerSecond : 0;
  const double byteWait = byteTokens_ < 0 ? -byteTokens_ / limit_.bytesPerSecond : 0;
  // Capped so that a huge byte count from outside cannot overflow the nanosecond count.
  const double wait = std::min(std::max(messageWait, byteWait), 1e9);
  return Duration(static_cast<std::int64_t>(std::llround(wait * 1e9)));
}

bool RateLimiter::hasHeadroom() const noexcept {
  return messageTokens_ >= limit_.messageBurst / 2 && byteTokens_ >= limit_.byteBurst / 2;
}

}  // namespace nimbar::guestlink
