// VM records: one virtual machine the daemon started, what it served, its state and its times.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "kit/codec/record_json.h"
#include "kit/codec/record.h"
#include "kit/foundation/identifiers.h"
#include "kit/image/image.h"

namespace nimbar {

enum class VMKind { run, warm, build };
constexpr auto enumOf(std::type_identity<VMKind>) {
  using enum VMKind;
  return codec::enumeration<VMKind>("VMKind", {{run, "run"}, {warm, "warm"}, {build, "build"}});
}

enum class VMState { booting, running, warm, stopping, stopped };
constexpr auto enumOf(std::type_identity<VMState>) {
  using enum VMState;
  return codec::enumeration<VMState>(
      "VMState",
      {{booting, "booting"}, {running, "running"}, {warm, "warm"}, {stopping, "stopping"}, {stopped, "stopped"}});
}

struct VM {
  VMID id{};
  VMKind kind = VMKind::run;
  std::optional<AnyImageID> imageId{};
  GuestOS guest = GuestOS::linux;
  std::optional<RecordJSON> profile{};
  VMState state = VMState::booting;
  std::optional<RunID> runId{};
  std::optional<std::string> buildId{};  // a build or image session id, kept unchecked
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> startedAt{};
  std::optional<std::int64_t> stoppedAt{};
  std::optional<std::int64_t> deleteAfter{};
  bool operator==(const VM&) const = default;
};
constexpr auto recordOf(std::type_identity<VM>) {
  using R = VM;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("id", &R::id),
                          codec::field("kind", &R::kind),
                          codec::field("imageId", &R::imageId),
                          codec::field("guest", &R::guest),
                          codec::field("profile", &R::profile),
                          codec::field("state", &R::state),
                          codec::field("runId", &R::runId),
                          codec::field("buildId", &R::buildId),
                          codec::field("createdAt", &R::createdAt),
                          codec::field("startedAt", &R::startedAt),
                          codec::field("stoppedAt", &R::stoppedAt),
                          codec::field("deleteAfter", &R::deleteAfter));
}

// The moves of a VM record through its life; a later move never clears a time an earlier one set.
namespace VMMoves {

// How long the folder of a stopped VM stays for later, in microseconds.
inline constexpr std::int64_t keepFolderFor = 86'400'000'000;

// Launch begins: a run VM for a run, a build VM for anything else, always a Linux guest.
VM launch(VMID id, std::optional<AnyImageID> imageId, std::optional<RecordJSON> profile, std::optional<RunID> runId,
          std::optional<std::string> buildId, std::int64_t now);
void startCompleted(VM& vm, std::int64_t now);
void helloArrived(VM& vm);
void stopBegan(VM& vm);
// The VM has ended, or a daemon start found it not stopped; `folderKept` plans its deletion.
void ended(VM& vm, std::int64_t now, bool folderKept);
void launchUndone(VM& vm, std::int64_t now);

}  // namespace VMMoves

// VMs that use one of `line`'s versions now: not stopped, of kind run or warm.
std::int64_t countInUse(std::span<const VM> vms, std::span<const Image> line);

}  // namespace nimbar
