// Which image versions stay and which may go, and which build logs may be released, decided from
// the image, build and VM records alone: nothing here reads files, touches the database or deletes.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "kit/image/image.h"
#include "kit/image/image_build.h"
#include "kit/image/vm.h"

namespace nimbar::daemon {

namespace ImageUse {
// The image ids of the VMs that are not stopped.
std::set<std::string> versionsInUse(const std::vector<VM>& vms);
}  // namespace ImageUse

namespace Retention {

// Every judged id lands in exactly one list; both sorted ascending.
struct Plan {
  std::vector<std::string> keep;
  std::vector<std::string> toDelete;  // "delete" is a keyword
  static Plan nothing() { return {}; }
  bool operator==(const Plan&) const = default;
};

inline constexpr std::int64_t failedBuildLogDays = 30;

// The current live version, the newest live others up to keepVersions in all (at least 1), and
// every version a VM uses.
Plan goldenVersions(const std::vector<Image>& versions, const std::set<std::string>& inUse, std::int64_t keepVersions);
// goldenVersions after a succeeded build; nothing after any other.
Plan afterBuild(const ImageBuild& build, const std::vector<Image>& versions, const std::set<std::string>& inUse,
                std::int64_t keepVersions);
// A base version stays while it is current, a current project image stands on it or a VM uses it.
Plan baseImages(const std::vector<Image>& bases, const std::vector<Image>& images, const std::vector<VM>& vms);
// Logs of succeeded builds whose image was deleted, and of failed, cancelled or interrupted builds
// that ended (or, without an end, started) more than 30 days before `now` (microseconds).
std::vector<std::string> buildLogsToRelease(const std::vector<ImageBuild>& builds,
                                            const std::set<std::string>& deletedImageIDs, std::int64_t now);

}  // namespace Retention

}  // namespace nimbar::daemon
