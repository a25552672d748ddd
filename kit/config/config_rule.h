// One network allow rule as a settings file holds it (`run.network.allow`,
// `image.build.network.allow`). Its JSON form also travels in allow requests from the app and is
// written back into project files, so it holds exactly the present members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/config/config_kind.h"

namespace nimbar {

struct ConfigRule {
  enum class ProtocolValue { http, tcp };

  std::optional<std::string> credential{};
  std::optional<std::string> host{};
  std::optional<std::string> id{};
  std::optional<std::int64_t> maxRequestBytes{};
  std::optional<std::vector<std::string>> methods{};
  std::optional<std::string> name{};
  std::optional<std::vector<std::string>> paths{};
  std::optional<std::int64_t> port{};
  std::optional<ProtocolValue> protocol{};
  std::optional<std::string> schema{};
  std::optional<bool> websocket{};
  bool operator==(const ConfigRule&) const = default;
};

constexpr auto enumOf(std::type_identity<ConfigRule::ProtocolValue>) {
  using enum ConfigRule::ProtocolValue;
  return codec::enumeration<ConfigRule::ProtocolValue>("ConfigRule.ProtocolValue", {{http, "http"}, {tcp, "tcp"}});
}

constexpr auto recordOf(std::type_identity<ConfigRule>) {
  using R = ConfigRule;
  return codec::record<R>(kConfigRecordRules,
                          codec::field("credential", &R::credential),
                          codec::field("host", &R::host),
                          codec::field("id", &R::id),
                          codec::field("maxRequestBytes", &R::maxRequestBytes),
                          codec::field("methods", &R::methods),
                          codec::field("name", &R::name),
                          codec::field("paths", &R::paths),
                          codec::field("port", &R::port),
                          codec::field("protocol", &R::protocol),
                          codec::field("schema", &R::schema),
                          codec::field("websocket", &R::websocket));
}

}  // namespace nimbar
