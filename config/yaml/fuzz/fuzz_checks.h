// What every outcome of reading settings text must keep: a tree no deeper than the limit with
// marks from 1, or a non-empty list of findings placed from 1.
#pragma once

#include <cstdlib>
#include <variant>
#include <vector>

#include "config/model/config_node.h"
#include "config/yaml/yaml_pass.h"
#include "kit/foundation/diagnostic.h"

namespace nimbar::config::fuzz {

inline void require(bool ok) {
  if (!ok) std::abort();
}

inline void checkFindings(const std::vector<Diagnostic>& diagnostics) {
  require(!diagnostics.empty());
  for (const auto& d : diagnostics) require(d.line >= 1 && d.column >= 1 && !d.problem.empty());
}

inline void checkTree(const ConfigNode& root) {
  std::vector<std::pair<const ConfigNode*, int>> work{{&root, 0}};
  while (!work.empty()) {
    const auto [node, depth] = work.back();
    work.pop_back();
    require(depth <= YAMLPass::maximumDepth);
    require(node->mark().line >= 1 && node->mark().column >= 1);
    if (const auto* items = node->sequence())
      for (const auto& item : *items) work.emplace_back(&item, depth + 1);
    if (const auto* entries = node->entries())
      for (const auto& entry : *entries) {
        require(entry.keyMark.line >= 1 && entry.keyMark.column >= 1);
        work.emplace_back(&entry.value, depth + 1);
      }
  }
}

}  // namespace nimbar::config::fuzz
