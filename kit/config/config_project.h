// A Project settings file (`projects/<id>/config.yaml` under the configuration root).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "kit/config/config_auto.h"
#include "kit/config/config_image.h"
#include "kit/config/config_kind.h"
#include "kit/config/config_mcp.h"
#include "kit/config/config_run.h"

namespace nimbar {

// Nested records live at namespace scope and are named inside ConfigProject by aliases (see
// config_run.h for why).
struct ConfigProjectAgentsEntry {
  std::optional<ConfigRun> run{};
  bool operator==(const ConfigProjectAgentsEntry&) const = default;
};

struct ConfigProjectProject {
  std::optional<std::string> id{};
  std::optional<std::string> name{};
  std::optional<std::string> path{};
  bool operator==(const ConfigProjectProject&) const = default;
};

struct ConfigProject {
  using AgentsEntry = ConfigProjectAgentsEntry;
  using Project = ConfigProjectProject;

  std::optional<std::map<std::string, AgentsEntry>> agents{};
  std::optional<ConfigAuto> auto_{};  // key "auto"
  std::optional<ConfigImage> image{};
  std::optional<std::string> kind{};  // any text; the reader and validation judge it
  std::optional<ConfigMcp> mcp{};
  std::optional<Project> project{};
  std::optional<ConfigRun> run{};
  std::optional<std::int64_t> schema{};
  bool operator==(const ConfigProject&) const = default;
};

constexpr auto recordOf(std::type_identity<ConfigProject::AgentsEntry>) {
  using R = ConfigProject::AgentsEntry;
  return codec::record<R>(kConfigRecordRules, codec::field("run", &R::run));
}
constexpr auto recordOf(std::type_identity<ConfigProject::Project>) {
  using R = ConfigProject::Project;
  return codec::record<R>(kConfigRecordRules,
                          codec::field("id", &R::id),
                          codec::field("name", &R::name),
                          codec::field("path", &R::path));
}
constexpr auto recordOf(std::type_identity<ConfigProject>) {
  using R = ConfigProject;
  return codec::record<R>(kConfigRecordRules,
                          codec::field("agents", &R::agents),
                          codec::field("auto", &R::auto_),
                          codec::field("image", &R::image),
                          codec::field("kind", &R::kind),
                          codec::field("mcp", &R::mcp),
                          codec::field("project", &R::project),
                          codec::field("run", &R::run),
                          codec::field("schema", &R::schema));
}

}  // namespace nimbar
