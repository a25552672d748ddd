#include "daemon/nimbard/agents/definition_json.h"

#include "kit/codec/json_unique_keys.h"
#include "kit/unicode/unicode.h"
#include "kit/unicode/utf8.h"

namespace nimbar::daemon::agentjson {

namespace {

bool isBlankScalar(char32_t c) noexcept {
  if (c == U'\t' || (c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
  return unicode::majorClass(unicode::generalCategory(c)) == 'Z';
}

}  // namespace

std::optional<Json> parseStrict(std::string_view bytes) {
  // A repeated key refuses the file: a reviewer could otherwise read one value while another runs.
  try {
    Json value = parseJSONUniqueKeys(bytes);
    if (!value.is_object() && !value.is_array()) return std::nullopt;
    return value;
  } catch (const codec::DecodeError&) {
    return std::nullopt;
  }
}

void fail(std::string_view reason) { throw AgentDefinition::invalid(reason); }

const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

void refuseUnknown(const Json& object, const std::vector<std::string>& known, std::string_view prefix) {
  // Object keys iterate in byte order, which for UTF-8 is code point order.
  for (const auto& [key, value] : object.items()) {
    bool isKnown = false;
    for (const auto& k : known) isKnown = isKnown || k == key;
    if (!isKnown) fail("the key \"" + std::string(prefix) + key + "\" is not known");
  }
}

std::vector<std::string> strings(const Json* value, std::string_view path) {
  if (value == nullptr || !value->is_array()) fail(inQuotes(path) + " is missing or not an array");
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const auto& element : *value) {
    if (!element.is_string()) fail(inQuotes(path) + " holds a value that is not a string");
    out.push_back(element.get<std::string>());
  }
  return out;
}

std::string text(const Json& object, std::string_view key, std::string_view path) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string() || isBlank(value->get_ref<const std::string&>())) {
    fail(inQuotes(path) + " is missing, empty or not a string");
  }
  return value->get<std::string>();
}

bool isBlank(std::string_view text) {
  // Texts from the parser are valid UTF-8.
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!isBlankScalar(unicode::nextScalar(text, pos))) return false;
  }
  return true;
}

bool isPrintable(std::string_view text) {
  if (text.empty() || !unicode::isValidUTF8(text)) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    switch (unicode::generalCategory(unicode::nextScalar(text, pos))) {
      case unicode::GeneralCategory::control:
      case unicode::GeneralCategory::format:
      case unicode::GeneralCategory::lineSeparator:
      case unicode::GeneralCategory::paragraphSeparator:
        return false;
      default:
        break;
    }
  }
  return true;
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string inQuotes(std::string_view path) { return "\"" + std::string(path) + "\""; }

}  // namespace nimbar::daemon::agentjson
