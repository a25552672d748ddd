// Any bytes as a settings file: the whole text pass gives a document or findings, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/yaml/fuzz/fuzz_checks.h"
#include "config/yaml/yaml_pass.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbar::config;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto outcome = YAMLPass::run(bytes, "/fuzz/config.yaml");
  if (const auto* document = outcome.document()) fuzz::checkTree(document->root());
  else fuzz::checkFindings(outcome.diagnostics());
  return 0;
}
