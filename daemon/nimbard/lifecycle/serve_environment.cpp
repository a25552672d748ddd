#include "daemon/nimbard/lifecycle/serve_environment.h"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "daemon/nimbard/foreground/live_foreground_services.h"
#include "daemon/nimbard/lifecycle/team_identifier.h"
#include "config/files/config_root.h"
#include "config/store/config_store.h"
#include "config/store/config_store_file_system.h"
#include "daemon/nimbard/services/interim_run_control.h"
#include "daemon/nimbard/services/stored_config.h"
#include "daemon/nimbard/services/stored_readers.h"
#include "kit/foundation/path_parts.h"
#include "kit/run/epoch_time.h"
#include "platform/signals/stop_signals.h"
#include "storage/schema/nimbar_database.h"
#include "storage/stores/run_queries.h"

namespace nimbar::daemon {

namespace {

// Runs one of the core's coroutines to its end on a private context, for the blocking calls of
// the run control.
template <class T>
T runToEnd(asio::awaitable<T> work) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return result.get();
}

// Every stored run still recorded as active belongs to no live session in a daemon that just
// started: each is marked interrupted, now, and its id given back.
std::vector<RunID> interruptLeftRuns(storage::NimbarDatabase& database) {
  const std::int64_t now = nowEpochMicroseconds();
  return database.pool().writeSync([now](storage::Connection& c) {
    std::vector<RunID> ids;
    for (const Run& run : storage::runsLeftActive(c)) {
      storage::updateRunState(c, run.id, RunState::interrupted, std::nullopt, now);
      ids.push_back(run.id);
    }
    return ids;
  });
}

}  // namespace

asio::awaitable<ServeGraph> makeLiveServeGraph(const ServeSetup& setup) {
  std::shared_ptr<LiveForegroundServices> core = LiveForegroundServices::assemble(setup.core);
  // The database lives as long as the core; the readers share the core's ownership.
  std::shared_ptr<storage::NimbarDatabase> database(core, &core->database());
  ServeGraph graph;
  graph.core = core;
  graph.services.runs = std::make_shared<InterimRunControl>([core, database] {
    runToEnd(core->recoverVMs());
    return interruptLeftRuns(*database);
  });
  graph.services.reader = std::make_shared<StoredRunReader>(database);
  graph.services.events = std::make_shared<StoredEvents>(database);
  graph.services.allow = std::make_shared<InterimAllow>(database);
  graph.services.setRunLabel = [database](const RunID& run, const std::optional<std::optional<std::string>>& title,
                                          std::optional<bool> pinned) {
    storedSetRunLabel(*database, run, title, pinned);
  };
  // The settings files of the app's settings pages, in the same settings root the start-up read.
  auto store = std::make_shared<config::ConfigStore>(
      setup.homeDirectory, config::ConfigRoot(setup.configRoot),
      std::make_shared<config::LocalConfigStoreFileSystem>(setup.configRoot), setup.physicalMemory,
      [] { return config::ConfigSnapshot::Clock::now(); });
  graph.services.config = std::make_shared<StoredConfigFiles>(store);
  graph.services.effectiveConfig = [database, store](const std::string& projectId, const std::string& agentId) {
    return storedEffectiveConfig(*database, *store, projectId, agentId);
  };
  co_return graph;
}

DaemonListener::Target serveTarget(const std::optional<std::string>& root) {
  if (!root) return DaemonListener::Target::machService(std::string(ServiceName::release));
  return DaemonListener::Target::machService(ServiceName::debug(standardizedPath(*root)));
}

ServeEnvironment ServeEnvironment::liveWith(platform::SignalEvents& signals, std::string_view teamIdentifier) {
  ServeEnvironment env;
  env.makeServices = &makeLiveServeGraph;
  env.policy = [team = std::string(teamIdentifier)] { return PeerPolicy::release(team); };
  env.target = &serveTarget;
  env.stopSignals = [&signals](std::function<void()> handler) {
    const auto key = signals.add({SIGINT, SIGTERM}, [handler = std::move(handler)](int) { handler(); });
    return std::function<void()>([&signals, key] { signals.remove(key); });
  };
  env.cutShort = [] {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(70);
  };
  return env;
}

const ServeEnvironment& ServeEnvironment::live() {
  static const ServeEnvironment env = liveWith(platform::LiveSignals::process(), buildTeamIdentifier);
  return env;
}

}  // namespace nimbar::daemon
