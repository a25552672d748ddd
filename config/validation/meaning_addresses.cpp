// Firewall (blocked addresses and countries) and network range checks: the address forms are
// those of inet_pton, and a text holding NUL, which inet_pton would cut short, is never one.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <unordered_map>
#include <utility>

#include "config/validation/meaning_checks.h"
#include "kit/unicode/unicode.h"

namespace nimbar::config {
namespace {

bool pton(int family, std::string_view text, void* out) {
  if (text.find('\0') != std::string_view::npos) return false;
  return ::inet_pton(family, std::string(text).c_str(), out) == 1;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

using EntryCheck = std::function<std::optional<MeaningProblem>(std::string_view)>;

std::vector<Diagnostic> checkList(const KeyPath& path, const ConfigNode& list, std::int64_t max, std::string_view noun,
                                  const EntryCheck& entry) {
  const auto* items = list.sequence();
  if (items == nullptr) return {};
  std::vector<Diagnostic> out;
  if (static_cast<std::int64_t>(items->size()) > max)
    out.push_back(MeaningDiagnostic::make(
        list.mark(), path,
        std::to_string(items->size()) + " " + std::string(noun) + " are listed; at most " + std::to_string(max) +
            " are allowed",
        "remove entries until " + std::to_string(max) + " or fewer are left"));
  for (std::size_t i = 0; i < items->size(); ++i) {
    const ConfigNode& item = (*items)[i];
    if (item.stringValue() == nullptr) continue;
    if (auto problem = entry(*item.stringValue()))
      out.push_back(MeaningDiagnostic::make(item.mark(), path.appendingIndex(static_cast<std::int64_t>(i)),
                                            problem->problem, problem->hint));
  }
  return out;
}

const std::string kGeneralAddressHint =
    "write an address such as 203.0.113.7 or 2001:db8::1, or a range such as 203.0.113.0/24, with nothing before or "
    "after it";

// A 128-bit number as (high, low) halves; pairs compare in the right order.
using U128 = std::pair<std::uint64_t, std::uint64_t>;

// The low `bits` bits set (0 to 64), without shifting a 64-bit one by 64.
std::uint64_t lowBits(std::int64_t bits) {
  return bits >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << bits) - 1;
}

}  // namespace

bool FirewallChecks::isIPv4(std::string_view text) {
  std::array<unsigned char, 4> buf{};
  return pton(AF_INET, text, buf.data());
}

bool FirewallChecks::isIPv6(std::string_view text) {
  std::array<unsigned char, 16> buf{};
  return pton(AF_INET6, text, buf.data());
}

bool FirewallChecks::hasLeadingZeroPart(std::string_view text) {
  auto colon = text.rfind(':');
  std::string_view part = colon == std::string_view::npos ? text : text.substr(colon + 1);
  if (part.find('.') == std::string_view::npos) return false;
  for (auto piece : split(part, '.'))
    if (piece.size() > 1 && piece.front() == '0') return true;
  return false;
}

bool FirewallChecks::cutsTheMappedRange(std::string_view host, std::int64_t length) {
  if (length < 0 || length > 128) return false;
  std::array<unsigned char, 16> bytes{};
  if (!pton(AF_INET6, host, bytes.data())) return false;
  U128 value{0, 0};
  for (std::size_t i = 0; i < 8; ++i) value.first = (value.first << 8) | bytes[i];
  for (std::size_t i = 8; i < 16; ++i) value.second = (value.second << 8) | bytes[i];
  // The host mask holds 128 - length bits; with length 0 it is all 128, set directly.
  const std::int64_t hostBits = 128 - length;
  const U128 mask{hostBits > 64 ? lowBits(hostBits - 64) : 0, lowBits(std::min<std::int64_t>(hostBits, 64))};
  const U128 first{value.first & ~mask.first, value.second & ~mask.second};
  const U128 last{value.first | mask.first, value.second | mask.second};
  const U128 mappedFirst{0, std::uint64_t(0xFFFF) << 32};
  const U128 mappedLast{0, mappedFirst.second | 0xFFFFFFFFu};
  auto inside = [&](U128 v) { return v >= mappedFirst && v <= mappedLast; };
  return inside(first) != inside(last);
}

std::optional<MeaningProblem> FirewallChecks::addressProblem(std::string_view entry) {
  const std::string q = MeaningDiagnostic::escaped(entry);
  if (entry.find('%') != std::string_view::npos)
    return MeaningProblem{q + " has a zone id (the part after %)",
                          "remove the zone id; a blocked address holds no interface name"};
  const auto pieces = split(entry, '/');
  if (pieces.size() > 2) return MeaningProblem{q + " is not an address or an address range", kGeneralAddressHint};
  const std::string_view host = pieces[0];
  if (hasLeadingZeroPart(host))
    return MeaningProblem{q + " has a part of an IPv4 address with a leading zero, which some tools read as octal",
                          "write each part of the IPv4 address without leading zeros, such as 10.0.0.1"};
  int width = 0;
  if (isIPv4(host)) width = 32;
  else if (isIPv6(host)) width = 128;
  else return MeaningProblem{q + " is not an address or an address range", kGeneralAddressHint};
  if (pieces.size() == 1) return std::nullopt;
  const std::string_view p = pieces[1];
  int value = 0;
  const bool outOfRange = p.empty() || p.size() > 3 || !allDigits(p) ||
                          (std::from_chars(p.data(), p.data() + p.size(), value), value > width);
  if (outOfRange)
    return MeaningProblem{q + " has the prefix length " + MeaningDiagnostic::escaped(p) + "; an " +
                              (width == 32 ? "IPv4" : "IPv6") + " range takes 0 to " + std::to_string(width),
                          "write the prefix length as a whole number from 0 to " + std::to_string(width)};
  if (p.size() > 1 && p.front() == '0')
    return MeaningProblem{q + " has a prefix length with a leading zero", "write the prefix length without leading zeros"};
  if (width == 128 && cutsTheMappedRange(host, value))
    return MeaningProblem{q + " starts or ends inside the IPv4-mapped range ::ffff:0:0/96, which Nimbar checks as IPv4",
                          "block the IPv4 part as IPv4 addresses, and use an IPv6 range that holds all of "
                          "::ffff:0:0/96 or none of it"};
  return std::nullopt;
}

std::optional<MeaningProblem> FirewallChecks::countryProblem(std::string_view code) {
  if (code.size() == 2 && code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z') return std::nullopt;
  return MeaningProblem{MeaningDiagnostic::escaped(code) + " is not a country code of two upper-case letters",
                        "write the ISO 3166 code of the country, such as KP"};
}

std::vector<Diagnostic> FirewallChecks::checkAddresses(const KeyPath& path, const ConfigNode& list) {
  return checkList(path, list, maxAddresses, "addresses and ranges", addressProblem);
}

std::vector<Diagnostic> FirewallChecks::checkCountries(const KeyPath& path, const ConfigNode& list) {
  return checkList(path, list, maxCountries, "countries", countryProblem);
}

std::vector<Diagnostic> FirewallChecks::check(const MeaningFile& file) {
  std::vector<Diagnostic> out;
  const KeyPath addresses = KeyPath::keys({"network", "blockAddresses"});
  const KeyPath countries = KeyPath::keys({"network", "blockCountries"});
  for (const auto& block : file.runBlocks()) {
    if (const ConfigNode* list = block.node.node(addresses)) {
      auto found = checkAddresses(joined(block.path, addresses), *list);
      out.insert(out.end(), found.begin(), found.end());
    }
    if (const ConfigNode* list = block.node.node(countries)) {
      auto found = checkCountries(joined(block.path, countries), *list);
      out.insert(out.end(), found.begin(), found.end());
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Ranges

std::optional<MeaningCIDR> MeaningCIDR::parse(std::string_view text) {
  const auto parts = split(text, '/');
  if (parts.size() != 2) return std::nullopt;
  const std::string_view p = parts[1];
  // Digits only: a sign is refused although a plain integer reading would take it.
  if (p.empty() || !allDigits(p)) return std::nullopt;
  std::int64_t prefix = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
  if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  if (pton(AF_INET, parts[0], bytes.data())) {
    if (prefix > 32) return std::nullopt;
    return MeaningCIDR{{bytes.begin(), bytes.begin() + 4}, prefix};
  }
  if (pton(AF_INET6, parts[0], bytes.data())) {
    if (prefix > 128) return std::nullopt;
    return MeaningCIDR{{bytes.begin(), bytes.end()}, prefix};
  }
  return std::nullopt;
}

bool MeaningCIDR::isInside(const MeaningCIDR& outer) const {
  if (address.size() != outer.address.size() || prefix < outer.prefix) return false;
  std::int64_t remaining = outer.prefix;
  for (std::size_t i = 0; i < address.size() && remaining > 0; ++i, remaining -= 8) {
    if (remaining >= 8) {
      if (address[i] != outer.address[i]) return false;
    } else {
      const auto mask = static_cast<std::uint8_t>(0xFF << (8 - remaining));
      if ((address[i] & mask) != (outer.address[i] & mask)) return false;
    }
  }
  return true;
}

const std::vector<MeaningCIDR>& NetworkChecks::privateRanges() {
  static const std::vector<MeaningCIDR> ranges = [] {
    std::vector<MeaningCIDR> out;
    for (std::string_view text : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "fc00::/7"})
      if (auto r = MeaningCIDR::parse(text)) out.push_back(*r);
    return out;
  }();
  return ranges;
}

std::optional<std::string> NetworkChecks::pathPatternProblem(std::string_view pattern) {
  if (!pattern.starts_with('/')) return "it must start with /";
  const auto segments = split(pattern.substr(1), '/');
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string_view s = segments[i];
    const bool last = i + 1 == segments.size();
    if (unicode::anyScalar(s, [](char32_t c) { return unicode::isWhiteSpace(c); }))
      return "it contains white space";
    if (s == "*") continue;
    if (s == "**") {
      if (last) continue;
      return "** may only end the pattern";
    }
    if (s.empty()) {
      if (last) continue;
      return "it has an empty segment (//)";
    }
    if (s.find('*') != std::string_view::npos) return "* must be a whole segment";
  }
  return std::nullopt;
}

std::vector<NetworkChecks::RuleList> NetworkChecks::ruleLists(const MeaningFile& file) {
  std::vector<RuleList> out;
  const KeyPath allow = KeyPath::keys({"network", "allow"});
  for (const auto& block : file.runBlocks())
    if (const ConfigNode* list = block.node.node(allow); list != nullptr && list->sequence() != nullptr)
      out.push_back({joined(block.path, allow), *list});
  if (file.kind() == "Project") {
    const KeyPath build = KeyPath::keys({"image", "build", "network", "allow"});
    if (const ConfigNode* list = file.root().node(build); list != nullptr && list->sequence() != nullptr)
      out.push_back({build, *list});
  }
  return out;
}

std::vector<Diagnostic> NetworkChecks::check(const MeaningFile& file) {
  std::vector<Diagnostic> out;
  const KeyPath allowPrivate = KeyPath::keys({"network", "allowPrivate"});
  for (const auto& block : file.runBlocks()) {
    const ConfigNode* list = block.node.node(allowPrivate);
    if (list == nullptr || list->sequence() == nullptr) continue;
    const KeyPath listPath = joined(block.path, allowPrivate);
    const auto& items = *list->sequence();
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string* text = items[i].stringValue();
      if (text == nullptr) continue;
      const KeyPath itemPath = listPath.appendingIndex(static_cast<std::int64_t>(i));
      const auto range = MeaningCIDR::parse(*text);
      if (!range) {
        out.push_back(MeaningDiagnostic::make(items[i].mark(), itemPath,
                                              MeaningDiagnostic::escaped(*text) + " is not an address range",
                                              "write an IPv4 or IPv6 range as address/prefix length, such as "
                                              "10.0.0.0/8 or fd00::/8, with nothing before or after it"));
        continue;
      }
      const auto& ranges = privateRanges();
      if (std::none_of(ranges.begin(), ranges.end(), [&](const auto& r) { return range->isInside(r); }))
        out.push_back(MeaningDiagnostic::make(
            items[i].mark(), itemPath,
            MeaningDiagnostic::quoted(*text) +
                " is not inside a private range (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10, fc00::/7)",
            "allowPrivate only opens a range inside those; addresses of this computer, loopback and link-local stay "
            "blocked"));
    }
  }
  for (const auto& list : ruleLists(file)) {
    const auto& rules = *list.node.sequence();
    std::unordered_map<std::string, SourceMark> firstUse;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const ConfigNode* id = rules[i]["id"];
      if (id == nullptr || id->stringValue() == nullptr) continue;
      auto [it, added] = firstUse.emplace(*id->stringValue(), id->mark());
      if (added) continue;
      out.push_back(MeaningDiagnostic::make(
          id->mark(), list.path.appendingIndex(static_cast<std::int64_t>(i)).appendingKey("id"),
          "rule id " + MeaningDiagnostic::quoted(*id->stringValue()) + " is already used",
          "give each rule in " + list.path.description() + " its own id", it->second));
    }
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const ConfigNode* paths = rules[i]["paths"];
      if (paths == nullptr || paths->sequence() == nullptr) continue;
      const auto& items = *paths->sequence();
      for (std::size_t j = 0; j < items.size(); ++j) {
        const std::string* text = items[j].stringValue();
        if (text == nullptr) continue;
        if (auto reason = pathPatternProblem(*text))
          out.push_back(MeaningDiagnostic::make(
              items[j].mark(),
              list.path.appendingIndex(static_cast<std::int64_t>(i))
                  .appendingKey("paths")
                  .appendingIndex(static_cast<std::int64_t>(j)),
              MeaningDiagnostic::quoted(*text) + " is not a path pattern: " + *reason,
              "start with /; use * for one whole segment and ** only at the end"));
      }
    }
  }
  return out;
}

}  // namespace nimbar::config
