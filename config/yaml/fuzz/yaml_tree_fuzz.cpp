// Text straight to the tree builder, past the safety scan, so aliases, repeated keys and deep
// nesting reach the composer.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "config/yaml/fuzz/fuzz_checks.h"
#include "config/yaml/yaml_text_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbar::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto built = YAMLTextParser::buildTree(text, "/fuzz/config.yaml");
  if (const auto* root = std::get_if<ConfigNode>(&built)) fuzz::checkTree(*root);
  else fuzz::checkFindings(std::get<YAMLTextParser::Failure>(built).diagnostics);
  return 0;
}
