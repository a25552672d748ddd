#include "guest/linux/internal/proto/outbox.h"

#include "guest/linux/internal/proto/control.h"
#include "guest/linux/internal/proto/frame.h"

namespace nimbar::guest::proto {

const result::Error& ErrAttached() {
  static const result::Error e("proto: the events outbox already has a host connection");
  return e;
}

Outbox::Sent Outbox::send(GuestEventMessage event) {
  std::lock_guard write(writeMu_);
  std::shared_ptr<link::Conn> conn;
  std::uint64_t gen = 0;
  std::string frame;
  std::int64_t sequence = 0;
  {
    std::lock_guard lock(mu_);
    event.sequence = next_;
    auto bytes = marshalFrame(event);
    if (!bytes) return Sent{0, bytes.error()};
    sequence = next_++;
    frame = *bytes;
    bytes_ += frame.size();
    queue_.push_back(Held{sequence, std::move(*bytes)});
    while (bytes_ > limit_ && queue_.size() > 1) {
      bytes_ -= queue_.front().frame.size();
      queue_.pop_front();
      ++dropped_;
    }
    conn = conn_;
    gen = gen_;
  }
  if (conn) {
    auto st = conn->write(frame, writeTimeout_);
    if (!st) {
      conn->close();
      detach(gen);
      return Sent{sequence, st.error()};
    }
  }
  return Sent{sequence, std::nullopt};
}

result::Result<std::function<void()>> Outbox::attach(std::shared_ptr<link::Conn> conn) {
  std::lock_guard write(writeMu_);
  std::vector<std::string> frames;
  {
    std::lock_guard lock(mu_);
    if (conn_) return ErrAttached();
    frames.reserve(queue_.size());
    for (const auto& h : queue_) frames.push_back(h.frame);
  }
  for (const auto& f : frames) {
    auto st = conn->write(f, writeTimeout_);
    if (!st) {
      conn->close();
      return st.error();
    }
  }
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    gen = ++gen_;
    conn_ = std::move(conn);
  }
  return std::function<void()>([this, gen] { detach(gen); });
}

void Outbox::detach(std::uint64_t generation) {
  std::shared_ptr<link::Conn> gone;
  {
    std::lock_guard lock(mu_);
    if (generation == gen_) gone = std::move(conn_);
  }
  // `gone` is released outside the lock; the connection may close its socket as it goes.
}

result::Status Outbox::acknowledge(std::int64_t sequence) {
  auto valid = guardedStatus([&] { EventAcknowledgement{sequence}.validate(); });
  if (!valid) return valid;
  std::lock_guard lock(mu_);
  if (sequence >= next_)
    return result::messageRefused("events, host to guest, ack", "acknowledges event " + std::to_string(sequence) +
                                                                    ", but the last event sent is " +
                                                                    std::to_string(next_ - 1));
  if (sequence > acked_) {
    acked_ = sequence;
    while (!queue_.empty() && queue_.front().sequence <= sequence) {
      bytes_ -= queue_.front().frame.size();
      queue_.pop_front();
    }
  }
  return {};
}

result::Status Outbox::readAcks(link::Reader& conn) {
  auto reader = Reader::json(conn);
  for (;;) {
    auto frame = reader.readFrame();
    if (!frame) {
      if (frame.error().is(result::ErrEndOfStream())) return {};
      return frame.error();
    }
    auto sequence = decodeAckFrame(*frame);
    if (!sequence) return sequence.error();
    auto st = acknowledge(*sequence);
    if (!st) return st;
  }
}

bool Outbox::attached() const {
  std::lock_guard lock(mu_);
  return conn_ != nullptr;
}

std::uint64_t Outbox::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::int64_t Outbox::lastSequence() const {
  std::lock_guard lock(mu_);
  return next_ - 1;
}

std::size_t Outbox::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::size_t Outbox::pendingBytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace nimbar::guest::proto
