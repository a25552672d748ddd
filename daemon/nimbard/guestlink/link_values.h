// The pure counters of the link: event intake with batched acknowledgements, the heartbeat
// monitor and the token buckets of inbound guest traffic. No clock of their own: every call takes
// the reading.
#pragma once

#include <cstdint>
#include <optional>

#include "daemon/nimbard/guestlink/guest_channel_values.h"

namespace nimbar::guestlink {

class EventIngest {
 public:
  static constexpr std::int64_t defaultAckEvery = 64;
  static constexpr Duration defaultAckInterval = std::chrono::milliseconds(100);

  struct Outcome {
    enum class Case : std::uint8_t { acceptedAfterGap, accepted, duplicate };
    Case state = Case::accepted;
    ClosedRange missing{};  // acceptedAfterGap only
    bool operator==(const Outcome& o) const {
      return state == o.state && (state != Case::acceptedAfterGap || missing == o.missing);
    }
  };
  struct Receipt {
    Outcome outcome;
    std::optional<EventAcknowledgement> acknowledgement;
    bool startsTimer = false;
    bool operator==(const Receipt&) const = default;
  };

  explicit EventIngest(std::int64_t ackEvery = defaultAckEvery, Duration ackInterval = defaultAckInterval);

  Receipt receive(std::int64_t sequence, Duration now);
  std::optional<EventAcknowledgement> acknowledgementIfDue(Duration now);
  void connectionEnded() noexcept;

  std::int64_t ackEvery() const noexcept { return ackEvery_; }
  Duration ackInterval() const noexcept { return ackInterval_; }
  std::int64_t lastSequence() const noexcept { return lastSequence_; }
  std::int64_t unacknowledged() const noexcept { return unacknowledged_; }
  std::optional<Duration> ackDeadline() const noexcept { return ackDeadline_; }

 private:
  EventAcknowledgement acknowledge() noexcept;

  std::int64_t ackEvery_;
  Duration ackInterval_;
  std::int64_t lastSequence_ = 0;
  std::int64_t unacknowledged_ = 0;
  std::optional<Duration> ackDeadline_;
};

class HeartbeatMonitor {
 public:
  static constexpr Duration interval = std::chrono::seconds(2);
  static constexpr Duration defaultSilence = std::chrono::seconds(30);

  void reset(Duration now) noexcept { lastSeen_ = now; }
  // Only the host's receipt time counts, never the heartbeat's own time.
  void record(const GuestHeartbeat& heartbeat, Duration now) noexcept;
  std::optional<Duration> age(Duration now) const noexcept;
  bool isSilent(Duration now, Duration silence = defaultSilence) const noexcept;

  std::optional<Duration> lastSeen() const noexcept { return lastSeen_; }
  std::optional<std::int64_t> lastSequence() const noexcept { return lastSequence_; }
  std::int64_t received() const noexcept { return received_; }

 private:
  std::optional<Duration> lastSeen_;
  std::optional<std::int64_t> lastSequence_;
  std::int64_t received_ = 0;
};

class RateLimiter {
 public:
  explicit RateLimiter(RateLimit limit = RateLimit::perVM);

  // Charges one message of `bytes` payload bytes (negative counts as 0) and returns how long the
  // caller must wait before going on; zero when it need not.
  Duration reserve(std::int64_t bytes, Duration now) noexcept;
  // Both buckets at least half full.
  bool hasHeadroom() const noexcept;

  const RateLimit& limit() const noexcept { return limit_; }
  double messageTokens() const noexcept { return messageTokens_; }
  double byteTokens() const noexcept { return byteTokens_; }

 private:
  void refill(Duration now) noexcept;

  RateLimit limit_;
  double messageTokens_;
  double byteTokens_;
  std::optional<Duration> updatedAt_;
};

}  // namespace nimbar::guestlink
