// Identifiers of the objects the daemon keeps: a type prefix and a ULID (48 bits of milliseconds,
// 80 random bits, 26 characters of Crockford's base32), so ids of one type sort by creation time
// both as numbers and as text. VMs are named "vm-" and a number; an agent's own session id is a
// lowercase UUID text that is only tested and substituted into argument lists.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/codec/record.h"

namespace nimbar {

__extension__ typedef unsigned __int128 UInt128;

// ---------------------------------------------------------------------------------------------
// ULID

struct ULID {
  static constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

  UInt128 value = 0;

  constexpr ULID() = default;
  constexpr explicit ULID(UInt128 v) : value(v) {}
  // Only the low 48 bits of the time are kept; the first 10 bytes of `random` fill the random
  // part from its high end (missing bytes are 0, bytes after the tenth are ignored).
  ULID(std::uint64_t timeMilliseconds, std::span<const std::uint8_t> random);

  // Accepts 26 characters of the alphabet in either case (first one "0" to "7"). ASCII letters
  // alone are upper-cased; any other character, also one whose upper case would be in the
  // alphabet, is refused.
  static std::optional<ULID> fromString(std::string_view text);

  std::uint64_t timeMilliseconds() const noexcept { return static_cast<std::uint64_t>(value >> 80); }
  std::string string() const;
  std::string description() const { return string(); }

  bool operator==(const ULID&) const = default;
  std::strong_ordering operator<=>(const ULID& other) const noexcept {
    return value == other.value ? std::strong_ordering::equal
                                : (value < other.value ? std::strong_ordering::less : std::strong_ordering::greater);
  }
};

ULID readJSON(std::type_identity<ULID>, const codec::Json& json, codec::Reader& reader);
codec::Json writeJSON(const ULID& id, codec::Writer& writer);

// Mints strictly increasing ULIDs: within one millisecond, or when the clock goes back, the next
// value is the last one plus 1. Shared by tasks on any thread.
class ULIDGenerator {
 public:
  using Clock = std::function<std::uint64_t()>;
  using Random = std::function<std::vector<std::uint8_t>(std::int64_t)>;

  // Milliseconds since 1970 on the wall clock; a time before 1970 reads as 0.
  static std::uint64_t systemClock();
  // A wall-clock reading as milliseconds, fraction cut off; a reading before 1970 gives 0.
  static std::uint64_t millisecondsSince1970(std::int64_t seconds, std::int64_t nanoseconds) noexcept;
  // `count` bytes from the system's secure generator (getrandom); none for a count of 0 or less.
  static std::vector<std::uint8_t> secureRandom(std::int64_t count);

  explicit ULIDGenerator(Clock clock = &systemClock, Random random = &secureRandom)
      : clock_(std::move(clock)), random_(std::move(random)) {}
  ULIDGenerator(const ULIDGenerator&) = delete;
  ULIDGenerator& operator=(const ULIDGenerator&) = delete;

  ULID next();

 private:
  Clock clock_;
  Random random_;  // must not call back into this generator
  std::mutex mutex_;
  UInt128 last_ = 0;  // guarded by mutex_
};

// ---------------------------------------------------------------------------------------------
// Prefixed identifiers

struct RunIDPrefix { static constexpr std::string_view prefix = "run_"; };
struct ImageIDPrefix { static constexpr std::string_view prefix = "img_"; };
struct BaseImageIDPrefix { static constexpr std::string_view prefix = "base_"; };
struct BuildIDPrefix { static constexpr std::string_view prefix = "build_"; };
struct CustomImageIDPrefix { static constexpr std::string_view prefix = "cimg_"; };
struct MemoryLinkIDPrefix { static constexpr std::string_view prefix = "mlink_"; };
struct MemoryProposalIDPrefix { static constexpr std::string_view prefix = "mprop_"; };

template <class Tag>
class PrefixedID {
 public:
  // The zero ULID under the tag's prefix; a placeholder for records being read.
  PrefixedID() : PrefixedID(ULID()) {}
  explicit PrefixedID(const ULID& ulid) : rawValue_(std::string(Tag::prefix) + ulid.string()) {}
  explicit PrefixedID(ULIDGenerator& generator) : PrefixedID(generator.next()) {}

  // Accepted when the text starts with the prefix (case-sensitive) and the rest is a ULID text;
  // the text is kept as given, lower-case ULID letters included.
  static std::optional<PrefixedID> fromRawValue(std::string_view text) {
    if (!text.starts_with(Tag::prefix) || !ULID::fromString(text.substr(Tag::prefix.size()))) return std::nullopt;
    PrefixedID id;
    id.rawValue_ = std::string(text);
    return id;
  }

  const std::string& rawValue() const noexcept { return rawValue_; }
  const std::string& description() const noexcept { return rawValue_; }
  ULID ulid() const { return ULID::fromString(std::string_view(rawValue_).substr(Tag::prefix.size())).value_or(ULID()); }

  bool operator==(const PrefixedID&) const = default;
  std::strong_ordering operator<=>(const PrefixedID& other) const noexcept {
    const int c = rawValue_.compare(other.rawValue_);
    return c == 0 ? std::strong_ordering::equal : (c < 0 ? std::strong_ordering::less : std::strong_ordering::greater);
  }

