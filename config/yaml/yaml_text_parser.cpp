#include "config/yaml/yaml_text_parser.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <tuple>
#include <unordered_set>

#include "config/yaml/core_schema.h"
#include "config/yaml/text_position.h"
#include "config/yaml/yaml_pass.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/unicode/unicode.h"

namespace nimbar::config {
namespace {

// The key path of a node while the tree is converted: a chain through the caller's frames, made
// into a KeyPath only for a finding (most nodes never need one).
struct PathLink {
  const PathLink* parent = nullptr;
  const std::string* key = nullptr;  // none for a sequence item
  std::int64_t index = 0;

  KeyPath path() const {
    std::vector<const PathLink*> chain;
    for (const PathLink* l = this; l != nullptr && l->parent != nullptr; l = l->parent) chain.push_back(l);
    KeyPath out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
      out = (*it)->key ? out.appendingKey(*(*it)->key) : out.appendingIndex((*it)->index);
    return out;
  }
};

class Builder {
 public:
  // Every mark shares one copy of the file's path.
  explicit Builder(const std::string& file) : file_(file), sourceFile_(file) {}

  std::vector<Diagnostic> diagnostics;

  SourceMark mark(const std::optional<YAMLMark>& m) const {
    return m ? SourceMark(sourceFile_, m->line, m->column) : SourceMark(sourceFile_, 1, 1);
  }

  void report(std::string problem, const std::optional<YAMLMark>& at, const PathLink& path,
              std::optional<std::string> hint) {
    const auto m = mark(at);
    diagnostics.emplace_back(file_, m.line, m.column, path.path().description(), std::move(problem), std::move(hint));
  }

  ConfigNode refused(const std::optional<YAMLMark>& at) const { return ConfigNode::null(mark(at)); }

  void reportCustomTag(std::string_view tag, const std::optional<YAMLMark>& at, const PathLink& path) {
    report("the tag " + CoreSchema::display(tag) + " is not allowed; only the YAML 1.2 core schema tags are", at, path,
           "remove the tag");
  }

  // Depth is bounded by the layer's stored depth, so the recursion is too.
  ConfigNode convert(const YAMLNode& node, const PathLink& path, int depth) {
    if (!node.anchor.empty()) {
      report("anchors and aliases are not allowed", node.mark, path, "write the value out in full");
      return refused(node.mark);
    }
    if (depth > yaml_text::maximumDepth) {
      report("mappings and sequences nest deeper than " + std::to_string(yaml_text::maximumDepth) + " levels", node.mark,
             path, "flatten the structure");
      return refused(node.mark);
    }
    switch (node.kind) {
      case YAMLNode::Kind::mapping: {
        if (!checkCollectionTag(node, CoreSchema::mapTag, path)) return refused(node.mark);
        ConfigNode::Mapping entries;
        entries.reserve(node.pairs.size());
        // Most mappings repeat no key: only those that might are checked key by key.
        const bool mayRepeat = mayRepeatKeys(node);
        std::unordered_map<std::string, std::optional<YAMLMark>> seen;
        for (const auto& [key, value] : node.pairs) {
          auto text = keyText(*key, path);
          if (!text) continue;
          const PathLink here{&path, &*text, 0};
          if (mayRepeat) {
            std::string canonical = isASCII(*text) ? *text : unicode::toNFC(*text).value_or(*text);
            const auto found = seen.find(canonical);
            if (found != seen.end()) {
              diagnostics.push_back(TreeBuilder::duplicateKey(*text, key->mark, found->second, here.path(), file_));
              continue;
            }
            seen.emplace(std::move(canonical), key->mark);
          }
          auto converted = convert(*value, here, depth + 1);
          entries.push_back(ConfigNode::Entry{std::move(*text), mark(key->mark), std::move(converted)});
        }
        SourceMark at = entries.empty() ? mark(node.mark) : entries.front().keyMark;
        return ConfigNode::mapping(std::move(entries), std::move(at));
      }
      case YAMLNode::Kind::sequence: {
        if (!checkCollectionTag(node, CoreSchema::seqTag, path)) return refused(node.mark);
        ConfigNode::Sequence items;
        items.reserve(node.items.size());
        std::int64_t index = 0;
        for (const auto& item : node.items) items.push_back(convert(*item, PathLink{&path, nullptr, index++}, depth + 1));
        SourceMark at = items.empty() ? mark(node.mark) : items.front().mark();
        return ConfigNode::sequence(std::move(items), std::move(at));
      }
      case YAMLNode::Kind::scalar:
        break;
    }
    return convertScalar(node, path);
  }

