#include "kit/foundation/identifiers.h"

#include <sys/random.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <limits>

#include "kit/foundation/nimbar_error.h"

namespace nimbar {
namespace {

// Digit value of each ASCII character in the alphabet, -1 elsewhere.
constexpr std::array<std::int8_t, 128> kDigits = [] {
  std::array<std::int8_t, 128> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < ULID::alphabet.size(); ++i)
    t[static_cast<unsigned char>(ULID::alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();


}  // namespace

// ---------------------------------------------------------------------------------------------
// ULID

ULID::ULID(std::uint64_t timeMilliseconds, std::span<const std::uint8_t> random) {
  UInt128 r = 0;
  for (std::size_t i = 0; i < 10; ++i) r = (r << 8) | (i < random.size() ? random[i] : 0);
  value = (UInt128(timeMilliseconds & 0xFFFF'FFFF'FFFFULL) << 80) | r;
}

std::optional<ULID> ULID::fromString(std::string_view text) {
  if (text.size() != 26) return std::nullopt;
  UInt128 v = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Bytes of other characters are refused outright: a full Unicode upper-casing would turn
    // some of them into alphabet letters ("ß" into "SS").
    if (c >= 0x80) return std::nullopt;
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    const int d = kDigits[c];
    if (d < 0 || (i == 0 && d > 7)) return std::nullopt;
    v = (v << 5) | static_cast<UInt128>(d);
  }
  return ULID(v);
}

std::string ULID::string() const {
  std::string out(26, '0');
  for (std::size_t i = 0; i < 26; ++i)
    out[i] = alphabet[static_cast<std::size_t>((value >> (5 * (25 - i))) & 31)];
  return out;
}

ULID readJSON(std::type_identity<ULID>, const codec::Json& json, codec::Reader& reader) {
  const auto text = codec::readValue<std::string>(json, reader);
  if (auto id = ULID::fromString(text)) return *id;
  reader.dataCorrupted("Not a ULID: " + text);
}

codec::Json writeJSON(const ULID& id, codec::Writer& writer) { return codec::writeValue(id.string(), writer); }

// ---------------------------------------------------------------------------------------------
// ULIDGenerator

std::uint64_t ULIDGenerator::systemClock() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return millisecondsSince1970(ts.tv_sec, ts.tv_nsec);
}

std::uint64_t ULIDGenerator::millisecondsSince1970(std::int64_t seconds, std::int64_t nanoseconds) noexcept {
  // A clock set before 1970 has no ULID time; it reads as the earliest one.
  if (seconds < 0 || nanoseconds < 0) return 0;
  std::uint64_t ms = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(seconds), 1000u, &ms) ||
      __builtin_add_overflow(ms, static_cast<std::uint64_t>(nanoseconds) / 1'000'000, &ms))
    return UINT64_MAX;
  return ms;
}

std::vector<std::uint8_t> ULIDGenerator::secureRandom(std::int64_t count) {
  if (count <= 0) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw NimbarError(NimbarError::Code::internal, "The system's secure random number generator failed.");
    }
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::string newUUIDText(UUIDLetters letters) {
  auto bytes = ULIDGenerator::secureRandom(16);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const char* digits = letters == UUIDLetters::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0F]);
  }
  return text;
}

ULID ULIDGenerator::next() {
  const std::uint64_t t = clock_();
  std::lock_guard lock(mutex_);
  const auto bytes = random_(10);
  const ULID candidate(t, bytes);
  // Taking last + 1 carries out of the random part into the time. At the largest value it wraps
  // to 0; the time part cannot get there before the year 10889.
  last_ = candidate.value > last_ ? candidate.value : last_ + 1;
  return ULID(last_);
}

// ---------------------------------------------------------------------------------------------
// VMID

std::optional<VMID> VMID::fromNumber(std::int64_t number) {
  if (number <= 0) return std::nullopt;
  std::string digits = std::to_string(number);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return VMID(std::string(prefix) + digits);
}

std::optional<std::int64_t> VMID::number() const {
  if (!std::string_view(rawValue_).starts_with(prefix)) return std::nullopt;
  const std::string_view rest = std::string_view(rawValue_).substr(prefix.size());
  if (rest.size() < 3) return std::nullopt;
  if (rest.size() >= 4 && rest[0] == '0') return std::nullopt;
  std::int64_t n = 0;
  for (const char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) return std::nullopt;
  }
  if (n < 1) return std::nullopt;
  return n;
}

std::strong_ordering VMID::operator<=>(const VMID& other) const {
  const auto a = number();
  const auto b = other.number();
  // Numbered ids come first so that the order stays transitive when well-formed and other ids
  // are mixed (vm-999 < vm-1000 by number, but "vm-1000" < "vm-5x" < "vm-999" by text).
  if (a && b) return *a <=> *b;
  if (a) return std::strong_ordering::less;
  if (b) return std::strong_ordering::greater;
  const int c = rawValue_.compare(other.rawValue_);
  return c == 0 ? std::strong_ordering::equal : (c < 0 ? std::strong_ordering::less : std::strong_ordering::greater);
}

VMID readJSON(std::type_identity<VMID>, const codec::Json& json, codec::Reader& reader) {
  return VMID(codec::readValue<std::string>(json, reader));
}

codec::Json writeJSON(const VMID& id, codec::Writer& writer) { return codec::writeValue(id.rawValue(), writer); }

// ---------------------------------------------------------------------------------------------
// AnyImageID

std::optional<AnyImageID> AnyImageID::fromRawValue(std::string_view text) {
  if (auto id = ImageID::fromRawValue(text)) return AnyImageID(std::move(*id));
  if (auto id = BaseImageID::fromRawValue(text)) return AnyImageID(std::move(*id));
  if (auto id = CustomImageID::fromRawValue(text)) return AnyImageID(std::move(*id));
  return std::nullopt;
}

const std::string& AnyImageID::rawValue() const noexcept {
  return std::visit([](const auto& id) -> const std::string& { return id.rawValue(); }, payload_);
}

AnyImageID readJSON(std::type_identity<AnyImageID>, const codec::Json& json, codec::Reader& reader) {
  const auto text = codec::readValue<std::string>(json, reader);
  if (auto id = AnyImageID::fromRawValue(text)) return std::move(*id);
  reader.dataCorrupted("Not an img_, base_ or cimg_ id: " + text);
}

codec::Json writeJSON(const AnyImageID& id, codec::Writer& writer) { return codec::writeValue(id.rawValue(), writer); }

// ---------------------------------------------------------------------------------------------
// AgentSessionId

namespace AgentSessionId {

bool isValid(std::string_view text) noexcept {
  if (text.size() != length) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::optional<std::vector<std::string>> substitute(const std::vector<std::string>& arguments,
                                                   std::string_view placeholder, std::string_view sessionId) {
  if (!isValid(sessionId)) return std::nullopt;
  if (placeholder.empty()) return arguments;
  std::vector<std::string> out;
  out.reserve(arguments.size());
  for (const auto& arg : arguments) {
    std::string s;
    std::size_t from = 0;
    for (std::size_t at = arg.find(placeholder); at != std::string::npos; at = arg.find(placeholder, from)) {
      s.append(arg, from, at - from);
      s.append(sessionId);
      from = at + placeholder.size();
    }
    s.append(arg, from, std::string::npos);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace AgentSessionId

}  // namespace nimbar
