#include "kit/vocab/custom_image_tag.h"

#include "kit/foundation/nimbar_error.h"

namespace nimbar {

namespace {
constexpr bool isLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
constexpr std::string_view kTagPrefix = "tag:";
}  // namespace

bool CustomImageTag::isValid(std::string_view text) {
  if (text.empty() || text.size() > maxBytes) return false;
  if (!isLowerOrDigit(text.front())) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (!isLowerOrDigit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return text.find("..") == std::string_view::npos;
}

std::optional<CustomImageTag> CustomImageTag::make(std::string_view text) {
  if (!isValid(text)) return std::nullopt;
  return CustomImageTag(std::string(text));
}

CustomImageTag CustomImageTag::parse(std::string_view text) {
  if (auto tag = make(text)) return std::move(*tag);
  throw NimbarError(NimbarError::Code::configInvalid, std::string(ruleMessage));
}

CustomImageTag readJSON(std::type_identity<CustomImageTag>, const codec::Json& j, codec::Reader& r) {
  if (!j.is_string()) r.typeMismatch("String", j);
  return CustomImageTag::parse(j.get_ref<const std::string&>());
}

codec::Json writeJSON(const CustomImageTag& tag, codec::Writer&) { return codec::Json(tag.rawValue()); }

std::optional<CustomImageChoice> CustomImageChoice::fromRawValue(std::string_view text) {
  if (text == "newest") return newest();
  if (text == "none") return none();
  if (text.starts_with(kTagPrefix)) {
    if (auto tag = CustomImageTag::make(text.substr(kTagPrefix.size()))) return tagged(std::move(*tag));
  }
  return std::nullopt;
}

std::string CustomImageChoice::rawValue() const {
  switch (case_) {
    case Case::newest: return "newest";
    case Case::none: return "none";
    case Case::tag: return std::string(kTagPrefix) + tag_->rawValue();
  }
  return {};
}

CustomImageChoice readJSON(std::type_identity<CustomImageChoice>, const codec::Json& j, codec::Reader& r) {
  if (!j.is_string()) r.typeMismatch("String", j);
  if (auto choice = CustomImageChoice::fromRawValue(j.get_ref<const std::string&>())) return std::move(*choice);
  throw NimbarError(NimbarError::Code::invalidState, std::string(CustomImageChoice::invalidMessage));
}

codec::Json writeJSON(const CustomImageChoice& choice, codec::Writer&) { return codec::Json(choice.rawValue()); }

}  // namespace nimbar
