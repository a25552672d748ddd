// Saving one run setting into the project's settings file.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/codec/record.h"

namespace nimbar {

struct SetProjectSettingRequest {
  std::string runId{};
  std::string key{};                             // dotted key text, such as "run.context.warnAt"
  std::optional<std::string> value{};            // scalar keys
  std::optional<std::vector<std::string>> values{};  // list keys
  bool operator==(const SetProjectSettingRequest&) const = default;
};

constexpr auto recordOf(std::type_identity<SetProjectSettingRequest>) {
  using R = SetProjectSettingRequest;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("runId", &R::runId),
                          codec::field("key", &R::key),
                          codec::field("value", &R::value),
                          codec::field("values", &R::values));
}

// Without `value` and `values` the key was removed from the file.
struct SetProjectSettingReply {
  std::string runId{};
  std::string key{};
  std::optional<std::string> value{};
  std::optional<std::vector<std::string>> values{};
  bool operator==(const SetProjectSettingReply&) const = default;
};

constexpr auto recordOf(std::type_identity<SetProjectSettingReply>) {
  using R = SetProjectSettingReply;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("runId", &R::runId),
                          codec::field("key", &R::key),
                          codec::field("value", &R::value),
                          codec::field("values", &R::values));
}

}  // namespace nimbar
