#include "guest/linux/internal/proto/frame.h"

#include <span>

#include "kit/guest/guest_wire_error.h"
#include "kit/guest/guest_wire_message.h"
#include "kit/run/bulk_frame.h"
#include "kit/run/terminal_frame.h"

namespace nimbar::guest::proto {

result::Error fromKit(const std::exception& e) {
  if (const auto* r = dynamic_cast<const GuestWireRefusal*>(&e)) {
    if (r->kind() == GuestWireRefusal::Kind::frame) return result::frameRefused(r->detail());
    return result::messageRefused(r->context(), r->detail());
  }
  return result::Error(e.what());
}

Reader::Reader(link::Reader& stream, FrameTypeSet allowed, std::size_t limit)
    : stream_(&stream), decoder_(allowed, static_cast<std::int64_t>(limit)) {}

Reader Reader::bulk(link::Reader& stream) { return Reader(stream, BulkFrameType::allowed, BulkPayloadBytes); }

Reader Reader::terminal(link::Reader& stream) {
  return Reader(stream, TerminalFrameType::allowed, TerminalPayloadBytes);
}

result::Result<Frame> Reader::readFrame() {
  if (err_) return *err_;
  for (;;) {
    if (pos_ < buffer_.size()) {
      auto input = std::as_bytes(std::span(buffer_.data() + pos_, buffer_.size() - pos_));
      const auto before = input.size();
      auto frame = guarded([&] { return decoder_.next(input); });
      pos_ += before - input.size();
      if (!frame) {
        err_ = frame.error();
        return *err_;
      }
      if (*frame) return std::move(**frame);
    }
    // Everything buffered went into the decoder: read on.
    buffer_.resize(64 * 1024);
    pos_ = 0;
    auto n = stream_->read(buffer_);
    if (!n) {
      buffer_.clear();
      err_ = n.error();
      return *err_;
    }
    buffer_.resize(*n);
    if (*n == 0) {
      if (!decoder_.hasPartialFrame()) return result::ErrEndOfStream();
      auto cut = guardedStatus([&] { decoder_.finish(); });
      err_ = cut.ok() ? result::ErrEndOfStream() : cut.error();
      return *err_;
    }
  }
}

result::Status writeFrame(link::Writer& w, const Frame& frame, std::chrono::steady_clock::duration timeout) {
  const auto bytes = frame.encoded();
  return w.write(asText(bytes), timeout);
}

result::Result<std::string_view> jsonPayload(const Frame& frame) {
  return guarded([&] { return GuestWireMessage::jsonPayload(frame); });
}

}  // namespace nimbar::guest::proto
