// The meaning checks: what the values of a settings file mean together and against the world
// outside it. Each area is a namespace of pure functions with a `check(MeaningFile)` entry and,
// where the run start or the daemon's setting input need them, the single-value rules and limits.
// Checks never throw and never stop at the first fault; values of the wrong type are left to the
// schema pass.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/validation/meaning_file.h"
#include "kit/vocab/project_setting_limits.h"

namespace nimbar::config {

namespace PathChecks {
std::vector<Diagnostic> check(const MeaningFile& file);
}

namespace ContextChecks {
inline constexpr std::int64_t minimumSize = 100000;
inline constexpr std::int64_t maximumSize = 1000000;
inline constexpr std::string_view autoSize = "auto";
std::optional<MeaningProblem> sizeProblem(std::string_view text);
std::optional<std::int64_t> tokens(std::string_view text);
std::vector<Diagnostic> checkRun(const KeyPath& path, const ConfigNode& run);
std::vector<Diagnostic> check(const MeaningFile& file);
}  // namespace ContextChecks

namespace ContradictionChecks {
enum class Dimension : std::uint8_t { filesystem, network };
struct Decider {
  KeyPath path;
  SourceMark mark;
  std::string written;
  std::string mode;
  bool byProfile = false;
};
KeyPath modeKey(Dimension dimension);
std::optional<std::string> valueOfProfile(Dimension dimension, std::string_view profile);
std::optional<Decider> decider(Dimension dimension, const MeaningFile::RunBlock& block, const MeaningFile& file);
std::vector<Diagnostic> check(const MeaningFile& file);
}  // namespace ContradictionChecks

namespace AutoModelChecks {
inline constexpr std::string_view autoValue = "auto";
struct Refusal {
  std::string keyPath;
  std::string message;
  bool operator==(const Refusal&) const = default;
};
std::vector<Refusal> refusals(const ConfigNode& tree, const std::vector<std::string>& agentModels);
}  // namespace AutoModelChecks

namespace ImageChecks {
inline constexpr std::string_view defaultOS = "linux";
std::vector<Diagnostic> check(const MeaningFile& file);
const BaseDefinition* base(const MeaningFile::ImageSection& section, const MeaningFile& file);
bool isSHA256(std::string_view text);
}  // namespace ImageChecks

namespace UserChecks {
inline constexpr std::array<std::string_view, 2> builtInUsers{"agent", "root"};
std::vector<Diagnostic> check(const MeaningFile& file);
}  // namespace UserChecks

namespace FirewallChecks {
inline constexpr std::int64_t maxAddresses = ProjectSettingLimits::maxBlockAddresses;
inline constexpr std::int64_t maxCountries = ProjectSettingLimits::maxBlockCountries;
std::vector<Diagnostic> check(const MeaningFile& file);
std::vector<Diagnostic> checkAddresses(const KeyPath& path, const ConfigNode& list);
std::vector<Diagnostic> checkCountries(const KeyPath& path, const ConfigNode& list);
std::optional<MeaningProblem> addressProblem(std::string_view entry);
std::optional<MeaningProblem> countryProblem(std::string_view code);
bool hasLeadingZeroPart(std::string_view text);
// inet_pton's strict forms; a text holding NUL is never an address.
bool isIPv4(std::string_view text);
bool isIPv6(std::string_view text);
bool cutsTheMappedRange(std::string_view host, std::int64_t length);
}  // namespace FirewallChecks

// One address range as written: the bits behind the prefix are kept.
struct MeaningCIDR {
  std::vector<std::uint8_t> address;  // 4 or 16 bytes, network order
  std::int64_t prefix = 0;
  bool operator==(const MeaningCIDR&) const = default;

  static std::optional<MeaningCIDR> parse(std::string_view text);
  bool isInside(const MeaningCIDR& outer) const;
};

namespace NetworkChecks {
const std::vector<MeaningCIDR>& privateRanges();
struct RuleList {
  KeyPath path;
  ConfigNode node;
};
std::vector<RuleList> ruleLists(const MeaningFile& file);
std::optional<std::string> pathPatternProblem(std::string_view pattern);
std::vector<Diagnostic> check(const MeaningFile& file);
}  // namespace NetworkChecks

namespace PortChecks {
inline constexpr std::int64_t maxCount = ProjectSettingLimits::maxPorts;
inline constexpr std::int64_t lowestMacPort = 1024;
inline constexpr std::int64_t highestPort = 65535;
struct Mapping {
  std::int64_t macPort = 0;  // the host's port
  std::int64_t guestPort = 0;
  bool operator==(const Mapping&) const = default;
};
std::optional<MeaningProblem> entryProblem(std::string_view entry);
std::optional<Mapping> parse(std::string_view entry);
std::vector<Diagnostic> checkList(const KeyPath& path, const ConfigNode& list);
std::vector<Diagnostic> check(const MeaningFile& file);
}  // namespace PortChecks

namespace VolumeChecks {
inline constexpr std::int64_t maxCount = 8;
inline constexpr std::int64_t maxPathBytes = 1024;
bool isUnder(std::span<const std::string> a, std::span<const std::string> b);
std::vector<Diagnostic> checkList(const KeyPath& path, const ConfigNode& list);
std::vector<Diagnostic> check(const MeaningFile& file);
}  // namespace VolumeChecks

namespace McpChecks {
inline constexpr std::int64_t maxCount = ProjectSettingLimits::maxMcpServers;
inline constexpr std::int64_t maxNameBytes = ProjectSettingLimits::maxMcpNameBytes;
inline constexpr std::int64_t maxHostsPerServer = ProjectSettingLimits::maxMcpServers;
bool isValidName(std::string_view name);
std::optional<MeaningProblem> nameProblem(std::string_view name);
std::optional<MeaningProblem> listProblem(std::span<const std::string> names);
std::vector<Diagnostic> checkList(const KeyPath& path, const ConfigNode& list);
std::vector<Diagnostic> checkServers(const KeyPath& path, const ConfigNode& servers);
std::vector<Diagnostic> check(const MeaningFile& file);
}  // namespace McpChecks

}  // namespace nimbar::config