 private:
  // Whether two scalar keys of a mapping have the same canonical (NFC) text; true may be wrong,
  // false is not.
  static bool mayRepeatKeys(const YAMLNode& node) {
    std::vector<std::string> canonical;  // reserved: the views below stay put
    canonical.reserve(node.pairs.size());
    std::vector<std::string_view> texts;
    texts.reserve(node.pairs.size());
    for (const auto& [key, value] : node.pairs) {
      if (key->kind != YAMLNode::Kind::scalar) continue;
      if (isASCII(key->text)) {
        texts.emplace_back(key->text);
      } else {
        canonical.push_back(unicode::toNFC(key->text).value_or(key->text));
        texts.emplace_back(canonical.back());
      }
    }
    std::sort(texts.begin(), texts.end());
    return std::adjacent_find(texts.begin(), texts.end()) != texts.end();
  }

  static bool isASCII(std::string_view text) noexcept {
    for (const char c : text)
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
  }

  bool checkCollectionTag(const YAMLNode& node, std::string_view expected, const PathLink& path) {
    if (node.tag == expected) return true;
    if (CoreSchema::isCoreTag(node.tag)) {
      report("the tag " + CoreSchema::display(node.tag) + " does not fit a " +
                 (expected == CoreSchema::mapTag ? "mapping" : "sequence"),
             node.mark, path, "remove the tag");
    } else {
      reportCustomTag(node.tag, node.mark, path);
    }
    return false;
  }

  std::optional<std::string> keyText(const YAMLNode& key, const PathLink& path) {
    if (!key.anchor.empty()) {
      report("anchors and aliases are not allowed", key.mark, path, "write the key out in full");
      return std::nullopt;
    }
    if (key.kind != YAMLNode::Kind::scalar) {
      report("a key must be text, not a mapping or sequence", key.mark, path, "write the key as plain text");
      return std::nullopt;
    }
    if (key.tag == CoreSchema::plainTag || CoreSchema::isScalarTag(key.tag)) return key.text;
    reportCustomTag(key.tag, key.mark, path);
    return std::nullopt;
  }

  ConfigNode convertScalar(const YAMLNode& node, const PathLink& path) {
    CoreSchema::Resolved value;
    if (node.tag == CoreSchema::plainTag) {
      value = CoreSchema::resolvePlain(node.text);
    } else if (node.tag == CoreSchema::strTag) {
      value = CoreSchema::String{};
    } else if (CoreSchema::isScalarTag(node.tag)) {
      value = CoreSchema::resolvePlain(node.text);
      if (!CoreSchema::fits(value, node.tag)) {
        report("\"" + node.text + "\" is not a valid " + CoreSchema::display(node.tag) + " value", node.mark, path,
               "remove the tag, or write a value of that type");
        return refused(node.mark);
      }
      if (node.tag == CoreSchema::floatTag) value = CoreSchema::asFloat(value);
    } else {
      reportCustomTag(node.tag, node.mark, path);
      return refused(node.mark);
    }
    const SourceMark at = mark(node.mark);
    const auto exactHint = [] { return std::string(CoreSchema::exactRangeHint); };
    if (const auto* b = std::get_if<bool>(&value)) return ConfigNode::boolean(*b, at);
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
      const std::uint64_t magnitude =
          *i < 0 ? static_cast<std::uint64_t>(-(*i + 1)) + 1 : static_cast<std::uint64_t>(*i);
      if (magnitude <= CoreSchema::largestExactInteger) return ConfigNode::integer(*i, at);
      report("the integer " + node.text + " is out of range", node.mark, path, exactHint());
      return refused(node.mark);
    }
    if (const auto* d = std::get_if<double>(&value)) {
      if (!std::isfinite(*d) || std::fabs(*d) <= CoreSchema::largestExactNumber) return ConfigNode::floating(*d, at);
      report("the number " + node.text + " is out of range", node.mark, path, exactHint());
      return refused(node.mark);
    }
    if (std::holds_alternative<CoreSchema::IntOutOfRange>(value)) {
      report("the integer " + node.text + " is out of range", node.mark, path, exactHint());
      return refused(node.mark);
    }
    if (std::holds_alternative<CoreSchema::FloatOutOfRange>(value)) {
      report("the number " + node.text + " is out of range", node.mark, path, std::string(CoreSchema::floatRangeHint));
      return refused(node.mark);
    }
    if (std::holds_alternative<CoreSchema::Null>(value)) return ConfigNode::null(at);
    return ConfigNode::string(node.text, at);
  }

