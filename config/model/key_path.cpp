#include "config/model/key_path.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "kit/unicode/unicode.h"
#include "kit/unicode/utf8.h"

namespace nimbar::config {

namespace {

[[noreturn]] void negativeIndex() {
  std::fputs("negative index in KeyPath\n", stderr);
  std::abort();
}

bool isControlScalar(char32_t c) { return c < 32 || c == 127; }

// True when any scalar of the character is a control; bytes that are not UTF-8 are no scalars.
bool isControl(std::string_view character) {
  if (character.size() == 1) return isControlScalar(static_cast<unsigned char>(character[0]));
  if (!unicode::isValidUTF8(character)) {
    for (const char c : character)
      if (isControlScalar(static_cast<unsigned char>(c))) return true;
    return false;
  }
  std::size_t pos = 0;
  while (pos < character.size())
    if (isControlScalar(unicode::nextScalar(character, pos))) return true;
  return false;
}

// The text as user-perceived characters. ASCII without a CR LF pair is one character per byte,
// which spares ICU for the usual path.
std::vector<std::string_view> charactersOf(std::string_view text) {
  bool simple = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      simple = false;
      break;
    }
  }
  if (!simple) return unicode::graphemeClusters(text);
  std::vector<std::string_view> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) out.push_back(text.substr(i, 1));
  return out;
}

// Escapes the characters that are exactly a backslash or a double quote. A quote that carries a
// combining mark is another character to the parser, so it stays as it is, as in a bare key.
std::string escape(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 2);
  for (const auto c : charactersOf(key)) {
    if (c == "\\" || c == "\"") out += '\\';
    out += c;
  }
  return out;
}

struct Refusal {
  std::string message;
  std::size_t offset;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : chars_(charactersOf(text)) {}

  std::optional<Refusal> run(std::vector<KeyPath::Component>& out) {
    std::size_t i = 0;
    bool keyMayStart = true;
    const std::size_t n = chars_.size();
    while (i < n) {
      if (is(i, "[")) {
        if (keyMayStart && i > 0) return Refusal{"expected a key after `.`", i};
        if (is(i + 1, "\"")) {
          std::string key;
          std::size_t j = i + 2;
          for (;;) {
            if (j >= n) return Refusal{"unclosed quoted key", n};
            if (is(j, "\\")) {
              if (is(j + 1, "\"") || is(j + 1, "\\")) {
                key += chars_[j + 1];
                j += 2;
                continue;
              }
              return Refusal{"bad escape in quoted key", j};
            }
            if (is(j, "\"")) {
              ++j;
              break;
            }
            key += chars_[j];
            ++j;
          }
          if (!is(j, "]")) return Refusal{"expected `]` after quoted key", j};
          out.push_back(KeyPath::Component::key(std::move(key)));
          i = j + 1;
        } else {
          std::size_t close = i + 1;
          while (close < n && !is(close, "]")) ++close;
          if (close >= n) return Refusal{"unclosed `[`", n};
          const auto index = indexBetween(i + 1, close);
          if (!index) return Refusal{"index must be a whole number without leading zeros", i + 1};
          out.push_back(KeyPath::Component::index(*index));
          i = close + 1;
        }
        keyMayStart = false;
        if (i >= n) break;
        if (is(i, ".")) {
          ++i;
          keyMayStart = true;
          if (i >= n) return Refusal{"path ends with `.`", n};
        } else if (!is(i, "[")) {
          return Refusal{"expected `.` or `[` after `]`", i};
        }
        continue;
      }
      // A bare key up to the next full stop or opening bracket.
      std::string key;
      std::size_t j = i;
      for (; j < n && !is(j, ".") && !is(j, "["); ++j) {
        if (is(j, "]") || is(j, "\"") || is(j, "\\") || isControl(chars_[j]))
          return Refusal{"`" + std::string(chars_[j]) + "` needs the quoted form [\"...\"]", j};
        key += chars_[j];
      }
      if (j == i) return Refusal{"empty key", i};
      out.push_back(KeyPath::Component::key(std::move(key)));
      keyMayStart = false;
      i = j;
      if (i < n && is(i, ".")) {
        ++i;
        keyMayStart = true;
        if (i >= n) return Refusal{"path ends with `.`", n};
      }
    }
    return std::nullopt;
  }

 private:
  bool is(std::size_t i, std::string_view c) const { return i < chars_.size() && chars_[i] == c; }

  std::optional<std::int64_t> indexBetween(std::size_t from, std::size_t to) const {
    if (from == to) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t k = from; k < to; ++k) {
      const auto c = chars_[k];
      if (c.size() != 1 || c[0] < '0' || c[0] > '9') return std::nullopt;
      if (k == from && c[0] == '0' && to - from > 1) return std::nullopt;
      if (__builtin_mul_overflow(value, 10u, &value) ||
          __builtin_add_overflow(value, static_cast<unsigned>(c[0] - '0'), &value))
        return std::nullopt;
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }

  std::vector<std::string_view> chars_;
};

}  // namespace

bool sameTextSlow(std::string_view a, std::string_view b) { return unicode::canonicallyEqual(a, b); }

KeyPath::Component KeyPath::Component::index(std::int64_t position) {
  if (position < 0) negativeIndex();
  return Component(position);
}

const std::string& KeyPath::Component::keyText() const noexcept {
  static const std::string empty;
  return isKey() ? std::get<0>(step_) : empty;
}

bool KeyPath::Component::operator==(const Component& other) const {
  if (step_.index() != other.step_.index()) return false;
  if (isIndex()) return std::get<1>(step_) == std::get<1>(other.step_);
  return sameText(std::get<0>(step_), std::get<0>(other.step_));
}

std::size_t KeyPath::Component::hash() const noexcept {
  if (isIndex()) return std::hash<std::int64_t>{}(std::get<1>(step_)) * 31 + 1;
  return unicode::canonicalHash(std::get<0>(step_)) * 31 + 2;
}

KeyPath::ParseError::ParseError(std::string message, std::int64_t offset)
    : message_(std::move(message)),
      offset_(offset),
      description_(message_ + " (at character " + std::to_string(offset_) + ")") {}

KeyPath::KeyPath(std::vector<Component> components) : components_(std::move(components)) {
  for (const auto& c : components_)
    if (c.isIndex() && c.indexValue() < 0) negativeIndex();
}

KeyPath KeyPath::keys(std::initializer_list<std::string_view> keys) {
  KeyPath path;
  path.components_.reserve(keys.size());
  for (const auto k : keys) path.components_.push_back(Component::key(std::string(k)));
  return path;
}

KeyPath KeyPath::keys(std::span<const std::string_view> keys) {
  KeyPath path;
  path.components_.reserve(keys.size());
  for (const auto k : keys) path.components_.push_back(Component::key(std::string(k)));
  return path;
}

KeyPath KeyPath::keys(std::span<const std::string> keys) {
  KeyPath path;
  path.components_.reserve(keys.size());
  for (const auto& k : keys) path.components_.push_back(Component::key(k));
  return path;
}

std::optional<KeyPath> KeyPath::tryParse(std::string_view text, ParseError* error) {
  std::vector<Component> components;
  if (auto refusal = Parser(text).run(components)) {
    if (error) *error = ParseError(std::move(refusal->message), static_cast<std::int64_t>(refusal->offset));
    return std::nullopt;
  }
  KeyPath path;
  path.components_ = std::move(components);
  return path;
}

KeyPath KeyPath::parse(std::string_view text) {
  ParseError error("", 0);
  auto path = tryParse(text, &error);
  if (!path) throw error;
  return std::move(*path);
}

bool KeyPath::hasIndex() const noexcept {
  for (const auto& c : components_)
    if (c.isIndex()) return true;
  return false;
}

KeyPath KeyPath::appendingKey(std::string key) const {
  KeyPath path;
  path.components_.reserve(components_.size() + 1);
  path.components_.insert(path.components_.end(), components_.begin(), components_.end());
  path.components_.push_back(Component::key(std::move(key)));
  return path;
}

KeyPath KeyPath::appendingIndex(std::int64_t index) const {
  KeyPath path;
  path.components_.reserve(components_.size() + 1);
  path.components_.insert(path.components_.end(), components_.begin(), components_.end());
  path.components_.push_back(Component::index(index));
  return path;
}

KeyPath KeyPath::parent() const {
  KeyPath path = *this;
  if (!path.components_.empty()) path.components_.pop_back();
  return path;
}

bool KeyPath::isBare(std::string_view key) {
  if (key.empty()) return false;
  for (const auto c : charactersOf(key)) {
    if (c == "." || c == "[" || c == "]" || c == "\"" || c == "\\" || isControl(c)) return false;
  }
  return true;
}

std::string KeyPath::description() const {
  std::string out;
  for (const auto& c : components_) {
    if (c.isIndex()) {
      out += '[';
      out += std::to_string(c.indexValue());
      out += ']';
    } else if (isBare(c.keyText())) {
      if (!out.empty()) out += '.';
      out += c.keyText();
    } else {
      out += "[\"";
      out += escape(c.keyText());
      out += "\"]";
    }
  }
  return out;
}

std::size_t KeyPath::hash() const noexcept {
  std::size_t h = components_.size();
  for (const auto& c : components_) h ^= c.hash() + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

}  // namespace nimbar::config