 private:
  std::string rawValue_;
};

using RunID = PrefixedID<RunIDPrefix>;
using ImageID = PrefixedID<ImageIDPrefix>;
using BaseImageID = PrefixedID<BaseImageIDPrefix>;
using BuildID = PrefixedID<BuildIDPrefix>;
using CustomImageID = PrefixedID<CustomImageIDPrefix>;
using MemoryLinkID = PrefixedID<MemoryLinkIDPrefix>;
using MemoryProposalID = PrefixedID<MemoryProposalIDPrefix>;

template <class Tag>
PrefixedID<Tag> readJSON(std::type_identity<PrefixedID<Tag>>, const codec::Json& json, codec::Reader& reader) {
  const auto text = codec::readValue<std::string>(json, reader);
  if (auto id = PrefixedID<Tag>::fromRawValue(text)) return std::move(*id);
  reader.dataCorrupted("Not a " + std::string(Tag::prefix) + " id: " + text);
}

template <class Tag>
codec::Json writeJSON(const PrefixedID<Tag>& id, codec::Writer& writer) {
  return codec::writeValue(id.rawValue(), writer);
}

// ---------------------------------------------------------------------------------------------
// VM identifiers

class VMID {
 public:
  static constexpr std::string_view prefix = "vm-";

  VMID() = default;
  // Any text makes a VMID; only a well-formed one has a number.
  explicit VMID(std::string rawValue) : rawValue_(std::move(rawValue)) {}
  explicit VMID(const char* rawValue) : rawValue_(rawValue) {}

  // "vm-" and the number, zero-padded to at least 3 digits; nothing for a number below 1.
  static std::optional<VMID> fromNumber(std::int64_t number);

  const std::string& rawValue() const noexcept { return rawValue_; }
  const std::string& description() const noexcept { return rawValue_; }

  // The number of a well-formed id: "vm-" and at least 3 digits, no leading "0" when there are
  // more than 3, a value from 1 to the largest signed 64-bit integer.
  std::optional<std::int64_t> number() const;

  bool operator==(const VMID&) const = default;
  // Ids with numbers in numeric order (vm-999 before vm-1000), then all others by text.
  std::strong_ordering operator<=>(const VMID& other) const;

 private:
  std::string rawValue_;
};

VMID readJSON(std::type_identity<VMID>, const codec::Json& json, codec::Reader& reader);
codec::Json writeJSON(const VMID& id, codec::Writer& writer);

// ---------------------------------------------------------------------------------------------
// Any image identifier

class AnyImageID {
 public:
  enum class Case : std::uint8_t { golden, base, custom };  // numbered 0, 1, 2 in hashing
  using Payload = std::variant<ImageID, BaseImageID, CustomImageID>;

  AnyImageID() = default;
  AnyImageID(ImageID id) : payload_(std::move(id)) {}
  AnyImageID(BaseImageID id) : payload_(std::move(id)) {}
  AnyImageID(CustomImageID id) : payload_(std::move(id)) {}

  // The golden, then the base, then the custom form; the prefixes exclude each other.
  static std::optional<AnyImageID> fromRawValue(std::string_view text);

  Case kind() const noexcept { return static_cast<Case>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }
  const std::string& rawValue() const noexcept;
  const std::string& description() const noexcept { return rawValue(); }

  bool operator==(const AnyImageID&) const = default;

 private:
  Payload payload_;
};

AnyImageID readJSON(std::type_identity<AnyImageID>, const codec::Json& json, codec::Reader& reader);
codec::Json writeJSON(const AnyImageID& id, codec::Writer& writer);

// ---------------------------------------------------------------------------------------------
// Random UUIDs

enum class UUIDLetters : std::uint8_t { lower, upper };

// A new version 4 UUID from getrandom as its 36-character text (8-4-4-4-12 hex digits), its
// letters in the case asked for. Throws NimbarError (internal) when the generator fails.
std::string newUUIDText(UUIDLetters letters = UUIDLetters::lower);

// ---------------------------------------------------------------------------------------------
// Agent session ids

namespace AgentSessionId {

inline constexpr std::size_t length = 36;

// A lowercase UUID text in the 8-4-4-4-12 grouping, exactly 36 bytes.
bool isValid(std::string_view text) noexcept;

// Every element with each occurrence of `placeholder` replaced by `sessionId` (left to right,
// without overlap); nothing when the session id is not valid. An empty placeholder matches
// nothing, so the elements come back unchanged.
std::optional<std::vector<std::string>> substitute(const std::vector<std::string>& arguments,
                                                   std::string_view placeholder, std::string_view sessionId);
inline std::optional<std::vector<std::string>> substitute(const std::vector<std::string>& arguments,
                                                          std::string_view sessionId) {
  return substitute(arguments, "{session}", sessionId);
}

}  // namespace AgentSessionId

}  // namespace nimbar

template <>
struct std::hash<nimbar::ULID> {
  std::size_t operator()(const nimbar::ULID& id) const noexcept {
    const auto hi = static_cast<std::uint64_t>(id.value >> 64);
    const auto lo = static_cast<std::uint64_t>(id.value);
    return std::hash<std::uint64_t>{}(hi) ^ (std::hash<std::uint64_t>{}(lo) + 0x9e3779b97f4a7c15ULL + (hi << 6) + (hi >> 2));
  }
};

template <class Tag>
struct std::hash<nimbar::PrefixedID<Tag>> {
  std::size_t operator()(const nimbar::PrefixedID<Tag>& id) const noexcept {
    return std::hash<std::string>{}(id.rawValue());
  }
};

template <>
struct std::hash<nimbar::VMID> {
  std::size_t operator()(const nimbar::VMID& id) const noexcept { return std::hash<std::string>{}(id.rawValue()); }
};

template <>
struct std::hash<nimbar::AnyImageID> {
  std::size_t operator()(const nimbar::AnyImageID& id) const noexcept {
    const std::size_t h = std::hash<std::size_t>{}(id.payload().index());
    return h ^ (std::hash<std::string>{}(id.rawValue()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
