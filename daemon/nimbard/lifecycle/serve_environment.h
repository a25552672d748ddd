// Everything serve mode takes from its surroundings rather than decides itself: how the services
// are built, whom the listener admits, where it listens, what happens once it listens, how long
// the stop may take, how a second stop signal is caught, and how a cut-short stop leaves the
// process. Tests put their own in place of the live one.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/nimbard/foreground/foreground_setup.h"
#include "daemon/nimbard/services/serve_services.h"
#include "kit/xpc/daemon_listener.h"

namespace nimbar::platform {
class SignalEvents;
}

namespace nimbar::daemon {

// What the service graph is built from.
struct ServeSetup {
  ForegroundSetup core;  // data folder, resources, configuration, output, log
  std::string configRoot;  // the settings root folder
  std::string homeDirectory;
  std::uint64_t physicalMemory = 0;
};

// The bundle the API serves and the long-lived core behind it, whose build recovery, staging
// sweep and close serve mode calls itself.
struct ServeGraph {
  ServeServices services;
  std::shared_ptr<ForegroundServices> core;
};

struct ServeEnvironment {
  using MakeServices = std::function<asio::awaitable<ServeGraph>(const ServeSetup&)>;
  using StopSignals = std::function<std::function<void()>(std::function<void()> handler)>;

  MakeServices makeServices;                                     // throws NimbarError
  std::function<PeerPolicy()> policy;                            // throws NimbarError
  std::function<DaemonListener::Target(const std::optional<std::string>& root)> target;
  std::function<void(DaemonListener&)> ready = [](DaemonListener&) {};
  std::chrono::milliseconds stopDeadline{15'000};
  StopSignals stopSignals = [](std::function<void()>) { return std::function<void()>([] {}); };
  // Called last on a cut-short stop, after the lock is released. The live one flushes and ends
  // the process at once: the stop work may still be closing the database on its own thread, and
  // static destructors must not run under it.
  std::function<void()> cutShort = [] {};

  // The real daemon's environment, made once.
  static const ServeEnvironment& live();
  // The live members over a given signal source (the live one uses the process's).
  static ServeEnvironment liveWith(platform::SignalEvents& signals, std::string_view teamIdentifier);
};

// The interim service graph: the foreground core (database, guest binary), the stored run
// reader, events, labels and network modes, and a run control whose recovery first recovers the
// VMs and then marks every stored active run interrupted.
asio::awaitable<ServeGraph> makeLiveServeGraph(const ServeSetup& setup);

// The listener target of a root folder: the debug service name of the root made absolute-standard
// lexically, or the release name without a root.
DaemonListener::Target serveTarget(const std::optional<std::string>& root);

}  // namespace nimbar::daemon
