#include "guest/linux/internal/hook/raw_json.h"

#include <nlohmann/json.hpp>

#include "kit/unicode/utf8.h"

namespace nimbar::guest::hook {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// The end of the string starting at the quote at `i` (one past its closing quote).
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the value starting at `i`; the text is known to be valid JSON.
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !isSpace(s[i])) ++i;
  return i;
}

// Valid UTF-8 JSON of bounded depth. The SAX check builds no tree, so a long input costs no
// allocation beyond the parser's own stack.
class DepthCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth_ <= kMaxDepth; }
  bool key(string_t&) override { return true; }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return ++depth_ <= kMaxDepth; }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::size_t depth_ = 0;
};

bool valid(std::string_view raw) {
  if (!unicode::isValidUTF8(raw)) return false;
  DepthCheck check;
  return nlohmann::json::sax_parse(raw, &check, nlohmann::json::input_format_t::json, true, false);
}

// Walks the members or elements of a valid object or array starting at `open`.
template <class F>
void members(std::string_view s, std::size_t i, bool keyed, F&& each) {
  ++i;  // the opening bracket
  for (;;) {
    i = skipSpace(s, i);
    if (i >= s.size() || s[i] == '}' || s[i] == ']') return;
    std::string_view key;
    if (keyed) {
      std::size_t end = skipString(s, i);
      key = s.substr(i, end - i);
      i = skipSpace(s, end) + 1;  // the colon
      i = skipSpace(s, i);
    }
    std::size_t end = skipValue(s, i);
    each(key, s.substr(i, end - i));
    i = skipSpace(s, end);
    if (i < s.size() && s[i] == ',') ++i;
  }
}

void appendHex4(std::string& out, unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(v >> shift) & 0xF];
}

}  // namespace

std::string compact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] == '"') {
      std::size_t end = skipString(raw, i);
      out.append(raw.substr(i, end - i));
      i = end;
    } else {
      if (!isSpace(raw[i])) out += raw[i];
      ++i;
    }
  }
  return out;
}

std::optional<std::map<std::string, std::string>> object(std::string_view raw) {
  std::size_t start = skipSpace(raw, 0);
  if (start >= raw.size() || raw[start] != '{' || !valid(raw)) return std::nullopt;
  std::map<std::string, std::string> out;
  bool ok = true;
  members(raw, start, true, [&](std::string_view key, std::string_view value) {
    auto name = str(key);
    if (!name) {
      ok = false;
      return;
    }
    out.insert_or_assign(std::move(*name), compact(value));
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> array(std::string_view raw) {
  std::size_t start = skipSpace(raw, 0);
  if (start >= raw.size() || raw[start] != '[' || !valid(raw)) return std::nullopt;
  std::vector<std::string> out;
  members(raw, start, false, [&](std::string_view, std::string_view value) { out.push_back(compact(value)); });
  return out;
}

std::optional<std::string> str(std::string_view raw) {
  std::size_t start = skipSpace(raw, 0);
  if (start >= raw.size() || raw[start] != '"' || !unicode::isValidUTF8(raw)) return std::nullopt;
  auto value = nlohmann::json::parse(raw, nullptr, false);
  if (!value.is_string()) return std::nullopt;
  return std::move(value.get_ref<std::string&>());
}

std::string mustString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          appendHex4(out, c);
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          appendHex4(out, static_cast<unsigned char>(text[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string writeObject(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ',';
    first = false;
    out += mustString(key);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

}  // namespace nimbar::guest::hook
