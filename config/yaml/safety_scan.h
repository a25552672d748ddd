// A line-by-line look at settings text before the YAML layer sees it: anchors, aliases and
// nesting deeper than 64 levels are refused here. It follows just enough of YAML's lexical
// structure (quotes, comments, plain and block scalars, flow collections, tags, directives,
// document markers, indentation) to tell an anchor or alias from text; it never parses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/foundation/diagnostic.h"

namespace nimbar::config {

class YAMLSafetyScan {
 public:
  struct Finding {
    enum class Kind : std::uint8_t { anchor, alias, tooDeep };
    std::int64_t line = 0;
    std::int64_t column = 0;
    Kind kind = Kind::anchor;
    std::string name;  // the anchor's or alias's name; empty for tooDeep
    bool operator==(const Finding&) const = default;
    Diagnostic diagnostic(const std::string& file) const;
  };

  // The findings of `text` (decoded, without a byte-order mark), empty when it is acceptable.
  static std::vector<Finding> scan(std::string_view text);

 private:
  enum class State : std::uint8_t { nodeStart, plain, afterToken };
  struct BlockScalar {
    std::int64_t parent = 0;
    std::optional<std::int64_t> content;
  };

  void scanLine(std::int64_t number, std::u32string_view line);
  void structure(std::int64_t column, std::int64_t line);
  void checkDepth(std::int64_t line, std::int64_t column);

  std::vector<Finding> findings_;
  std::optional<char32_t> quote_;
  std::int64_t flowDepth_ = 0;
  std::vector<std::int64_t> blockIndents_;
  bool reportedDepth_ = false;
  std::optional<BlockScalar> blockScalar_;
  State carried_ = State::nodeStart;
};

}  // namespace nimbar::config
