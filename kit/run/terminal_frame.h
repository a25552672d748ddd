// The frames of a run's terminal and of its extra shells, on every leg: guest agent to daemon and
// daemon to app. Directions are named from the guest's side: what the user types travels to the
// guest, what the program prints travels from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

#include "kit/codec/bytes.h"
#include "kit/guest/frame.h"
#include "kit/guest/host_control_message.h"

namespace nimbar {

namespace TerminalFrameType {
inline constexpr std::uint8_t data = 1;
inline constexpr std::uint8_t resize = 2;
inline constexpr std::uint8_t signal = 3;
inline constexpr std::uint8_t exit = 4;
inline constexpr std::uint8_t endOfInput = 5;
inline constexpr std::uint8_t stderr = 6;
inline const FrameTypeSet allowed{0b111'1110};
}  // namespace TerminalFrameType

enum class TerminalDirection : std::uint8_t { toGuest, fromGuest };

class TerminalFrame {
 public:
  static constexpr std::string_view context = "terminal";

  struct Data {
    Bytes bytes;
    bool operator==(const Data&) const = default;
  };
  struct Resize {
    std::int64_t rows;
    std::int64_t columns;
    bool operator==(const Resize&) const = default;
  };
  struct Signal {
    RunSignal signal;
    bool operator==(const Signal&) const = default;
  };
  struct Exit {
    std::int64_t code;
    std::int64_t signal;
    bool operator==(const Exit&) const = default;
  };
  struct EndOfInput {
    bool operator==(const EndOfInput&) const = default;
  };
  struct Stderr {
    Bytes bytes;
    bool operator==(const Stderr&) const = default;
  };
  using Value = std::variant<Data, Resize, Signal, Exit, EndOfInput, Stderr>;

  template <class Case>
    requires std::is_constructible_v<Value, Case>
  TerminalFrame(Case c) : value_(std::move(c)) {}  // NOLINT: each case converts
  static TerminalFrame data(Bytes bytes) { return Data{std::move(bytes)}; }
  static TerminalFrame resize(std::int64_t rows, std::int64_t columns) { return Resize{rows, columns}; }
  static TerminalFrame signal(RunSignal s) { return Signal{s}; }
  static TerminalFrame exit(std::int64_t code, std::int64_t signal) { return Exit{code, signal}; }
  static TerminalFrame endOfInput() { return EndOfInput{}; }
  static TerminalFrame stderrOutput(Bytes bytes) { return Stderr{std::move(bytes)}; }

  const Value& value() const noexcept { return value_; }
  std::uint8_t type() const noexcept { return static_cast<std::uint8_t>(value_.index() + 1); }
  // "data", "resize", "signal", "exit", "end of input", "stderr".
  std::string_view name() const noexcept;

  // Data goes both ways; resize, signal and end of input only to the guest; exit and stderr only
  // from it.
  bool isAllowed(TerminalDirection direction) const noexcept;
  void validate() const;
  Frame frame(TerminalDirection direction) const;
  static TerminalFrame decode(const Frame& frame, TerminalDirection direction);
  static FrameDecoder makeDecoder();

  bool operator==(const TerminalFrame&) const = default;

 private:
  Value value_;
};

}  // namespace nimbar

// Hashing follows equality: the case and its payload.
template <>
struct std::hash<nimbar::TerminalFrame> {
  std::size_t operator()(const nimbar::TerminalFrame& f) const noexcept;
};
