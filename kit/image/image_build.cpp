#include "kit/image/image_build.h"

namespace nimbar::BuildMoves {

void start(ImageBuild& build, std::int64_t now) {
  build.state = BuildState::running;
  build.startedAt = now;
}

void succeed(ImageBuild& build, std::int64_t now, std::string imageId) {
  build.state = BuildState::succeeded;
  build.endedAt = now;
  if (!build.startedAt) build.startedAt = now;
  build.imageId = std::move(imageId);
  build.failedStep.reset();
}

void fail(ImageBuild& build, BuildState endState, std::int64_t now, std::optional<std::string> failedStep,
          std::optional<std::int64_t> preparedAt) {
  build.state = endState;
  build.endedAt = now;
  if (!build.startedAt && preparedAt) build.startedAt = preparedAt;
  build.failedStep = std::move(failedStep);
  build.imageId.reset();
}

}  // namespace nimbar::BuildMoves
