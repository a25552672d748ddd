#include "kit/image/vm.h"

#include <algorithm>
#include <limits>

namespace nimbar {

namespace VMMoves {

VM launch(VMID id, std::optional<AnyImageID> imageId, std::optional<RecordJSON> profile, std::optional<RunID> runId,
          std::optional<std::string> buildId, std::int64_t now) {
  VM vm;
  vm.kind = runId ? VMKind::run : VMKind::build;
  vm.id = std::move(id);
  vm.imageId = std::move(imageId);
  vm.guest = GuestOS::linux;
  vm.profile = std::move(profile);
  vm.state = VMState::booting;
  vm.runId = std::move(runId);
  vm.buildId = std::move(buildId);
  vm.createdAt = now;
  return vm;
}

void startCompleted(VM& vm, std::int64_t now) { vm.startedAt = now; }
void helloArrived(VM& vm) { vm.state = VMState::running; }
void stopBegan(VM& vm) { vm.state = VMState::stopping; }

void ended(VM& vm, std::int64_t now, bool folderKept) {
  vm.state = VMState::stopped;
  vm.stoppedAt = now;
  if (folderKept) {
    std::int64_t at = 0;
    if (__builtin_add_overflow(now, keepFolderFor, &at)) at = std::numeric_limits<std::int64_t>::max();
    vm.deleteAfter = at;
  }
}

void launchUndone(VM& vm, std::int64_t now) {
  vm.state = VMState::stopped;
  vm.stoppedAt = now;
}

}  // namespace VMMoves

std::int64_t countInUse(std::span<const VM> vms, std::span<const Image> line) {
  return std::count_if(vms.begin(), vms.end(), [&](const VM& vm) {
    if (vm.state == VMState::stopped || (vm.kind != VMKind::run && vm.kind != VMKind::warm) || !vm.imageId)
      return false;
    return std::any_of(line.begin(), line.end(), [&](const Image& i) { return i.id == vm.imageId->rawValue(); });
  });
}

}  // namespace nimbar
