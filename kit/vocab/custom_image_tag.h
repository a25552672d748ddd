// Golden images: the tag of a series, a project agent's choice of golden image, and the limits and
// checks of the golden-image requests and replies.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "kit/codec/record.h"

namespace nimbar {

// A tag text that always obeys the tag rule: 1 to 32 bytes of a-z, 0-9, '.', '_' or '-', starting
// with a letter or digit, with no "..".
class CustomImageTag {
 public:
  static constexpr std::size_t maxBytes = 32;
  static constexpr std::string_view ruleMessage =
      "A golden image tag must be 1 to 32 characters of a to z, 0 to 9, '.', '_' or '-', start with a letter or "
      "digit, and hold no '..'.";

  // None when the text breaks the rule.
  static std::optional<CustomImageTag> make(std::string_view text);
  static bool isValid(std::string_view text);
  // Throws NimbarError configInvalid with `ruleMessage`.
  static CustomImageTag parse(std::string_view text);

  const std::string& rawValue() const noexcept { return raw_; }
  const std::string& description() const noexcept { return raw_; }

  bool operator==(const CustomImageTag&) const = default;
  std::strong_ordering operator<=>(const CustomImageTag& other) const { return raw_ <=> other.raw_; }

 private:
  explicit CustomImageTag(std::string raw) : raw_(std::move(raw)) {}
  std::string raw_;
};

CustomImageTag readJSON(std::type_identity<CustomImageTag>, const codec::Json& j, codec::Reader& r);
codec::Json writeJSON(const CustomImageTag& tag, codec::Writer& w);

// Which golden image a project's agent starts from: the newest, none, or the newest with a tag.
class CustomImageChoice {
 public:
  enum class Case { newest, none, tag };
  static constexpr std::string_view invalidMessage = "The choice must be newest, none or tag:<tag>.";

  static CustomImageChoice newest() { return CustomImageChoice(Case::newest, std::nullopt); }
  static CustomImageChoice none() { return CustomImageChoice(Case::none, std::nullopt); }
  static CustomImageChoice tagged(CustomImageTag tag) { return CustomImageChoice(Case::tag, std::move(tag)); }
  // "newest", "none" or "tag:" and a valid tag, matched exactly; none for anything else.
  static std::optional<CustomImageChoice> fromRawValue(std::string_view text);

  Case kind() const noexcept { return case_; }
  // The tag of a `tag` choice.
  const std::optional<CustomImageTag>& tag() const noexcept { return tag_; }
  std::string rawValue() const;

  bool operator==(const CustomImageChoice&) const = default;

 private:
  CustomImageChoice(Case c, std::optional<CustomImageTag> tag) : case_(c), tag_(std::move(tag)) {}
  Case case_;
  std::optional<CustomImageTag> tag_;
};

CustomImageChoice readJSON(std::type_identity<CustomImageChoice>, const codec::Json& j, codec::Reader& r);
codec::Json writeJSON(const CustomImageChoice& choice, codec::Writer& w);

}  // namespace nimbar

template <>
struct std::hash<nimbar::CustomImageTag> {
  std::size_t operator()(const nimbar::CustomImageTag& t) const noexcept {
    return std::hash<std::string>{}(t.rawValue());
  }
};

template <>
struct std::hash<nimbar::CustomImageChoice> {
  std::size_t operator()(const nimbar::CustomImageChoice& c) const noexcept {
    std::size_t h = static_cast<std::size_t>(c.kind());
    if (c.tag()) h = nimbar::codec::hashMix(h, std::hash<nimbar::CustomImageTag>{}(*c.tag()));
    return h;
  }
};
