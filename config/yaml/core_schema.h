// The typing rule of settings files: the YAML 1.2 core schema's tags and the resolution of plain
// scalars, with the exact range of numbers (2^53) that every value must keep. YAML 1.1 forms
// (yes, on, 1_000, 0b1, sexagesimal) stay text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace nimbar::config {

struct CoreSchema {
  // The reader's own tag for an untagged plain scalar; equal to no core tag.
  static constexpr std::string_view plainTag = "tag:nimbar.ulmora.com,2026:plain";
  static constexpr std::string_view tagPrefix = "tag:yaml.org,2002:";
  static constexpr std::string_view strTag = "tag:yaml.org,2002:str";
  static constexpr std::string_view nullTag = "tag:yaml.org,2002:null";
  static constexpr std::string_view boolTag = "tag:yaml.org,2002:bool";
  static constexpr std::string_view intTag = "tag:yaml.org,2002:int";
  static constexpr std::string_view floatTag = "tag:yaml.org,2002:float";
  static constexpr std::string_view seqTag = "tag:yaml.org,2002:seq";
  static constexpr std::string_view mapTag = "tag:yaml.org,2002:map";

  static bool isScalarTag(std::string_view tag) noexcept;
  static bool isCoreTag(std::string_view tag) noexcept;  // a scalar tag, seq or map

  static constexpr std::uint64_t largestExactInteger = 9007199254740992ULL;  // 2^53
  static constexpr double largestExactNumber = 9007199254740992.0;
  static constexpr std::string_view exactRangeHint =
      "use a whole number from -9007199254740992 to 9007199254740992 (2^53), or quote it if it is text";
  static constexpr std::string_view floatRangeHint = "use a smaller number, or quote it if it is text";

  struct Null {
    bool operator==(const Null&) const = default;
  };
  struct String {
    bool operator==(const String&) const = default;
  };
  struct IntOutOfRange {
    bool operator==(const IntOutOfRange&) const = default;
  };
  struct FloatOutOfRange {
    bool operator==(const FloatOutOfRange&) const = default;
  };
  using Resolved = std::variant<bool, std::int64_t, double, Null, String, IntOutOfRange, FloatOutOfRange>;

  static Resolved resolvePlain(std::string_view text);
  static bool fits(const Resolved& value, std::string_view tag) noexcept;
  static Resolved asFloat(const Resolved& value) noexcept;
  static std::string display(std::string_view tag);

  // Integer syntax: the value, IntOutOfRange, or monostate when the text is no integer.
  static std::variant<std::monostate, std::int64_t, IntOutOfRange> integer(std::string_view text) noexcept;
  static bool isFloat(std::string_view text) noexcept;
};

}  // namespace nimbar::config
