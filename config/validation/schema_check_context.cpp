#include "config/validation/schema_check_context.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kit/unicode/unicode.h"

namespace nimbar::config {

namespace {

// Compiled patterns are immutable and shared by every pass in the process; a matcher is made per
// test. Patterns that fail to compile are not kept, so the next use tries again.
class PatternCache {
 public:
  static PatternCache& shared() {
    static PatternCache cache;
    return cache;
  }

  std::shared_ptr<const icu::RegexPattern> compiled(std::string_view text) {
    {
      std::lock_guard lock(mutex_);
      if (auto found = patterns_.find(std::string(text)); found != patterns_.end()) return found->second;
    }
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::shared_ptr<const icu::RegexPattern> pattern(icu::RegexPattern::compile(source, 0, parseError, status));
    if (U_FAILURE(status) || !pattern) return nullptr;
    std::lock_guard lock(mutex_);
    return patterns_.emplace(std::string(text), std::move(pattern)).first->second;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const icu::RegexPattern>> patterns_;
};

// A value built to backtrack would otherwise hold a check for minutes: the matcher stops after
// about this many engine steps (roughly milliseconds) or this much backtrack stack, and the value
// then counts as not matching.
constexpr int32_t kMatchTimeLimit = 200;
constexpr int32_t kMatchStackLimitBytes = 4 * 1024 * 1024;

// Making and dropping an ICU matcher costs more than most matches: each thread keeps one per
// pattern it used (a bounded number) and resets it for the next value.
class ThreadMatchers {
 public:
  static ThreadMatchers& mine() {
    thread_local ThreadMatchers matchers;
    return matchers;
  }

  icu::RegexMatcher* matcher(std::string_view text) {
    if (auto found = matchers_.find(text); found != matchers_.end()) return found->second.matcher.get();
    auto compiled = PatternCache::shared().compiled(text);
    if (!compiled) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> made(compiled->matcher(status));
    if (U_FAILURE(status) || !made) return nullptr;
    made->setTimeLimit(kMatchTimeLimit, status);
    made->setStackLimit(kMatchStackLimitBytes, status);
    if (U_FAILURE(status)) return nullptr;
    if (matchers_.size() >= kKept) matchers_.clear();
    auto& entry = matchers_[std::string(text)];
    entry.pattern = std::move(compiled);
    entry.matcher = std::move(made);
    return entry.matcher.get();
  }

