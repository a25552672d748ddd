// The values the context advice analysis takes and gives beside a run's events: what it must know
// of one run, the fixed thresholds of its rules, and the answer of the act-mark test. None of them
// leaves memory; callers fill the settings from the run's record and configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/guidance/advice_vocabulary.h"
#include "kit/vocab/project_setting_limits.h"

namespace nimbar {

// The context sizes an agent accepts, both bounds included (lowest <= highest).
struct ContextSizeRange {
  std::int64_t lowest = 0;
  std::int64_t highest = 0;

  constexpr bool contains(std::int64_t tokens) const { return lowest <= tokens && tokens <= highest; }
  bool operator==(const ContextSizeRange&) const = default;
};

struct ContextAdviceSettings {
  std::optional<std::string> size{};        // the run's size setting, "auto" or tokens; no rule reads it
  std::optional<std::int64_t> compactAt{};  // tokens; above 0 it is the full mark
  std::int64_t warnAt = ProjectSettingLimits::contextWarnAtDefault;  // percent of the full mark
  // Percent of the full mark; a mark exists only for 1 to 100.
  std::int64_t actAt = ProjectSettingLimits::contextActAtDefault;
  AdviceLevel level = AdviceLevel::off;
  std::optional<ContextSizeRange> sizeRange{};
  bool runEnded = false;

  bool operator==(const ContextAdviceSettings&) const = default;
};

namespace ContextAdviceTable {
inline constexpr std::int64_t fixedOverheadPercent = 40;
inline constexpr std::int64_t fixedOverheadRequests = 5;
inline constexpr std::int64_t compactions = 2;
inline constexpr std::int64_t compactionTurnSpan = 20;
inline constexpr std::int64_t sizeStepFactor = 2;
inline constexpr std::int64_t neverNearPercent = 40;
inline constexpr std::int64_t toolResultsPercent = 50;
inline constexpr std::int64_t cacheReadPercent = 20;
inline constexpr std::int64_t cacheReadAfterRequests = 10;
inline constexpr std::int64_t compactionDropPercent = 50;
}  // namespace ContextAdviceTable

// The run's context use has reached the act percentage of its full mark. Every mark made by the
// analysis has highestTokens * 100 >= markTokens * actAt, markTokens > 0 and actAt in 1...100.
struct ContextActMark {
  std::int64_t highestTokens = 0;
  std::int64_t markTokens = 0;
  std::int64_t actAt = 0;
  // The event id where the current stretch began, or 0 when the conversation never reset; it names
  // one crossing, so a caller acts once per crossing.
  std::int64_t crossingStart = 0;

  bool operator==(const ContextActMark&) const = default;
};

}  // namespace nimbar