  const std::string& file_;
  SourceFile sourceFile_;
};

}  // namespace

bool YAMLTextParser::diagnosticOrder(const Diagnostic& a, const Diagnostic& b) {
  return std::tie(a.line, a.column, a.keyPath, a.problem) < std::tie(b.line, b.column, b.keyPath, b.problem);
}

bool YAMLTextParser::markOrder(const std::optional<YAMLMark>& a, const std::optional<YAMLMark>& b) {
  const auto la = a ? a->line : 0, ca = a ? a->column : 0, lb = b ? b->line : 0, cb = b ? b->column : 0;
  return std::tie(la, ca) < std::tie(lb, cb);
}

void YAMLTextParser::sort(std::vector<Diagnostic>& diagnostics) {
  std::stable_sort(diagnostics.begin(), diagnostics.end(), diagnosticOrder);
}

Diagnostic TreeBuilder::duplicateKey(const std::string& key, const std::optional<YAMLMark>& later,
                                     const std::optional<YAMLMark>& first, const std::optional<KeyPath>& path,
                                     const std::string& file) {
  return Diagnostic(file, later ? later->line : 1, later ? later->column : 1, path ? path->description() : "",
                    "duplicate key \"" + key + "\"; it is first written on another line", "keep one of the two",
                    first ? std::optional<std::int64_t>(first->line) : std::nullopt);
}

std::vector<Diagnostic> YAMLTextParser::yamlDiagnostics(const YAMLLayerError& error, std::string_view text,
                                                        const std::string& file) {
  const auto at = [](const std::optional<YAMLMark>& m) { return m.value_or(YAMLMark{}); };
  switch (error.kind) {
    case YAMLLayerError::Kind::reader: {
      TextPosition position;
      if (error.problemOffset && *error.problemOffset <= text.size())
        position = yaml_text::positionOfByte(*error.problemOffset, text);
      std::string problem = "the text has a character YAML does not allow: " + error.problem;
      if (error.problemValue >= 0) {
        char code[32];
        std::snprintf(code, sizeof code, " (U+%04" PRIX64 ")", static_cast<std::uint64_t>(error.problemValue));
        problem += code;
      }
      return {Diagnostic(file, position.line, position.column, "", std::move(problem),
                         "remove the character or write it as an escape in a double-quoted string")};
    }
    case YAMLLayerError::Kind::composer:
      if (error.context == kSingleDocumentContext) {
        const auto m = at(error.problemMark);
        return {Diagnostic(file, m.line, m.column, "", "the file holds more than one YAML document",
                           "keep one document: remove this `---` line and what follows it")};
      }
      [[fallthrough]];
    case YAMLLayerError::Kind::scanner:
    case YAMLLayerError::Kind::parser: {
      const auto m = at(error.problemMark);
      std::string problem = "YAML syntax error: " + error.problem;
      if (!error.context.empty())
        problem += ", " + error.context + " (line " + std::to_string(at(error.contextMark).line) + ")";
      return {Diagnostic(file, m.line, m.column, "", std::move(problem),
                         "check the indentation, quoting and punctuation at this point")};
    }
    case YAMLLayerError::Kind::duplicateKeys:
      return DuplicateKeyPaths::diagnostics(error.duplicates, text, file);
    case YAMLLayerError::Kind::tooDeep: {
      const auto m = at(error.problemMark);
      return {Diagnostic(file, m.line, m.column, "", "mappings and sequences nest deeper than " +
                                                         std::to_string(yaml_text::maximumDepth) + " levels",
                         "flatten the structure")};
    }
    case YAMLLayerError::Kind::memory:
      break;
  }
  return {Diagnostic(file, 1, 1, "", "the YAML reader failed: " + error.problem)};
}

