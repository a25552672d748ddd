#include "daemon/nimbard/images/retention.h"

#include <algorithm>

namespace nimbar::daemon {

std::set<std::string> ImageUse::versionsInUse(const std::vector<VM>& vms) {
  std::set<std::string> out;
  for (const auto& vm : vms) {
    if (vm.state != VMState::stopped && vm.imageId) out.insert(vm.imageId->rawValue());
  }
  return out;
}

namespace Retention {

namespace {

bool isLive(const Image& image) noexcept { return image.state != ImageState::deleting; }

Plan sorted(Plan plan) {
  std::sort(plan.keep.begin(), plan.keep.end());
  std::sort(plan.toDelete.begin(), plan.toDelete.end());
  return plan;
}

}  // namespace

Plan goldenVersions(const std::vector<Image>& versions, const std::set<std::string>& inUse, std::int64_t keepVersions) {
  std::set<std::string> kept;
  const auto current = std::find_if(versions.begin(), versions.end(),
                                    [](const Image& v) { return v.current && isLive(v); });
  if (current != versions.end()) kept.insert(current->id);
  std::vector<const Image*> candidates;
  for (const auto& v : versions) {
    if (!kept.contains(v.id) && isLive(v)) candidates.push_back(&v);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Image* a, const Image* b) { return a->version > b->version; });
  // The keep count includes the current version, found or not.
  const std::int64_t others = std::max<std::int64_t>(keepVersions, 1) - 1;
  for (std::size_t i = 0; i < candidates.size() && static_cast<std::int64_t>(i) < others; ++i) {
    kept.insert(candidates[i]->id);
  }
  Plan plan;
  for (const auto& v : versions) {
    if (kept.contains(v.id) || inUse.contains(v.id)) {
      plan.keep.push_back(v.id);
    } else {
      plan.toDelete.push_back(v.id);
    }
  }
  return sorted(std::move(plan));
}

Plan afterBuild(const ImageBuild& build, const std::vector<Image>& versions, const std::set<std::string>& inUse,
                std::int64_t keepVersions) {
  if (build.state != BuildState::succeeded) return Plan::nothing();
  return goldenVersions(versions, inUse, keepVersions);
}

Plan baseImages(const std::vector<Image>& bases, const std::vector<Image>& images, const std::vector<VM>& vms) {
  std::set<std::string> named;
  for (const auto& image : images) {
    if (image.current && isLive(image) && image.baseImageId) named.insert(*image.baseImageId);
  }
  const auto inUse = ImageUse::versionsInUse(vms);
  Plan plan;
  for (const auto& base : bases) {
    if ((base.current && isLive(base)) || named.contains(base.id) || inUse.contains(base.id)) {
      plan.keep.push_back(base.id);
    } else {
      plan.toDelete.push_back(base.id);
    }
  }
  return sorted(std::move(plan));
}

std::vector<std::string> buildLogsToRelease(const std::vector<ImageBuild>& builds,
                                            const std::set<std::string>& deletedImageIDs, std::int64_t now) {
  constexpr std::int64_t limit = failedBuildLogDays * kMicrosecondsPerDay;
  std::vector<std::string> out;
  for (const auto& build : builds) {
    if (!build.logBlob) continue;
    switch (build.state) {
      case BuildState::queued:
      case BuildState::running:
        break;
      case BuildState::succeeded:
        if (build.imageId && deletedImageIDs.contains(*build.imageId)) out.push_back(build.id);
        break;
      case BuildState::failed:
      case BuildState::cancelled:
      case BuildState::interrupted: {
        const auto at = build.endedAt ? build.endedAt : build.startedAt;
        if (!at) break;
        std::int64_t age = 0;
        // A difference too large for 64 bits is far beyond the limit, on the side of its sign.
        const bool old = __builtin_sub_overflow(now, *at, &age) ? now > *at : age > limit;
        if (old) out.push_back(build.id);
        break;
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace Retention

}  // namespace nimbar::daemon
