#include "config/yaml/yaml_layer.h"

#include <yaml.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "config/yaml/core_schema.h"
#include "config/yaml/text_position.h"

namespace nimbar::config {
namespace {

// Nodes deeper than this are counted but not stored; the tree builder reports the first level
// beyond the limit and needs nothing below it.
constexpr int kStoredDepth = yaml_text::maximumDepth + 1;

YAMLMark markOf(const yaml_mark_t& m) {
  return {static_cast<std::int64_t>(m.line) + 1, static_cast<std::int64_t>(m.column) + 1};
}

std::string text(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

class Parser {
 public:
  explicit Parser(std::string_view input) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    }
  }
  ~Parser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool initialized() const { return ok_; }
  // The next event, or false with the parser's error set.
  bool next(yaml_event_t& event) { return yaml_parser_parse(&parser_, &event) != 0; }

  YAMLLayerError error() const {
    YAMLLayerError e;
    switch (parser_.error) {
      case YAML_READER_ERROR: e.kind = YAMLLayerError::Kind::reader; break;
      case YAML_SCANNER_ERROR: e.kind = YAMLLayerError::Kind::scanner; break;
      case YAML_PARSER_ERROR: e.kind = YAMLLayerError::Kind::parser; break;
      default: e.kind = YAMLLayerError::Kind::memory; break;
    }
    e.problem = parser_.problem ? parser_.problem : "unknown problem";
    if (parser_.context) {
      e.context = parser_.context;
      e.contextMark = markOf(parser_.context_mark);
    }
    if (e.kind == YAMLLayerError::Kind::reader) {
      e.problemOffset = parser_.problem_offset;
      e.problemValue = parser_.problem_value;
    } else {
      e.problemMark = markOf(parser_.problem_mark);
    }
    return e;
  }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

struct Event {
  yaml_event_t e{};
  Event() = default;
  ~Event() { yaml_event_delete(&e); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
};

YAMLLayerError composerError(std::string problem, YAMLMark at, std::string context = {},
                             std::optional<YAMLMark> contextMark = std::nullopt) {
  YAMLLayerError e;
  e.kind = YAMLLayerError::Kind::composer;
  e.problem = std::move(problem);
  e.problemMark = at;
  e.context = std::move(context);
  e.contextMark = contextMark;
  return e;
}

// Scalar keys repeat when their tag and text are the same.
// Whether any scalar key repeats (same tag and text): one sort of views, no allocation per key.
bool keysRepeat(const YAMLNode& mapping) {
  std::vector<std::pair<std::string_view, std::string_view>> seen;
  seen.reserve(mapping.pairs.size());
  for (const auto& [key, value] : mapping.pairs)
    if (key->kind == YAMLNode::Kind::scalar) seen.emplace_back(key->tag, key->text);
  std::sort(seen.begin(), seen.end());
  return std::adjacent_find(seen.begin(), seen.end()) != seen.end();
}

std::optional<YAMLLayerError> duplicateKeys(const YAMLNode& mapping) {
  if (!keysRepeat(mapping)) return std::nullopt;
  std::map<std::pair<std::string_view, std::string_view>, std::vector<YAMLNodeRef>> keys;
  std::vector<std::pair<std::string_view, std::string_view>> order;
  for (const auto& [key, value] : mapping.pairs) {
    if (key->kind != YAMLNode::Kind::scalar) continue;
    auto& slot = keys[{key->tag, key->text}];
    if (slot.empty()) order.emplace_back(key->tag, key->text);
    slot.push_back(key);
  }
  YAMLLayerError e;
  e.kind = YAMLLayerError::Kind::duplicateKeys;
  e.problem = "found duplicate keys";
  e.problemMark = mapping.mark;
  for (const auto& k : order)
    if (keys[k].size() > 1) e.duplicates.push_back(std::move(keys[k]));
  if (e.duplicates.empty()) return std::nullopt;
  return e;
}

// A tag as one of the schema's constants where it is one, else kept in the node.
std::string_view known(std::string_view tag, YAMLNode& node) {
  for (const auto constant : {CoreSchema::strTag, CoreSchema::seqTag, CoreSchema::mapTag})
    if (tag == constant) return constant;
  node.customTag = std::string(tag);
  return node.customTag;
}

std::string_view collectionTag(const yaml_char_t* tag, std::string_view fallback, YAMLNode& node) {
  const std::string_view t = tag ? std::string_view(reinterpret_cast<const char*>(tag)) : std::string_view();
  return t.empty() || t == "!" ? fallback : known(t, node);
}

}  // namespace

std::variant<YAMLNodeRef, YAMLLayerError> composeYAML(std::string_view input) {
  Parser parser(input);
  if (!parser.initialized()) {
    YAMLLayerError e;
    e.kind = YAMLLayerError::Kind::memory;
    e.problem = "could not start the YAML parser";
    return e;
  }
  struct Frame {
    std::shared_ptr<YAMLNode> node;
    YAMLNodeRef pendingKey;
  };
  std::vector<Frame> stack;
  std::unordered_map<std::string, YAMLNodeRef> anchors;
  YAMLNodeRef root;
  bool sawDocument = false;
  std::optional<YAMLMark> documentStart;
  std::size_t skipped = 0;  // open collections below the stored depth
  std::optional<YAMLMark> firstTooDeep;

  // Places a finished node into its parent (or as the root) and remembers its anchor.
  auto attach = [&](YAMLNodeRef node) {
    if (!node->anchor.empty()) anchors[node->anchor] = node;
    if (stack.empty()) {
      root = std::move(node);
      return;
    }
    auto& top = stack.back();
    if (top.node->kind == YAMLNode::Kind::sequence) {
      top.node->items.push_back(std::move(node));
    } else if (!top.pendingKey) {
      top.pendingKey = std::move(node);
    } else {
      top.node->pairs.emplace_back(std::move(top.pendingKey), std::move(node));
      top.pendingKey.reset();
    }
  };

  for (;;) {
    Event event;
    if (!parser.next(event.e)) return parser.error();
    const auto type = event.e.type;
    if (type == YAML_STREAM_END_EVENT) break;
    if (skipped > 0) {
      if ((type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT) &&
          stack.size() + ++skipped > static_cast<std::size_t>(kNestingCeiling)) {
        YAMLLayerError e;
        e.kind = YAMLLayerError::Kind::tooDeep;
        e.problem = "mappings and sequences nest too deeply";
        e.problemMark = firstTooDeep;
        return e;
      }
      if (type == YAML_SEQUENCE_END_EVENT || type == YAML_MAPPING_END_EVENT) --skipped;
      continue;
    }
    switch (type) {
      case YAML_DOCUMENT_START_EVENT:
        if (sawDocument)
          return composerError("but found another document", markOf(event.e.start_mark),
                               std::string(kSingleDocumentContext), documentStart);
        sawDocument = true;
        documentStart = markOf(event.e.start_mark);
        break;
      case YAML_ALIAS_EVENT: {
        const auto found = anchors.find(text(event.e.data.alias.anchor));
        if (found == anchors.end()) return composerError("found undefined alias", markOf(event.e.start_mark));
        attach(found->second);
        break;
      }
      case YAML_SCALAR_EVENT: {
        auto node = std::make_shared<YAMLNode>();
        const auto& s = event.e.data.scalar;
        node->kind = YAMLNode::Kind::scalar;
        node->anchor = text(s.anchor);
        node->mark = markOf(event.e.start_mark);
        node->text.assign(reinterpret_cast<const char*>(s.value), s.length);
        const std::string_view tag = s.tag ? std::string_view(reinterpret_cast<const char*>(s.tag)) : std::string_view();
        if (tag.empty()) node->tag = s.style == YAML_PLAIN_SCALAR_STYLE ? CoreSchema::plainTag : CoreSchema::strTag;
        else if (tag == "!") node->tag = CoreSchema::strTag;
        else node->tag = known(tag, *node);
        attach(std::move(node));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        auto node = std::make_shared<YAMLNode>();
        const bool isSequence = type == YAML_SEQUENCE_START_EVENT;
        node->kind = isSequence ? YAMLNode::Kind::sequence : YAMLNode::Kind::mapping;
        node->mark = markOf(event.e.start_mark);
        if (isSequence) {
          node->anchor = text(event.e.data.sequence_start.anchor);
          node->tag = collectionTag(event.e.data.sequence_start.tag, CoreSchema::seqTag, *node);
        } else {
          node->anchor = text(event.e.data.mapping_start.anchor);
          node->tag = collectionTag(event.e.data.mapping_start.tag, CoreSchema::mapTag, *node);
        }
        if (static_cast<int>(stack.size()) >= kStoredDepth) {
          node->truncated = true;
          skipped = 1;
          if (!firstTooDeep) firstTooDeep = node->mark;
          attach(std::move(node));
          break;
        }
        stack.push_back({std::move(node), nullptr});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        auto node = std::move(stack.back().node);
        stack.pop_back();
        if (node->kind == YAMLNode::Kind::mapping)
          if (auto e = duplicateKeys(*node)) return std::move(*e);
        attach(std::move(node));
        break;
      }
      default:
        break;
    }
  }
  return root;
}

}  // namespace nimbar::config
