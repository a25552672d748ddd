#include "kit/codec/record.h"

#include "kit/codec/json_unique_keys.h"

#include <set>
#include <vector>

namespace nimbar::codec {

std::string_view jsonKindPhrase(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "a dictionary";
    case Json::value_t::binary: return "data";
    case Json::value_t::discarded: break;
  }
  return "an unknown value";
}

void Reader::typeMismatch(std::string_view expected, const Json& found) const {
  fail(DecodeFailure::typeMismatch,
       "Expected to decode " + std::string(expected) + " but found " + std::string(jsonKindPhrase(found)) + " instead.");
}

void Reader::valueNotFound(std::string_view expected) const {
  fail(DecodeFailure::valueNotFound, "Expected " + std::string(expected) + " value but found null instead.");
}

void Reader::keyNotFound(std::string_view key) const {
  fail(DecodeFailure::keyNotFound, "No value associated with key \"" + std::string(key) + "\".");
}

}  // namespace nimbar::codec

namespace nimbar {

namespace {

// Nesting depth of JSON text, counted outside strings; stops early once past the limit. Deeply
// nested input would otherwise exhaust the stack of recursive writers and readers downstream.
bool nestingWithin(std::string_view text, std::size_t maxDepth) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// Why the first text of the tree that is not UTF-8 is refused, with `path` leading to it.
std::optional<std::string_view> firstBadText(const codec::Json& j, codec::CodingPath& path) {
  if (j.is_string()) {
    if (!unicode::isValidUTF8(j.get_ref<const std::string&>())) return "The text is not valid UTF-8.";
  } else if (j.is_array()) {
    std::size_t i = 0;
    for (const auto& e : j) {
      path.push_back(codec::PathItem::position(i++));
      if (auto bad = firstBadText(e, path)) return bad;
      path.pop_back();
    }
  } else if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!unicode::isValidUTF8(it.key())) return "A key is not valid UTF-8.";
      path.push_back(codec::PathItem::member(it.key()));
      if (auto bad = firstBadText(*it, path)) return bad;
      path.pop_back();
    }
  }
  return std::nullopt;
}

}  // namespace

void checkJSONNesting(std::string_view text, std::size_t maxDepth) {
  if (!nestingWithin(text, maxDepth))
    throw codec::DecodeError(codec::DecodeFailure::dataCorrupted, {},
                             "The given data was not valid JSON: nested more than " + std::to_string(maxDepth) + " levels deep.");
}

codec::Json parseJSON(std::string_view text, std::size_t maxDepth) {
  checkJSONNesting(text, maxDepth);
  try {
    return codec::Json::parse(text.begin(), text.end());
  } catch (const codec::Json::exception& e) {
    throw codec::DecodeError(codec::DecodeFailure::dataCorrupted, {},
                             std::string("The given data was not valid JSON: ") + e.what());
  }
}

codec::Json parseJSONUniqueKeys(std::string_view text, std::size_t maxDepth) {
  checkJSONNesting(text, maxDepth);
  struct Repeated {
    std::string key;
  };
  std::vector<std::set<std::string>> open;
  const codec::Json::parser_callback_t watch = [&open](int, codec::Json::parse_event_t event, codec::Json& parsed) {
    switch (event) {
      case codec::Json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case codec::Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case codec::Json::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) {
          throw Repeated{parsed.get<std::string>()};
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return codec::Json::parse(text.begin(), text.end(), watch);
  } catch (const Repeated& r) {
    throw codec::DecodeError(codec::DecodeFailure::dataCorrupted, {},
                             "The given data was not valid JSON: the key \"" + r.key + "\" is repeated.");
  } catch (const codec::Json::exception& e) {
    throw codec::DecodeError(codec::DecodeFailure::dataCorrupted, {},
                             std::string("The given data was not valid JSON: ") + e.what());
  }
}

std::string dumpJSON(const codec::Json& j) {
  try {
    return j.dump(-1, ' ', false, codec::Json::error_handler_t::strict);
  } catch (const codec::Json::type_error&) {
    // Only a tree built outside the codec gets here. Writing U+FFFD for the bad bytes would send
    // a different value than the caller holds, so the text is refused, as canonical JSON does.
    codec::CodingPath path;
    const auto description = firstBadText(j, path);
    throw codec::EncodeError(std::move(path), std::string(description.value_or("The text is not valid UTF-8.")));
  }
}

}  // namespace nimbar
