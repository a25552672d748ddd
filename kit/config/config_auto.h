// The `auto` section: how far advice goes in the context, memory and model domains, and what
// orders the suggestions. Raw texts match the shared AdviceLevel and AdviceProvider.
#pragma once

#include <optional>

#include "kit/config/config_kind.h"

namespace nimbar {

enum class ConfigAutoLevel { off, suggest, apply };

constexpr auto enumOf(std::type_identity<ConfigAutoLevel>) {
  using enum ConfigAutoLevel;
  return codec::enumeration<ConfigAutoLevel>("ConfigAutoLevel", {{off, "off"}, {suggest, "suggest"}, {apply, "apply"}});
}

struct ConfigAuto {
  enum class Provider { rules, localModel };
  std::optional<ConfigAutoLevel> context{};
  std::optional<ConfigAutoLevel> memory{};
  std::optional<ConfigAutoLevel> model{};
  std::optional<Provider> provider{};
  bool operator==(const ConfigAuto&) const = default;
};

constexpr auto enumOf(std::type_identity<ConfigAuto::Provider>) {
  using enum ConfigAuto::Provider;
  return codec::enumeration<ConfigAuto::Provider>("ConfigAuto.Provider", {{rules, "rules"}, {localModel, "local-model"}});
}

constexpr auto recordOf(std::type_identity<ConfigAuto>) {
  using R = ConfigAuto;
  return codec::record<R>(kConfigRecordRules,
                          codec::field("context", &R::context),
                          codec::field("memory", &R::memory),
                          codec::field("model", &R::model),
                          codec::field("provider", &R::provider));
}

}  // namespace nimbar
