#include "config/yaml/core_schema.h"

#include <locale.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace nimbar::config {
namespace {

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

std::size_t digitCount(std::string_view text, std::size_t from) noexcept {
  std::size_t n = 0;
  while (from + n < text.size() && isDigit(text[from + n])) ++n;
  return n;
}

int digitValue(char c, int base) noexcept {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}

// Decimal text to the nearest double, independent of the process locale.
double parseDouble(const std::string& text, bool& failed) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char* end = nullptr;
  const double value = strtod_l(text.c_str(), &end, cLocale);
  failed = end != text.c_str() + text.size();
  return value;
}

}  // namespace

bool CoreSchema::isScalarTag(std::string_view tag) noexcept {
  return tag == strTag || tag == nullTag || tag == boolTag || tag == intTag || tag == floatTag;
}

bool CoreSchema::isCoreTag(std::string_view tag) noexcept { return isScalarTag(tag) || tag == seqTag || tag == mapTag; }

std::variant<std::monostate, std::int64_t, CoreSchema::IntOutOfRange> CoreSchema::integer(std::string_view text) noexcept {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'x')) {
    const int base = text[1] == 'o' ? 8 : 16;
    std::uint64_t value = 0;
    bool overflow = false;
    for (std::size_t i = 2; i < text.size(); ++i) {
      const int d = digitValue(text[i], base);
      if (d < 0) return std::monostate{};
      if (__builtin_mul_overflow(value, static_cast<std::uint64_t>(base), &value) ||
          __builtin_add_overflow(value, static_cast<std::uint64_t>(d), &value))
        overflow = true;
    }
    if (overflow || value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return IntOutOfRange{};
    return static_cast<std::int64_t>(value);
  }
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i >= text.size() || digitCount(text, i) != text.size() - i) return std::monostate{};
  // Accumulate negatively so that the smallest 64-bit integer fits.
  std::int64_t value = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const std::int64_t d = text[i] - '0';
    if (overflow) continue;
    if (__builtin_mul_overflow(value, std::int64_t{10}, &value) || __builtin_sub_overflow(value, d, &value)) overflow = true;
  }
  if (overflow) return IntOutOfRange{};
  if (!negative) {
    if (value == std::numeric_limits<std::int64_t>::min()) return IntOutOfRange{};
    value = -value;
  }
  return value;
}

bool CoreSchema::isFloat(std::string_view text) noexcept {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t whole = digitCount(text, i);
  i += whole;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t fraction = digitCount(text, i);
    i += fraction;
    if (whole == 0 && fraction == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exponent = digitCount(text, i);
    if (exponent == 0) return false;
    i += exponent;
  }
  return i == text.size();
}

CoreSchema::Resolved CoreSchema::resolvePlain(std::string_view text) {
  static constexpr std::array<std::string_view, 5> nulls{"", "~", "null", "Null", "NULL"};
  for (auto t : nulls)
    if (text == t) return Null{};
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  if (text == ".inf" || text == ".Inf" || text == ".INF" || text == "+.inf" || text == "+.Inf" || text == "+.INF")
    return std::numeric_limits<double>::infinity();
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") return -std::numeric_limits<double>::infinity();
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  const auto asInteger = integer(text);
  if (const auto* v = std::get_if<std::int64_t>(&asInteger)) return *v;
  if (std::holds_alternative<IntOutOfRange>(asInteger)) return IntOutOfRange{};
  if (isFloat(text)) {
    bool failed = false;
    const double value = parseDouble(std::string(text), failed);
    if (failed || !std::isfinite(value)) return FloatOutOfRange{};
    return value;
  }
  return String{};
}

bool CoreSchema::fits(const Resolved& value, std::string_view tag) noexcept {
  return std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) return tag == boolTag;
        else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, IntOutOfRange>)
          return tag == intTag || tag == floatTag;
        else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, FloatOutOfRange>) return tag == floatTag;
        else if constexpr (std::is_same_v<T, Null>) return tag == nullTag;
        else return false;
      },
      value);
}

CoreSchema::Resolved CoreSchema::asFloat(const Resolved& value) noexcept {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  if (std::holds_alternative<IntOutOfRange>(value)) return FloatOutOfRange{};
  return value;
}

std::string CoreSchema::display(std::string_view tag) {
  if (tag.starts_with(tagPrefix)) return "!!" + std::string(tag.substr(tagPrefix.size()));
  return std::string(tag);
}

}  // namespace nimbar::config
