#include "kit/image/image_status.h"

#include <algorithm>
#include <limits>
#include <tuple>

namespace nimbar::ImageRules {

std::vector<std::string> outdatedReasons(const Image& current, std::string_view currentKey, std::int64_t maxAgeDays,
                                         std::int64_t now) {
  std::vector<std::string> reasons;
  if (current.imageKey != currentKey) reasons.emplace_back(keyChangedReason);
  const std::int64_t days = std::max<std::int64_t>(maxAgeDays, 0);
  if (current.builtAt) {
    // A large maximum age times a day in microseconds leaves 64 bits: the limit saturates.
    std::int64_t limit = 0;
    if (__builtin_mul_overflow(days, kMicrosecondsPerDay, &limit)) limit = std::numeric_limits<std::int64_t>::max();
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now, *current.builtAt, &age))
      age = now > *current.builtAt ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    if (age > limit) reasons.push_back("The image is older than " + std::to_string(days) + " days.");
  }
  return reasons;
}

ImageDisplayState displayState(const LineFacts& f) {
  if (f.buildActive) return ImageDisplayState::building;
  if (f.lastEndedState &&
      (*f.lastEndedState == BuildState::failed || *f.lastEndedState == BuildState::cancelled ||
       *f.lastEndedState == BuildState::interrupted) &&
      f.lastEndedForCurrentKey && !f.lastEndedAtFreeSpaceCheck)
    return ImageDisplayState::buildFailed;
  if (!f.hasCurrent) return ImageDisplayState::missing;
  if (f.outdated) return ImageDisplayState::outdated;
  return ImageDisplayState::ready;
}

std::string runAction(ImageDisplayState status, std::optional<std::int64_t> currentVersion,
                      bool lastEndedAtFreeSpaceCheck, std::string_view failureAccount) {
  const std::string use = currentVersion ? "Use version " + std::to_string(*currentVersion) + "." : std::string();
  switch (status) {
    case ImageDisplayState::ready:
    case ImageDisplayState::inUse:
      return use;
    case ImageDisplayState::outdated:
      return use + " The image is outdated. This run uses it until a new version is built.";
    case ImageDisplayState::building:
      if (currentVersion) return use + " A new image version is building. This run uses the previous version.";
      return "Wait for the build that is running.";
    case ImageDisplayState::buildFailed:
      if (currentVersion) return use + " The last image build failed. This run uses the previous version.";
      return "Fail. " + std::string(failureAccount);
    case ImageDisplayState::missing:
      if (lastEndedAtFreeSpaceCheck) return "Fail. " + std::string(failureAccount);
      return "Start the first build and wait for it.";
  }
  return {};
}

LatestBuilds latestBuilds(std::span<const ImageBuild> builds) {
  const auto key = [](const ImageBuild& b) {
    return std::make_tuple(b.endedAt.value_or(b.startedAt.value_or(0)), std::string_view(b.id));
  };
  const ImageBuild* active = nullptr;
  const ImageBuild* ended = nullptr;
  for (const auto& b : builds) {
    const ImageBuild*& slot = hasEnded(b.state) ? ended : active;
    if (slot == nullptr || key(*slot) <= key(b)) slot = &b;
  }
  LatestBuilds out;
  if (active) out.active = BuildSummary::of(*active);
  if (ended) out.lastEnded = BuildSummary::of(*ended);
  return out;
}

void sortList(std::vector<ImageSummary>& images) {
  std::stable_sort(images.begin(), images.end(), [](const ImageSummary& a, const ImageSummary& b) {
    const auto key = [](const ImageSummary& s) {
      return std::make_tuple(s.kind == ImageKind::base ? 0 : 1, s.projectId ? std::string_view(*s.projectId) : std::string_view(),
                             std::string_view(s.agentId));
    };
    return key(a) < key(b);
  });
}

}  // namespace nimbar::ImageRules
