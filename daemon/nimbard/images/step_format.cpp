#include "daemon/nimbard/images/step_format.h"

#include "kit/foundation/nimbar_error.h"

namespace nimbar::daemon {

std::string_view ProvisionStepPlan::rawValue(Source source) noexcept {
  switch (source) {
    case Source::aptPackages: return "aptPackages";
    case Source::step: return "step";
    case Source::verify: return "verify";
  }
  return {};
}

std::optional<ProvisionStepPlan::Source> ProvisionStepPlan::sourceFromRaw(std::string_view raw) noexcept {
  for (const Source s : {Source::aptPackages, Source::step, Source::verify}) {
    if (rawValue(s) == raw) return s;
  }
  return std::nullopt;
}

namespace StepFormat {

namespace {

[[noreturn]] void invalid(std::string_view key, std::string_view text, std::string_view tail) {
  throw NimbarError(NimbarError::Code::configInvalid,
                    std::string(key) + " \"" + std::string(text) + "\" " + std::string(tail));
}

void refuseUnbuiltSections(const EffectiveImage& image) {
  std::vector<std::string_view> keys;
  if (!image.brewPackages.empty()) keys.push_back("image.packages.brew");
  if (!image.runtimes.empty()) keys.push_back("image.runtimes");
  if (!image.tools.empty()) keys.push_back("image.tools");
  if (!image.users.empty()) keys.push_back("image.users");
  if (!image.env.empty()) keys.push_back("image.env");
  if (!image.files.empty()) keys.push_back("image.files");
  if (keys.empty()) return;
  std::string joined;
  for (const auto k : keys) joined.append(joined.empty() ? "" : ", ").append(k);
  throw NimbarError(NimbarError::Code::configInvalid, "Build step format " + std::to_string(version) + " cannot build " +
                                                          joined + "; use image.packages.apt and image.steps instead.");
}

}  // namespace

std::vector<ProvisionStepPlan> plan(const EffectiveImage& image) {
  auto steps = provisionSteps(image, 1);
  auto verifying = verifySteps(image, static_cast<std::int64_t>(steps.size()) + 1);
  steps.insert(steps.end(), std::make_move_iterator(verifying.begin()), std::make_move_iterator(verifying.end()));
  return steps;
}

std::vector<ProvisionStepPlan> provisionSteps(const EffectiveImage& image, std::int64_t firstIndex) {
  refuseUnbuiltSections(image);
  std::vector<ProvisionStepPlan> out;
  std::int64_t index = firstIndex;
  if (!image.aptPackages.empty()) {
    out.push_back({index++, std::string(aptStepName), aptScript(image.aptPackages), defaultTimeoutSeconds,
                   ProvisionStepPlan::Source::aptPackages});
  }
  for (const auto& step : image.steps) {
    out.push_back({index++, step.name, step.run, step.timeoutSeconds, ProvisionStepPlan::Source::step});
  }
  return out;
}

std::vector<ProvisionStepPlan> verifySteps(const EffectiveImage& image, std::int64_t firstIndex) {
  std::vector<ProvisionStepPlan> out;
  for (std::size_t p = 0; p < image.verify.size(); ++p) {
    out.push_back({firstIndex + static_cast<std::int64_t>(p), "image.verify[" + std::to_string(p) + "]",
                   image.verify[p], defaultTimeoutSeconds, ProvisionStepPlan::Source::verify});
  }
  return out;
}

std::string aptScript(const std::vector<std::string>& packages) {
  std::string install = "apt-get install";
  for (const auto flag : aptInstallFlags) install.append(" ").append(flag);
  for (const auto& name : packages) install.append(" ").append(shellQuoted(name));
  return "export DEBIAN_FRONTEND=noninteractive\napt-get update\n" + install + "\n";
}

std::string shellQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::int64_t timeoutSeconds(const std::optional<std::string>& text, std::string_view key) {
  constexpr std::string_view notADuration = "is not a duration; write one such as 45m or 2h.";
  if (!text) return defaultTimeoutSeconds;
  const std::string_view t = *text;
  if (t.empty()) invalid(key, t, notADuration);
  std::int64_t unit = 0;
  switch (t.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    default: invalid(key, t, notADuration);
  }
  const std::string_view number = t.substr(0, t.size() - 1);
  if (number.empty() || number.front() < '1' || number.front() > '9') invalid(key, t, notADuration);
  std::int64_t n = 0;
  for (char c : number) {
    if (c < '0' || c > '9' || __builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) {
      invalid(key, t, notADuration);
    }
  }
  std::int64_t seconds = 0;
  if (__builtin_mul_overflow(n, unit, &seconds) || seconds > EffectiveImage::maxExactInteger) {
    invalid(key, t, "is too long.");
  }
  return seconds;
}

}  // namespace StepFormat

}  // namespace nimbar::daemon
