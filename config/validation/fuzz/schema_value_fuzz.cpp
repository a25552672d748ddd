// Setting values from anywhere: every built-in pattern tests the text (within the matcher's
// limits), the text as a key gets its suggestion, and as a file's kind its finding. Nothing may
// crash, and a suggestion is always one of the known keys within distance 2.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "config/validation/schema_checks.h"
#include "config/validation/schema_pass.h"

namespace {

const std::set<std::string>& patterns() {
  static const std::set<std::string> all = [] {
    std::set<std::string> out;
    for (const auto* spec : nimbar::config::SchemaChecks::allSections()) {
      if (!spec->keyPattern.empty()) out.insert(spec->keyPattern);
      if (spec->item.pattern) out.insert(*spec->item.pattern);
      for (const auto& row : spec->rows)
        if (row.rule.pattern) out.insert(*row.rule.pattern);
    }
    return out;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbar::config;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& pattern : patterns()) (void)SchemaCheckContext::matches(pattern, text);

  const auto& known = SchemaChecks::keysDefsRunNetwork();
  if (const auto near = SchemaFinding::closest(text, known)) {
    bool listed = false;
    for (const auto& key : known) listed = listed || key == *near;
    if (!listed || SchemaFinding::editDistance(text, *near) > 2) std::abort();
  }

  const SourceMark mark{"fuzz.yaml", 1, 1};
  ConfigNode::Mapping entries;
  entries.emplace_back("kind", mark, ConfigNode::string(text, mark));
  entries.emplace_back(text, mark, ConfigNode::string(text, mark));
  const auto root = ConfigNode::mapping(std::move(entries), mark);
  (void)SchemaPass::check(root);
  (void)SchemaPass::check(root, nimbar::ConfigKind::project);
  return 0;
}