std::variant<ConfigNode, YAMLTextParser::Failure> YAMLTextParser::buildTree(std::string_view text,
                                                                            const std::string& file) {
  auto composed = composeYAML(text);
  if (auto* error = std::get_if<YAMLLayerError>(&composed)) return Failure{yamlDiagnostics(*error, text, file)};
  const auto& root = std::get<YAMLNodeRef>(composed);
  if (!root) return ConfigNode::null(SourceMark(file, 1, 1));
  Builder builder(file);
  auto tree = builder.convert(*root, PathLink{}, 0);
  if (builder.diagnostics.empty()) return tree;
  sort(builder.diagnostics);
  return Failure{std::move(builder.diagnostics)};
}

ConfigDocument YAMLTextParser::parse(std::string_view bytes, const std::string& fileURL) {
  auto outcome = YAMLPass::run(bytes, fileURL);
  if (auto* document = outcome.document()) return *document;
  throw NimbarError::configInvalid(outcome.diagnostics());
}

// --- Repeated keys ---------------------------------------------------------------------------

std::vector<DuplicateKeyPaths::Pair> DuplicateKeyPaths::pairs(const std::vector<std::vector<YAMLNodeRef>>& repeated) {
  std::vector<Pair> out;
  for (auto nodes : repeated) {
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const YAMLNodeRef& a, const YAMLNodeRef& b) { return YAMLTextParser::markOrder(a->mark, b->mark); });
    for (std::size_t i = 1; i < nodes.size(); ++i)
      out.push_back({nodes[i]->kind == YAMLNode::Kind::scalar ? nodes[i]->text : std::string(), nodes[i]->mark,
                     nodes.front()->mark});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Pair& a, const Pair& b) { return YAMLTextParser::markOrder(a.later, b.later); });
  return out;
}

