// The rows of a run's Settings tab: for each setting key the value the run uses, the level it
// comes from, what the project's file holds, whether it may be saved and within which bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/codec/record.h"
#include "kit/run/run_setting_key.h"

namespace nimbar {

struct RunSettingLimits {
  std::optional<std::int64_t> minimum{};
  std::optional<std::int64_t> maximum{};
  std::optional<std::vector<std::string>> choices{};
  std::optional<std::vector<std::string>> unavailable{};  // those choices this version does not offer
  bool operator==(const RunSettingLimits&) const = default;
};

constexpr auto recordOf(std::type_identity<RunSettingLimits>) {
  using R = RunSettingLimits;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("minimum", &R::minimum),
                          codec::field("maximum", &R::maximum),
                          codec::field("choices", &R::choices),
                          codec::field("unavailable", &R::unavailable));
}

// Lists travel twice: entries in `values` and joined with ", " in `value`.
struct RunSettingRow {
  std::string key{};  // plain text; not matched against the setting keys when read
  std::optional<std::string> value{};
  std::optional<std::vector<std::string>> values{};
  RunSettingLevel level = RunSettingLevel::defaultLevel;
  bool savable = false;
  std::optional<std::string> projectValue{};
  std::optional<std::vector<std::string>> projectValues{};
  std::optional<RunSettingLimits> limits{};
  bool operator==(const RunSettingRow&) const = default;
};

constexpr auto recordOf(std::type_identity<RunSettingRow>) {
  using R = RunSettingRow;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("key", &R::key),
                          codec::field("value", &R::value),
                          codec::field("values", &R::values),
                          codec::field("level", &R::level),
                          codec::field("savable", &R::savable),
                          codec::field("projectValue", &R::projectValue),
                          codec::field("projectValues", &R::projectValues),
                          codec::field("limits", &R::limits));
}

struct RunSettingsRequest {
  std::string runId{};
  bool operator==(const RunSettingsRequest&) const = default;
};

constexpr auto recordOf(std::type_identity<RunSettingsRequest>) {
  return codec::record<RunSettingsRequest>(codec::kPlainRules, codec::field("runId", &RunSettingsRequest::runId));
}

struct RunSettingsReply {
  std::string runId{};
  std::vector<RunSettingRow> rows{};  // one per setting key, in key order
  bool operator==(const RunSettingsReply&) const = default;
};

constexpr auto recordOf(std::type_identity<RunSettingsReply>) {
  using R = RunSettingsReply;
  return codec::record<R>(codec::kPlainRules, codec::field("runId", &R::runId), codec::field("rows", &R::rows));
}

}  // namespace nimbar
