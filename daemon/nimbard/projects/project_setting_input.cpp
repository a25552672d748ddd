#include "daemon/nimbard/projects/project_setting_input.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <vector>

#include "config/validation/meaning_checks.h"
#include "config/validation/meaning_file.h"
#include "kit/activity/geo_table.h"
#include "kit/unicode/unicode.h"
#include "kit/vocab/project_setting_limits.h"

namespace nimbar::daemon {
namespace {

namespace FirewallChecks = config::FirewallChecks;
namespace McpChecks = config::McpChecks;
namespace PortChecks = config::PortChecks;

// Example names from the domain reserved for documentation.
constexpr std::string_view kExampleHost = "api.example.com";
constexpr std::string_view kExampleWildcard = "*.example.com";

struct CountryTableLocation {
  std::mutex mutex;
  std::optional<std::filesystem::path> location;
};

CountryTableLocation& tableLocation() {
  static CountryTableLocation held;
  return held;
}

std::optional<std::int64_t> maximum(RunSettingKey key) {
  switch (key) {
    case RunSettingKey::networkDeny:
    case RunSettingKey::networkTLSPassthrough: return ProjectSettingLimits::maxHostPatterns;
    case RunSettingKey::networkBlockAddresses: return FirewallChecks::maxAddresses;
    case RunSettingKey::networkBlockCountries: return FirewallChecks::maxCountries;
    case RunSettingKey::filesystemVolumes: return ProjectSettingLimits::maxVolumes;
    case RunSettingKey::ports: return PortChecks::maxCount;
    case RunSettingKey::agentMcpAllow: return McpChecks::maxCount;
    default: return std::nullopt;
  }
}

std::string quotedEntry(std::string_view entry) {
  return config::MeaningDiagnostic::escaped(unicode::graphemePrefix(entry, 80));
}

// The prefix length of an address range: the second non-empty piece between "/"s, in decimal.
std::optional<std::int64_t> prefixLength(std::string_view entry) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= entry.size()) {
    const std::size_t slash = entry.find('/', start);
    const std::string_view piece = entry.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (pieces.size() < 2) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(pieces[1].data(), pieces[1].data() + pieces[1].size(), value);
  if (ec != std::errc() || end != pieces[1].data() + pieces[1].size()) return std::nullopt;
  return value;
}

std::optional<std::string> entryProblem(RunSettingKey key, std::string_view entry, const std::string& label,
                                        std::set<std::int64_t>& macPorts) {
  const auto tooLong = [&] { return entry.size() > static_cast<std::size_t>(ProjectSettingLimits::maxEntryBytes); };
  switch (key) {
    case RunSettingKey::networkBlockAddresses: {
      const std::string generic = label + " is not an IP address or an address range.";
      if (tooLong()) return generic;
      const std::string_view address = entry.substr(0, entry.find('/'));
      if (FirewallChecks::hasLeadingZeroPart(address)) {
        return label +
               " has a part of an IPv4 address with a leading zero, which some tools read as octal. Write 10.0.0.1, "
               "not 010.0.0.1.";
      }
      if (const auto length = prefixLength(entry);
          length && FirewallChecks::isIPv6(address) && FirewallChecks::cutsTheMappedRange(address, *length)) {
        return label +
               " starts or ends inside the IPv4-mapped range ::ffff:0:0/96, which Nimbar checks as IPv4. Block the "
               "IPv4 part as IPv4 addresses, and use an IPv6 range that holds all of ::ffff:0:0/96 or none of it.";
      }
      if (FirewallChecks::addressProblem(entry)) return generic;
      return std::nullopt;
    }
    case RunSettingKey::networkBlockCountries:
      if (FirewallChecks::countryProblem(entry)) return label + " is not a country code of two upper-case letters.";
      return std::nullopt;
    case RunSettingKey::filesystemVolumes:
      if (!ProjectSettingLimits::isVolumeForm(entry)) return label + " is not an absolute path of this computer.";
      return std::nullopt;
    case RunSettingKey::ports: {
      const auto mapping = tooLong() || PortChecks::entryProblem(entry) ? std::nullopt : PortChecks::parse(entry);
      if (!mapping) return label + " is not a port of 1024 or more on this computer, such as 3000 or 8080:3000.";
      if (!macPorts.insert(mapping->macPort).second) {
        return label + " uses port " + std::to_string(mapping->macPort) + " of this computer a second time.";
      }
      return std::nullopt;
    }
    case RunSettingKey::agentMcpAllow:
      if (!McpChecks::isValidName(entry)) {
        return label + " is not an MCP server name of 1 to " + std::to_string(McpChecks::maxNameBytes) +
               " ASCII letters, digits, '-' and '_'.";
      }
      return std::nullopt;
    case RunSettingKey::networkDeny:
    case RunSettingKey::networkTLSPassthrough:
      if (!ProjectSettingLimits::isHostPatternForm(entry)) {
        return label + " is not a host such as " + std::string(kExampleHost) + " or " + std::string(kExampleWildcard) + ".";
      }
      if (key == RunSettingKey::networkTLSPassthrough && ProjectSettingInput::isTooWideForBypass(entry)) {
        return label +
               " would turn inspection off for every name under a public suffix. Name a base of two labels or more, "
               "such as " + std::string(kExampleWildcard) + ".";
      }
      return std::nullopt;
    default:
      return "the value is not valid.";
  }
}

std::optional<std::string> readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

bool ProjectSettingInput::isTooWideForBypass(std::string_view pattern) {
  if (!pattern.starts_with("*.")) return false;
  return pattern.substr(2).find('.') == std::string_view::npos;
}

std::optional<std::filesystem::path> ProjectSettingInput::countryTable() {
  auto& held = tableLocation();
  std::lock_guard lock(held.mutex);
  return held.location;
}

void ProjectSettingInput::setCountryTable(std::filesystem::path location) {
  auto& held = tableLocation();
  std::lock_guard lock(held.mutex);
  held.location = std::move(location);
}

std::optional<std::string> ProjectSettingInput::listProblem(RunSettingKey key, std::span<const std::string> values,
                                                            bool quoting,
                                                            const std::optional<std::filesystem::path>& table) {
  const auto most = maximum(key);
  if (!most) return "the value is not valid.";
  if (values.size() > static_cast<std::size_t>(*most)) {
    return "the list has " + std::to_string(values.size()) + " entries; at most " + std::to_string(*most) +
           " are allowed.";
  }
  std::set<std::int64_t> macPorts;
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::string label = "entry " + std::to_string(i + 1);
    if (ProjectSettingLimits::hasControl(values[i])) return label + " holds a control or format character.";
    if (quoting) label += " (" + quotedEntry(values[i]) + ")";
    if (auto problem = entryProblem(key, values[i], label, macPorts)) return problem;
  }
  if (std::set<std::string_view>(values.begin(), values.end()).size() < values.size()) return "an entry is there twice.";
  if (key != RunSettingKey::networkBlockCountries || values.empty()) return std::nullopt;

  const std::optional<std::filesystem::path> location = table ? table : countryTable();
  const std::optional<std::string> bytes = location ? readAll(*location) : std::nullopt;
  const std::optional<GeoTable> countries = bytes ? GeoTable::load(*bytes) : std::nullopt;
  if (!countries) {
    return "the country table of Nimbar is missing or cannot be read, so the country codes cannot be checked. "
           "Reinstall Nimbar, or save an empty list to block no country.";
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (countries->isKnown(values[i])) continue;
    std::string label = "entry " + std::to_string(i + 1);
    if (quoting) label += " (" + quotedEntry(values[i]) + ")";
    return label + " is a country code the country table (" + countries->label() +
           ") does not know. Use a two-letter ISO 3166 code such as KP.";
  }
  return std::nullopt;
}

}  // namespace nimbar::daemon
