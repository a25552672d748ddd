// Our composer over libyaml's event parser: the nodes of the one document of a stream, with
// resolved tags and marks counted from 1. libyaml constructs no values and guesses no types;
// plain scalars keep the reader's plain tag for the core schema to resolve. The composer keeps
// its own stack (deep nesting cannot exhaust the call stack), stores nothing below depth 65, and
// shares an anchored node with its aliases instead of copying it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nimbar::config {

struct YAMLMark {
  std::int64_t line = 1;
  std::int64_t column = 1;
  bool operator==(const YAMLMark&) const = default;
};

struct YAMLNode;
using YAMLNodeRef = std::shared_ptr<const YAMLNode>;

struct YAMLNode {
  enum class Kind : std::uint8_t { scalar, sequence, mapping };
  YAMLNode() = default;
  YAMLNode(const YAMLNode&) = delete;  // `tag` may view the node's own `customTag`
  YAMLNode& operator=(const YAMLNode&) = delete;
  Kind kind = Kind::scalar;
  // Full form after resolution: one of CoreSchema's constants, or `customTag` (a node is never
  // moved once made, so the view stays valid).
  std::string_view tag;
  std::string customTag;
  std::string anchor;              // empty when none
  std::optional<YAMLMark> mark;
  std::string text;                // a scalar's text as written
  std::vector<YAMLNodeRef> items;  // a sequence's items
  std::vector<std::pair<YAMLNodeRef, YAMLNodeRef>> pairs;  // a mapping's key and value nodes
  bool truncated = false;          // a collection deeper than the stored depth: children dropped
};

struct YAMLLayerError {
  enum class Kind : std::uint8_t { reader, scanner, parser, composer, memory, duplicateKeys, tooDeep };
  Kind kind = Kind::parser;
  std::string problem;
  std::string context;  // empty when none
  std::optional<YAMLMark> problemMark;
  std::optional<YAMLMark> contextMark;
  std::optional<std::size_t> problemOffset;  // reader errors: byte offset of the character
  std::int64_t problemValue = -1;            // reader errors: the character's code, or -1
  // duplicateKeys: for every key repeated in the mapping, all of its key nodes.
  std::vector<std::vector<YAMLNodeRef>> duplicates;
};

// libyaml's scanner works harder the deeper flow collections nest (every token looks at every
// open level), so the composer stops reading at this nesting with a tooDeep error whose mark is
// the first collection below the settings limit. Texts that pass the safety scan never get here.
inline constexpr int kNestingCeiling = 256;

// The context text of the error raised when a stream holds a second document.
inline constexpr std::string_view kSingleDocumentContext = "expected a single document in the stream";

// The root node of the stream's single document (null when the stream holds none), or the
// layer's first error.
std::variant<YAMLNodeRef, YAMLLayerError> composeYAML(std::string_view text);

}  // namespace nimbar::config