 private:
  static constexpr std::size_t kKept = 256;
  struct Entry {
    std::shared_ptr<const icu::RegexPattern> pattern;  // outlives its matcher
    std::unique_ptr<icu::RegexMatcher> matcher;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
  };
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> matchers_;
};

std::string quotedText(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string joined(std::span<const std::string> words, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += separator;
    out += words[i];
  }
  return out;
}

// 2^63 as a double: whole doubles in [-2^63, 2^63) fit a signed 64-bit integer.
constexpr double kTwoTo63 = 9223372036854775808.0;

}  // namespace

// ---------------------------------------------------------------------------------------------
// SchemaFinding

Diagnostic SchemaFinding::make(const SourceMark& at, const KeyPath& path, std::string problem, std::string hint,
                               Diagnostic::KeyPathRole role) {
  return Diagnostic(at.file, at.line, at.column, path.description(), std::move(problem), std::move(hint),
                    std::nullopt, Diagnostic::Severity::error, role);
}

std::string SchemaFinding::display(double value) {
  if (value >= -kTwoTo63 && value < kTwoTo63 && std::trunc(value) == value)
    return std::to_string(static_cast<std::int64_t>(value));
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string SchemaFinding::display(const ConfigNode& node) {
  switch (node.kind()) {
    case ConfigNode::Kind::boolean:
      return *node.boolValue() ? "true" : "false";
    case ConfigNode::Kind::integer:
      return std::to_string(*node.intValue());
    case ConfigNode::Kind::floating:
      return display(*node.doubleValue());
    case ConfigNode::Kind::string:
      return quotedText(*node.stringValue());
    case ConfigNode::Kind::sequence:
    case ConfigNode::Kind::mapping:
    case ConfigNode::Kind::null:
      return std::string(node.typeDescription());
  }
  return std::string(node.typeDescription());
}

std::string_view SchemaFinding::typeName(const JSONValue& value) {
  switch (value.kind()) {
    case JSONValue::Kind::boolean: return "a boolean";
    case JSONValue::Kind::number: return "a number";
    case JSONValue::Kind::string: return "a string";
    case JSONValue::Kind::array: return "a sequence";
    case JSONValue::Kind::object: return "a mapping";
    case JSONValue::Kind::null: return "null";
  }
  return "null";
}

std::string SchemaFinding::typeHint(std::string_view expected) {
  if (expected == "a string") return "write text; put it in quotes if it reads as a number, a boolean or null";
  if (expected == "an integer") return "write a whole number";
  if (expected == "a number") return "write a number";
  if (expected == "a boolean") return "write true or false";
  if (expected == "a sequence") return "write a list, one item per line starting with -";
  if (expected == "a mapping") return "write keys and values, one key per line";
  return "write " + std::string(expected);
}

std::size_t SchemaFinding::editDistance(std::string_view a, std::string_view b) {
  const auto left = unicode::graphemeClusters(a);
  const auto right = unicode::graphemeClusters(b);
  if (left.empty()) return right.size();
  if (right.empty()) return left.size();
  std::vector<std::size_t> previous(right.size() + 1), current(right.size() + 1);
  for (std::size_t j = 0; j <= right.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= left.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= right.size(); ++j) {
      const std::size_t substitution = previous[j - 1] + (left[i - 1] == right[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    std::swap(previous, current);
  }
  return previous[right.size()];
}

std::optional<std::string> SchemaFinding::closest(std::string_view text, std::span<const std::string> candidates) {
  std::optional<std::string> best;
  std::size_t bestDistance = 3;
  for (const auto& candidate : candidates) {
    const auto distance = editDistance(text, candidate);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = candidate;
    }
  }
  return best;
}

std::string_view SchemaFinding::place(SchemaLevel level) {
  switch (level) {
    case SchemaLevel::global: return "in the Global file";
    case SchemaLevel::agent: return "in an Agent file";
    case SchemaLevel::project: return "in a Project file";
    case SchemaLevel::run: return "for a single run";
  }
  return "";
}

std::string_view SchemaFinding::fileName(ConfigKind kind) {
  switch (kind) {
    case ConfigKind::agent: return "an Agent file";
    case ConfigKind::baseImage: return "a BaseImage file";
    case ConfigKind::global: return "the Global file";
    case ConfigKind::project: return "a Project file";
  }
  return "";
}

std::string SchemaFinding::list(std::span<const std::string> words) {
  if (words.empty()) return {};
  if (words.size() == 1) return words.front();
  return joined(words.first(words.size() - 1), ", ") + " or " + words.back();
}

// ---------------------------------------------------------------------------------------------
// SchemaCheckContext

namespace {
std::optional<SchemaLevel> levelOf(ConfigKind kind) {
  switch (kind) {
    case ConfigKind::agent: return SchemaLevel::agent;
    case ConfigKind::global: return SchemaLevel::global;
    case ConfigKind::project: return SchemaLevel::project;
    case ConfigKind::baseImage: return std::nullopt;
  }
  return std::nullopt;
}
}  // namespace

SchemaCheckContext::SchemaCheckContext(ConfigKind kind) : kind_(kind), level_(levelOf(kind)) {}

void SchemaCheckContext::add(const SourceMark& at, const KeyPath& path, std::string problem, std::string hint,
                             Diagnostic::KeyPathRole role) {
  diagnostics_.push_back(SchemaFinding::make(at, path, std::move(problem), std::move(hint), role));
}

void SchemaCheckContext::wrongType(const ConfigNode& node, const KeyPath& path, std::string_view expected,
                                   SchemaHint hint) {
  add(node.mark(), path, "must be " + std::string(expected) + ", not " + std::string(node.typeDescription()),
      hint ? std::string(*hint) : SchemaFinding::typeHint(expected));
}

const ConfigNode::Mapping* SchemaCheckContext::mapping(const ConfigNode& node, const KeyPath& path, SchemaHint hint) {
  if (const auto* entries = node.entries()) return entries;
  wrongType(node, path, "a mapping", hint);
  return nullptr;
}

const ConfigNode::Sequence* SchemaCheckContext::sequence(const ConfigNode& node, const KeyPath& path,
                                                         SchemaHint hint) {
  if (const auto* items = node.sequence()) return items;
  wrongType(node, path, "a sequence", hint);
  return nullptr;
}

void SchemaCheckContext::boolean(const ConfigNode& node, const KeyPath& path, SchemaHint hint) {
  if (node.kind() != ConfigNode::Kind::boolean) wrongType(node, path, "a boolean", hint);
}

void SchemaCheckContext::integer(const ConfigNode& node, const KeyPath& path, std::optional<std::int64_t> minimum,
                                 std::optional<std::int64_t> maximum, SchemaHint hint) {
  // Only values that fit a signed 64-bit integer are integers: a float of 1e19 or 1e30 would pass
  // any key without a maximum and later overflow whoever converts it.
  const auto value = node.kind() == ConfigNode::Kind::integer || node.kind() == ConfigNode::Kind::floating
                         ? node.wholeNumber()
                         : std::nullopt;
  if (!value) {
    wrongType(node, path, "an integer", hint);
    return;
  }
  const auto asDouble = [](std::optional<std::int64_t> v) -> std::optional<double> {
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
  };
  range(node, path, static_cast<double>(*value), asDouble(minimum), asDouble(maximum), hint);
}

void SchemaCheckContext::number(const ConfigNode& node, const KeyPath& path, std::optional<double> minimum,
                                std::optional<double> maximum, SchemaHint hint) {
  const auto value = node.doubleValue();
  if (!value) {
    wrongType(node, path, "a number", hint);
    return;
  }
  range(node, path, *value, minimum, maximum, hint);
}

void SchemaCheckContext::range(const ConfigNode& node, const KeyPath& path, double value,
                               std::optional<double> minimum, std::optional<double> maximum, SchemaHint hint) {
  if (!minimum && !maximum) return;
  std::string defaultHint;
  if (minimum && maximum)
    defaultHint = "use a value from " + SchemaFinding::display(*minimum) + " to " + SchemaFinding::display(*maximum);
  else if (maximum)
    defaultHint = "use a value of at most " + SchemaFinding::display(*maximum);
  else
    defaultHint = "use a value of at least " + SchemaFinding::display(*minimum);
  std::string problem;
  if (minimum && *minimum > value)
    problem = SchemaFinding::display(node) + " is less than the minimum " + SchemaFinding::display(*minimum);
  else if (maximum && *maximum < value)
    problem = SchemaFinding::display(node) + " is more than the maximum " + SchemaFinding::display(*maximum);
  else
    return;
  add(node.mark(), path, std::move(problem), hint ? std::string(*hint) : std::move(defaultHint));
}

void SchemaCheckContext::string(const ConfigNode& node, const KeyPath& path, std::optional<std::string_view> pattern,
                                SchemaHint hint) {
  const auto* text = node.stringValue();
  if (!text) {
    wrongType(node, path, "a string", hint);
    return;
  }
  if (!pattern || matches(*pattern, *text)) return;
  add(node.mark(), path, SchemaFinding::display(node) + " does not match the pattern " + std::string(*pattern),
      hint ? std::string(*hint) : "write a value that matches " + std::string(*pattern));
}

void SchemaCheckContext::oneOf(const ConfigNode& node, const KeyPath& path, std::span<const std::string> choices,
                               SchemaHint hint) {
  const auto* text = node.stringValue();
  if (!text) {
    wrongType(node, path, "a string", hint ? hint : SchemaHint("use one of " + joined(choices, ", ")));
    return;
  }
  if (std::find(choices.begin(), choices.end(), *text) != choices.end()) return;
  std::string advice;
  if (hint)
    advice = std::string(*hint);
  else if (const auto near = SchemaFinding::closest(*text, choices))
    advice = "use " + quotedText(*near);
  else
    advice = "use one of the listed values";
  add(node.mark(), path, SchemaFinding::display(node) + " is not one of " + joined(choices, ", "), std::move(advice));
}

void SchemaCheckContext::constant(const ConfigNode& node, const KeyPath& path, const JSONValue& value,
                                  SchemaHint hint) {
  std::string expected;
  bool sameType = false;
  bool equal = false;
  if (const auto b = value.boolValue()) {
    expected = *b ? "true" : "false";
    sameType = node.kind() == ConfigNode::Kind::boolean;
    equal = sameType && *node.boolValue() == *b;
  } else if (const auto n = value.numberValue()) {
    expected = SchemaFinding::display(*n);
    sameType = node.kind() == ConfigNode::Kind::integer || node.kind() == ConfigNode::Kind::floating;
    equal = sameType && *node.doubleValue() == *n;
  } else if (const auto* s = value.stringValue()) {
    expected = quotedText(*s);
    sameType = node.kind() == ConfigNode::Kind::string;
    equal = sameType && *node.stringValue() == *s;
  } else {
    return;  // only booleans, numbers and texts are compared
  }
  if (equal) return;
  if (sameType) {
    add(node.mark(), path, "must be " + expected + ", not " + SchemaFinding::display(node),
        hint ? std::string(*hint) : "write " + expected);
  } else {
    const std::string fallback = "write " + expected;
    wrongType(node, path, SchemaFinding::typeName(value), hint ? hint : SchemaHint(fallback));
  }
}

void SchemaCheckContext::unknownKey(const ConfigNode::Entry& entry, const KeyPath& path,
                                    std::span<const std::string> known) {
  std::string problem = "unknown key `" + entry.key + "`";
  std::string hint;
  if (const auto near = SchemaFinding::closest(entry.key, known)) {
    problem += "; did you mean `" + *near + "`";
    hint = "rename it to `" + *near + "`, or remove it";
  } else if (known.empty()) {
    hint = "remove it; this mapping takes no keys";
  } else {
    hint = "remove it; the keys allowed here are " + joined(known, ", ");
  }
  add(entry.keyMark, path, std::move(problem), std::move(hint));
}

void SchemaCheckContext::keyMatches(const ConfigNode::Entry& entry, const KeyPath& path, std::string_view pattern,
                                    SchemaHint hint) {
  if (matches(pattern, entry.key)) return;
  add(entry.keyMark, path, "key `" + entry.key + "` does not match the pattern " + std::string(pattern),
      hint ? std::string(*hint) : "rename the key so it matches " + std::string(pattern));
}

void SchemaCheckContext::requireKeys(std::span<const std::string> keys, const ConfigNode& node, const KeyPath& path) {
  for (const auto& key : keys) {
    if (node.entry(key)) continue;
    add(node.mark(), path, "missing required key `" + key + "`", "add `" + key + "`");
  }
}

bool SchemaCheckContext::permits(const ConfigNode::Entry& entry, const KeyPath& path,
                                 std::span<const SchemaLevel> levels) {
  if (!level_) return true;
  if (std::find(levels.begin(), levels.end(), *level_) != levels.end()) return true;
  std::vector<std::string> places;
  for (const auto level : levels) places.emplace_back(SchemaFinding::place(level));
  add(entry.keyMark, path, "cannot be set in " + std::string(SchemaFinding::fileName(kind_)),
      "set it " + SchemaFinding::list(places), Diagnostic::KeyPathRole::subject);
  return false;
}

bool SchemaCheckContext::isAnchored(std::string_view pattern) noexcept {
  if (pattern.size() < 2 || pattern.front() != '^' || pattern.back() != '$') return false;
  std::size_t backslashes = 0;
  for (std::size_t i = pattern.size() - 1; i > 0 && pattern[i - 1] == '\\'; --i) ++backslashes;
  return backslashes % 2 == 0;
}

bool SchemaCheckContext::compiles(std::string_view pattern) { return PatternCache::shared().compiled(pattern) != nullptr; }

bool SchemaCheckContext::matches(std::string_view pattern, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;  // ICU counts in 32-bit lengths
  icu::RegexMatcher* matcher = ThreadMatchers::mine().matcher(pattern);
  if (matcher == nullptr) return false;
  const auto input = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  matcher->reset(input);  // also restarts the step and stack limits
  const bool found = matcher->find(status);
  // The kept matcher must hold no pointer into `input` once it is gone.
  const auto forget = [&] {
    static const icu::UnicodeString empty;
    matcher->reset(empty);
  };
  if (U_FAILURE(status) || !found) {  // a value that runs out of time or stack does not match
    forget();
    return false;
  }
  bool matched = true;
  if (isAnchored(pattern)) {
    const auto start = matcher->start(status);
    const auto end = matcher->end(status);
    matched = U_SUCCESS(status) && start == 0 && end == input.length();
  }
  forget();
  return matched;
}

}  // namespace nimbar::config
