// Any UTF-8 text written as a project's name and path in its settings file reads back through the
// settings reader's YAML pass as the same text; other bytes are refused, never written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/yaml/yaml_pass.h"
#include "daemon/nimbard/workspace/project_identity.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/unicode/utf8.h"

using namespace nimbar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!unicode::isValidUTF8(text)) {
    try {
      (void)daemon::ProjectIdentity::quoted(text);
    } catch (const NimbarError&) {
      return 0;
    }
    std::abort();
  }
  const std::string file = daemon::ProjectIdentity::fileText("x-000000", text, "/p/" + text);
  const auto outcome = config::YAMLPass::run(file, "file:///config.yaml");
  const config::ConfigDocument* document = outcome.document();
  if (document == nullptr) {
    // Only a file past the settings size limit may be refused.
    if (file.size() <= static_cast<std::size_t>(config::ConfigDocument::maximumFileBytes)) std::abort();
    return 0;
  }
  const config::ConfigNode* project = document->root()["project"];
  if (project == nullptr || (*project)["name"] == nullptr || (*project)["path"] == nullptr) std::abort();
  const std::string* name = (*project)["name"]->stringValue();
  const std::string* path = (*project)["path"]->stringValue();
  if (name == nullptr || path == nullptr || *name != text || *path != "/p/" + text) std::abort();
  return 0;
}
