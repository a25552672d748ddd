// Agent-state bulk frames: an agent's saved home files move between the host and a run's VM as
// a file header, data frames carrying exactly its size, and an end frame with totals, or an abort.
// This file judges single frames; BulkReceiver judges a whole transfer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "kit/codec/bytes.h"
#include "kit/guest/frame.h"
#include "kit/vocab/bulk_limits.h"

namespace nimbar {

namespace BulkFrameType {
inline constexpr std::uint8_t file = 1;
inline constexpr std::uint8_t data = 2;
inline constexpr std::uint8_t end = 3;
inline constexpr std::uint8_t abort = 4;
inline const FrameTypeSet allowed{0b1'1110};
}  // namespace BulkFrameType

class BulkFrame {
 public:
  static constexpr std::string_view context = "bulk";

  struct File {
    std::string path;  // clean relative path below the agent's home
    std::int64_t mode;
    std::int64_t size;
    bool operator==(const File&) const = default;
  };
  struct Data {
    Bytes bytes;
    bool operator==(const Data&) const = default;
  };
  struct End {
    std::int64_t files;
    std::int64_t bytes;
    std::int64_t skipped;  // entries the sender left out
    bool operator==(const End&) const = default;
  };
  struct Abort {
    bool operator==(const Abort&) const = default;
  };
  using Value = std::variant<File, Data, End, Abort>;

  template <class Case>
    requires std::is_constructible_v<Value, Case>
  BulkFrame(Case c) : value_(std::move(c)) {}  // NOLINT: each case converts

  const Value& value() const noexcept { return value_; }
  std::uint8_t type() const noexcept { return static_cast<std::uint8_t>(value_.index() + 1); }

  void validate() const;
  Frame frame() const;
  static BulkFrame decode(const Frame& frame);
  static FrameDecoder makeDecoder();

  bool operator==(const BulkFrame&) const = default;

 private:
  Value value_;
};

}  // namespace nimbar

template <>
struct std::hash<nimbar::BulkFrame> {
  std::size_t operator()(const nimbar::BulkFrame& f) const noexcept;
};
