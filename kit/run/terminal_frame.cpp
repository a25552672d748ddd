#include "kit/run/terminal_frame.h"

#include <string>

#include "kit/codec/record.h"

#include "kit/guest/guest_protocol.h"
#include "kit/guest/guest_wire_error.h"
#include "kit/guest/wire_check.h"

namespace nimbar {

namespace {

constexpr std::int64_t kMaxPayload = GuestLimits::terminalPayloadBytes;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

void requireBytes(const Bytes& payload, std::string_view kind) {
  if (std::cmp_greater(payload.size(), kMaxPayload))
    throw GuestWireError::message(TerminalFrame::context, std::string(kind) + " frame: " + std::to_string(payload.size()) +
                                                              " bytes, more than " + std::to_string(kMaxPayload));
}

void requireLength(const Bytes& payload, std::size_t length, std::string_view kind) {
  if (payload.size() != length)
    throw GuestWireError::message(TerminalFrame::context, std::string(kind) + " frame: " + std::to_string(payload.size()) +
                                                              " bytes, not " + std::to_string(length));
}

std::int64_t word(const Bytes& b, std::size_t offset) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | std::to_integer<std::uint32_t>(b[offset + i]);
  return static_cast<std::int64_t>(v);
}

void appendWord(Bytes& out, std::int64_t v) {
  const auto u = static_cast<std::uint32_t>(v);  // the low 32 bits; validated values always fit
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::byte>((u >> shift) & 0xFF));
}

void appendShort(Bytes& out, std::int64_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  out.push_back(static_cast<std::byte>(u >> 8));
  out.push_back(static_cast<std::byte>(u & 0xFF));
}

}  // namespace

std::string_view TerminalFrame::name() const noexcept {
  static constexpr std::string_view kNames[] = {"data", "resize", "signal", "exit", "end of input", "stderr"};
  return kNames[value_.index()];
}

bool TerminalFrame::isAllowed(TerminalDirection direction) const noexcept {
  const bool toGuest = direction == TerminalDirection::toGuest;
  return std::visit(Overload{[](const Data&) { return true; },
                             [&](const Resize&) { return toGuest; },
                             [&](const Signal&) { return toGuest; },
                             [&](const EndOfInput&) { return toGuest; },
                             [&](const Exit&) { return !toGuest; },
                             [&](const Stderr&) { return !toGuest; }},
                    value_);
}

void TerminalFrame::validate() const {
  const WireCheck check("terminal, " + std::string(name()));
  std::visit(Overload{[&](const Data& d) { requireBytes(d.bytes, name()); },
                      [&](const Stderr& d) { requireBytes(d.bytes, name()); },
                      [&](const Resize& r) {
                        check.integer(r.rows, "rows", GuestLimits::terminalDimension);
                        check.integer(r.columns, "columns", GuestLimits::terminalDimension);
                      },
                      [&](const Signal& s) {
                        if (s.signal == RunSignal::kill)
                          throw GuestWireError::message(context, "signal frame: KILL goes by the control channel");
                      },
                      [&](const Exit& e) {
                        check.integer(e.code, "code", GuestLimits::agentExitCode);
                        check.integer(e.signal, "signal", GuestLimits::agentSignal);
                      },
                      [](const EndOfInput&) {}},
             value_);
}

namespace {

void requireDirection(const TerminalFrame& f, TerminalDirection direction) {
  if (f.isAllowed(direction)) return;
  throw GuestWireError::message(TerminalFrame::context,
                                "a " + std::string(f.name()) + " frame may not travel " +
                                    (direction == TerminalDirection::toGuest ? "to" : "from") + " the guest");
}

}  // namespace

Frame TerminalFrame::frame(TerminalDirection direction) const {
  validate();
  requireDirection(*this, direction);
  Bytes payload;
  std::visit(Overload{[&](const Data& d) { payload = d.bytes; },
                      [&](const Stderr& d) { payload = d.bytes; },
                      [&](const Resize& r) {
                        appendShort(payload, r.rows);
                        appendShort(payload, r.columns);
                      },
                      [&](const Signal& s) { payload.push_back(static_cast<std::byte>(signalNumber(s.signal))); },
                      [&](const Exit& e) {
                        appendWord(payload, e.code);
                        appendWord(payload, e.signal);
                      },
                      [](const EndOfInput&) {}},
             value_);
  return Frame(type(), std::move(payload));
}

TerminalFrame TerminalFrame::decode(const Frame& frame, TerminalDirection direction) {
  const Bytes& p = frame.payload();
  auto made = [&]() -> TerminalFrame {
    switch (frame.type()) {
      case TerminalFrameType::data:
        requireBytes(p, "data");
        return Data{p};
      case TerminalFrameType::resize:
        requireLength(p, 4, "resize");
        return Resize{std::to_integer<std::int64_t>(p[0]) * 256 + std::to_integer<std::int64_t>(p[1]),
                      std::to_integer<std::int64_t>(p[2]) * 256 + std::to_integer<std::int64_t>(p[3])};
      case TerminalFrameType::signal: {
        requireLength(p, 1, "signal");
        const auto number = std::to_integer<std::uint8_t>(p[0]);
        const auto s = runSignalFromNumber(number);
        if (!s || *s == RunSignal::kill)
          throw GuestWireError::message(context, "signal frame: " + std::to_string(number) + " is not 1, 2, 3 or 15");
        return Signal{*s};
      }
      case TerminalFrameType::exit:
        requireLength(p, 8, "exit");
        return Exit{word(p, 0), word(p, 4)};
      case TerminalFrameType::endOfInput:
        requireLength(p, 0, "end of input");
        return EndOfInput{};
      case TerminalFrameType::stderr:
        requireBytes(p, "stderr");
        return Stderr{p};
      default: throw GuestWireError::unknownFrameType(frame.type());
    }
  }();
  made.validate();
  requireDirection(made, direction);
  return made;
}

FrameDecoder TerminalFrame::makeDecoder() { return FrameDecoder(TerminalFrameType::allowed, kMaxPayload); }

}  // namespace nimbar

std::size_t std::hash<nimbar::TerminalFrame>::operator()(const nimbar::TerminalFrame& f) const noexcept {
  using nimbar::codec::hashMix;
  using F = nimbar::TerminalFrame;
  std::size_t h = f.value().index();
  std::visit(nimbar::Overload{[&](const F::Data& d) { h = hashMix(h, std::hash<std::string_view>{}(nimbar::asText(d.bytes))); },
                              [&](const F::Stderr& d) { h = hashMix(h, std::hash<std::string_view>{}(nimbar::asText(d.bytes))); },
                              [&](const F::Resize& r) {
                                h = hashMix(hashMix(h, static_cast<std::size_t>(r.rows)), static_cast<std::size_t>(r.columns));
                              },
                              [&](const F::Signal& s) { h = hashMix(h, static_cast<std::size_t>(s.signal)); },
                              [&](const F::Exit& e) {
                                h = hashMix(hashMix(h, static_cast<std::size_t>(e.code)), static_cast<std::size_t>(e.signal));
                              },
                              [](const F::EndOfInput&) {}},
             f.value());
  return h;
}
