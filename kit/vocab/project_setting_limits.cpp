#include "kit/vocab/project_setting_limits.h"

#include <utility>

#include "kit/unicode/unicode.h"
#include "kit/unicode/utf8.h"

namespace nimbar::ProjectSettingLimits {

namespace {

constexpr bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isHostLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!isAsciiAlnum(c) && c != '-') return false;
  return true;
}

}  // namespace

bool isMcpServerName(std::string_view text) noexcept {
  if (text.empty() || std::cmp_greater(text.size(), maxMcpNameBytes)) return false;
  for (char c : text)
    if (!isAsciiAlnum(c) && c != '-' && c != '_') return false;
  return true;
}

bool isHostPatternForm(std::string_view text) noexcept {
  if (text.empty() || std::cmp_greater(text.size(), maxHostBytes)) return false;
  if (text.starts_with("*.")) text.remove_prefix(2);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (!isHostLabel(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool hasControl(std::string_view text) { return unicode::hasControl(text); }

bool isVolumeForm(std::string_view text) {
  return text.starts_with('/') && text != "/" && !std::cmp_greater(text.size(), maxPathBytes) && !hasControl(text);
}

}  // namespace nimbar::ProjectSettingLimits
