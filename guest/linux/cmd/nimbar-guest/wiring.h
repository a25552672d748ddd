// The resident role's parts: preparing the VM (disk growth, the translator's registration) and
// the guest agent service's build actions, made for this machine or for a test instance.
//
// A test instance (chosen by environment, see README.md) runs the agent on the machine it is
// tested on, so nothing may change that machine: disk growth is skipped, the system tools that
// change it (update-ca-certificates, systemctl) are logged instead of run, files go below the
// instance's root, and the power-off ends serving instead of the machine.
#pragma once

#include <string>

#include "guest/linux/cmd/nimbar-guest/program.h"
#include "guest/linux/internal/agent/agent.h"
#include "guest/linux/internal/task/context.h"
#include "kit/guest/guest_manifest.h"

namespace nimbar::guest::manifest {
struct Manifest;
}

namespace nimbar::guest::cmd {

struct Wiring {
  bool testInstance = false;
  std::string root = "/";
};

// Grows the root disk and registers the translator; every failure is logged and the start goes
// on. Gives the stop of health reporting, which is inert here.
std::function<void()> prepareSystem(const Wiring& w, const task::Context& ctx, Console& console);

// The agent service's configuration: version, root, the build actions and the power-off.
agent::Config config(const Wiring& w, Console& console, const task::Context& serving);

// The collection as the manifest message: packages in order, set-id files as path and mode, no
// runtime versions.
GuestManifest ManifestFrom(const manifest::Manifest& collected);

}  // namespace nimbar::guest::cmd
