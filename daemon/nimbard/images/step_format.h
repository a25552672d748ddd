// How an image section becomes the shell scripts a build VM runs, one after another: the format
// version (an input of every image key), the generated apt step, the quoting of package names, the
// reading of step time limits and the sections this format cannot build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/nimbard/images/effective_image.h"

namespace nimbar::daemon {

struct ProvisionStepPlan {
  enum class Source : std::uint8_t { aptPackages, step, verify };
  static std::string_view rawValue(Source source) noexcept;
  static std::optional<Source> sourceFromRaw(std::string_view raw) noexcept;

  std::int64_t index = 0;  // within the whole plan, from 1
  std::string name;
  std::string script;
  // Up to 2^53 seconds, far beyond what a timer takes: whoever arms a timer with it clamps it.
  std::int64_t timeoutSeconds = 0;
  Source source = Source::step;
  bool operator==(const ProvisionStepPlan&) const = default;
};

namespace StepFormat {

inline constexpr std::int64_t version = 1;
inline constexpr std::int64_t defaultTimeoutSeconds = 1800;
inline constexpr std::string_view aptStepName = "image.packages.apt";
inline constexpr std::string_view aptInstallFlags[] = {"-y", "--no-install-recommends"};

// The provisioning steps, then the verify steps, indexes 1, 2, 3 ... across both. Throws
// configInvalid for a section this format cannot build.
std::vector<ProvisionStepPlan> plan(const EffectiveImage& image);
std::vector<ProvisionStepPlan> provisionSteps(const EffectiveImage& image, std::int64_t firstIndex = 1);
std::vector<ProvisionStepPlan> verifySteps(const EffectiveImage& image, std::int64_t firstIndex);
std::string aptScript(const std::vector<std::string>& packages);
// One single-quoted shell word.
std::string shellQuoted(std::string_view text);
// "<n>s", "<n>m" or "<n>h", n > 0 written plainly, at most 2^53 seconds; absent gives 1800.
std::int64_t timeoutSeconds(const std::optional<std::string>& text, std::string_view key = "timeout");

}  // namespace StepFormat

}  // namespace nimbar::daemon
