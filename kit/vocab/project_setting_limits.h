// The one table of limits and text tests of the run settings that the start request, the
// configuration checks, the MCP server records and the guest protocol share.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace nimbar {

struct ClosedRange {
  std::int64_t lower;
  std::int64_t upper;
  constexpr bool contains(std::int64_t v) const { return v >= lower && v <= upper; }
  bool operator==(const ClosedRange&) const = default;
};

namespace ProjectSettingLimits {

inline constexpr std::int64_t maxKeyBytes = 64;
inline constexpr std::int64_t maxValueBytes = 256;
inline constexpr std::int64_t maxVolumes = 8;
inline constexpr std::int64_t maxPathBytes = 1024;
inline constexpr std::int64_t maxAgentValueBytes = 64;
inline constexpr std::int64_t maxPorts = 16;
inline constexpr std::int64_t maxBlockAddresses = 256;
inline constexpr std::int64_t maxBlockCountries = 250;
inline constexpr std::int64_t maxHostPatterns = 1024;
inline constexpr std::int64_t maxHostBytes = 253;
inline constexpr std::int64_t maxEntryBytes = 64;
inline constexpr ClosedRange contextSizeRange{100000, 1000000};
inline constexpr std::string_view contextSizeAuto = "auto";
inline constexpr ClosedRange contextWarnAtRange{50, 95};
inline constexpr ClosedRange contextActAtRange{60, 99};
inline constexpr std::int64_t contextWarnAtDefault = 70;
inline constexpr std::int64_t contextActAtDefault = 90;
inline constexpr std::array<std::string_view, 3> contextAtActValues{"notify", "compact", "pause"};
inline constexpr std::int64_t maxMcpServers = 32;
inline constexpr std::int64_t maxMcpNameBytes = 64;
inline constexpr std::array<std::string_view, 3> autoLevelValues{"off", "suggest", "apply"};
inline constexpr std::array<std::string_view, 2> autoProviderValues{"rules", "local-model"};

// 1 to 64 bytes of ASCII letters, digits, '-' and '_'.
bool isMcpServerName(std::string_view text) noexcept;
// A host name, or "*." and a host name: at most 253 bytes in all, labels of 1 to 63 ASCII letters,
// digits and '-' that neither begin nor end with '-'.
bool isHostPatternForm(std::string_view text) noexcept;
// Holds a C0 or C1 control, a line or paragraph separator, or a format character other than the
// zero-width joiner and non-joiner. Bytes that are not UTF-8 count as control.
bool hasControl(std::string_view text);
// An absolute path other than "/", at most 1024 bytes, without control characters.
bool isVolumeForm(std::string_view text);

}  // namespace ProjectSettingLimits

}  // namespace nimbar
