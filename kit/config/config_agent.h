// An Agent settings file (`agents/*.yaml`). The kind is deferred in this version: the reader only
// reports such a file; the fold would take its `run` section at the agent level.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/config/config_kind.h"
#include "kit/config/config_open_object.h"
#include "kit/config/config_run.h"

namespace nimbar {

// Named inside ConfigAgent by an alias (see config_run.h for why).
struct ConfigAgentBaseImage {
  std::optional<std::int64_t> version{};
  bool operator==(const ConfigAgentBaseImage&) const = default;
};

struct ConfigAgent {
  using BaseImage = ConfigAgentBaseImage;
  std::optional<BaseImage> baseImage{};
  std::optional<ConfigOpenObject> definition{};
  std::optional<std::string> id{};
  std::optional<std::string> kind{};
  std::optional<ConfigRun> run{};
  std::optional<std::int64_t> schema{};
  bool operator==(const ConfigAgent&) const = default;
};

constexpr auto recordOf(std::type_identity<ConfigAgentBaseImage>) {
  using R = ConfigAgentBaseImage;
  return codec::record<R>(kConfigRecordRules, codec::field("version", &R::version));
}
constexpr auto recordOf(std::type_identity<ConfigAgent>) {
  using R = ConfigAgent;
  return codec::record<R>(kConfigRecordRules,
                          codec::field("baseImage", &R::baseImage),
                          codec::field("definition", &R::definition),
                          codec::field("id", &R::id),
                          codec::field("kind", &R::kind),
                          codec::field("run", &R::run),
                          codec::field("schema", &R::schema));
}

}  // namespace nimbar