namespace {

using PositionKey = std::pair<std::int64_t, std::int64_t>;

std::string markerText(std::size_t k) {
  return "\xEE\x80\x80" + std::to_string(k) + "\xEE\x80\x80";
}

// A mark in the marked text back at its place in the unmarked text: the markers inserted
// before it on its line are taken off its column. A marked key starts at its own marker, so its
// mark comes back as the position the marker was inserted at.
YAMLMark unmarked(YAMLMark m, const std::vector<YAMLMark>& markers) {
  std::vector<std::pair<std::int64_t, std::int64_t>> onLine;  // column, marker length in scalars
  for (std::size_t k = 0; k < markers.size(); ++k)
    if (markers[k].line == m.line)
      onLine.emplace_back(markers[k].column, static_cast<std::int64_t>(markerText(k).size() - 4));
  std::sort(onLine.begin(), onLine.end());
  std::int64_t shift = 0;
  for (const auto& [column, length] : onLine) {
    if (column + shift >= m.column) break;
    shift += length;
  }
  return {m.line, m.column - shift};
}

void collect(const YAMLNodeRef& root, const std::map<PositionKey, std::string>& renamed,
             const std::vector<YAMLMark>& markers, std::map<PositionKey, KeyPath>& paths) {
  // Own stack, and every shared node walked once, so aliases cannot multiply the work.
  std::vector<std::pair<const YAMLNode*, KeyPath>> work{{root.get(), KeyPath()}};
  std::unordered_set<const YAMLNode*> seen;
  while (!work.empty()) {
    auto [node, path] = std::move(work.back());
    work.pop_back();
    if (!seen.insert(node).second) continue;
    if (node->kind == YAMLNode::Kind::sequence) {
      for (std::size_t i = node->items.size(); i-- > 0;)
        work.emplace_back(node->items[i].get(), path.appendingIndex(static_cast<std::int64_t>(i)));
    } else if (node->kind == YAMLNode::Kind::mapping) {
      for (std::size_t i = node->pairs.size(); i-- > 0;) {
        const auto& [key, value] = node->pairs[i];
        if (!key->mark || key->kind != YAMLNode::Kind::scalar) continue;
        const auto original = unmarked(*key->mark, markers);
        const PositionKey position{original.line, original.column};
        std::string name = key->text;
        if (const auto r = renamed.find(position); r != renamed.end()) name = r->second;
        auto keyPath = path.appendingKey(name);
        paths[position] = keyPath;
        work.emplace_back(value.get(), std::move(keyPath));
      }
    }
  }
}

std::vector<Diagnostic> report(const std::vector<DuplicateKeyPaths::Pair>& pairs,
                               const std::map<PositionKey, KeyPath>& paths, const std::string& file) {
  std::vector<Diagnostic> out;
  for (const auto& pair : pairs) {
    std::optional<KeyPath> path;
    if (pair.later)
      if (const auto found = paths.find({pair.later->line, pair.later->column}); found != paths.end())
        path = found->second;
    out.push_back(TreeBuilder::duplicateKey(pair.key, pair.later, pair.first, path, file));
  }
  YAMLTextParser::sort(out);
  return out;
}

}  // namespace

std::string DuplicateKeyPaths::insertingMarkers(const std::vector<YAMLMark>& at, std::string_view text) {
  std::map<PositionKey, std::size_t> markers;
  for (std::size_t k = 0; k < at.size(); ++k) markers.emplace(PositionKey{at[k].line, at[k].column}, k);
  std::string out;
  out.reserve(text.size() + at.size() * 8);
  yaml_text::PositionCounter counter;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = yaml_text::nextScalarLenient(text, pos);
    if (!yaml_text::isLineBreak(c)) {
      const auto here = counter.position();
      if (const auto found = markers.find({here.line, here.column}); found != markers.end()) {
        out += markerText(found->second);
        markers.erase(found);
      }
    }
    out.append(text.substr(start, pos - start));
    counter.advance(c);
  }
  return out;
}

std::vector<Diagnostic> DuplicateKeyPaths::diagnostics(const std::vector<std::vector<YAMLNodeRef>>& repeated,
                                                       std::string_view text, const std::string& file) {
  auto found = pairs(repeated);
  for (int reading = 0; reading < maximumReadings; ++reading) {
    std::map<PositionKey, std::string> renamed;
    std::vector<YAMLMark> positions;
    for (const auto& pair : found) {
      if (!pair.later) return report(found, {}, file);
      if (renamed.emplace(PositionKey{pair.later->line, pair.later->column}, pair.key).second)
        positions.push_back(*pair.later);
    }
    const auto marked = insertingMarkers(positions, text);
    auto composed = composeYAML(marked);
    if (auto* root = std::get_if<YAMLNodeRef>(&composed)) {
      std::map<PositionKey, KeyPath> paths;
      if (*root) collect(*root, renamed, positions, paths);
      return report(found, paths, file);
    }
    const auto& error = std::get<YAMLLayerError>(composed);
    if (error.kind != YAMLLayerError::Kind::duplicateKeys) break;
    auto more = pairs(error.duplicates);
    for (auto& pair : more) {
      if (pair.later) pair.later = unmarked(*pair.later, positions);
      if (pair.first) pair.first = unmarked(*pair.first, positions);
    }
    found.insert(found.end(), more.begin(), more.end());
  }
  return report(found, {}, file);
}

}  // namespace nimbar::config
