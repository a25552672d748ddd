// Settings text to the configuration tree: the YAML layer's nodes become ConfigNodes with marks,
// or the text is refused with findings (never a partial tree). Only plain data passes: one
// document, no anchors or aliases, text keys, core-schema tags, at most 64 levels, no repeated
// key, numbers within 2^53.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/model/config_document.h"
#include "config/model/config_node.h"
#include "config/model/key_path.h"
#include "config/yaml/yaml_layer.h"
#include "kit/foundation/diagnostic.h"

namespace nimbar::config {

class YAMLTextParser {
 public:
  struct Failure {
    std::vector<Diagnostic> diagnostics;
    bool operator==(const Failure&) const = default;
  };

  // The decoded text (no byte-order mark) and the file path.
  static std::variant<ConfigNode, Failure> buildTree(std::string_view text, const std::string& file);
  // The file's bytes through the whole text pass; a refusal throws configInvalid with its findings.
  static ConfigDocument parse(std::string_view bytes, const std::string& fileURL);

  static std::vector<Diagnostic> yamlDiagnostics(const YAMLLayerError& error, std::string_view text,
                                                 const std::string& file);
  // By line, column, key path, then problem.
  static bool diagnosticOrder(const Diagnostic& a, const Diagnostic& b);
  // A missing mark sorts first.
  static bool markOrder(const std::optional<YAMLMark>& a, const std::optional<YAMLMark>& b);
  static void sort(std::vector<Diagnostic>& diagnostics);
};

struct TreeBuilder {
  // The finding for `key` written again at `later` after `first`.
  static Diagnostic duplicateKey(const std::string& key, const std::optional<YAMLMark>& later,
                                 const std::optional<YAMLMark>& first, const std::optional<KeyPath>& path,
                                 const std::string& file);
};

// Turns the layer's repeated-keys error into findings with key paths, re-reading the text with a
// marker before every later occurrence (at most `maximumReadings` times) to find the paths and
// the repeats in mappings the layer never reached.
struct DuplicateKeyPaths {
  static constexpr int maximumReadings = 8;

  struct Pair {
    std::string key;
    std::optional<YAMLMark> later;
    std::optional<YAMLMark> first;
  };

  static std::vector<Diagnostic> diagnostics(const std::vector<std::vector<YAMLNodeRef>>& repeated,
                                             std::string_view text, const std::string& file);
  static std::vector<Pair> pairs(const std::vector<std::vector<YAMLNodeRef>>& repeated);
  // `text` with the k-th marker (U+E000, k, U+E000) before the character at each position.
  static std::string insertingMarkers(const std::vector<YAMLMark>& at, std::string_view text);
};

}  // namespace nimbar::config
