#include "daemon/nimbard/cli/daemon_exit.h"

namespace nimbar::daemon {

std::int32_t DaemonExit::of(const NimbarError& error) noexcept {
  using enum NimbarError::Code;
  switch (error.code()) {
    case invalidState:
    case capacity:
    case imageMissing:
    case imageBuildFailed:
      return imageNotBuilt;
    case configInvalid:
      return DaemonExit::configInvalid;
    case notFound:
    case credentialMissing:
    case shareRefused:
    case conflict:
    case internal:
      return failure;
  }
  return failure;
}

}  // namespace nimbar::daemon
