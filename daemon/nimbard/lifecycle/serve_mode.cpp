// Serve mode: the daemon as the service the app talks to. Start-up in a fixed order (root check,
// settings, resources, data folder, lock, log, peer policy, services, recovery, listener), then
// a wait for the stop request, then the bounded stop.
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <memory>
#include <variant>

#include "daemon/nimbard/api/daemon_api.h"
#include "daemon/nimbard/cli/daemon_exit.h"
#include "daemon/nimbard/datafolder/data_folder_lock.h"
#include "daemon/nimbard/lifecycle/foreground_runner.h"
#include "daemon/nimbard/lifecycle/serve_shutdown.h"
#include "daemon/nimbard/services/serve_state.h"

namespace nimbar::daemon {

namespace {

NimbarError asNimbarError(const std::exception& e) {
  if (const auto* n = dynamic_cast<const NimbarError*>(&e)) return *n;
  return NimbarError(NimbarError::Code::internal, e.what());
}

// Suspends until the coroutine's cancellation slot is triggered (at once when it already was).
asio::awaitable<void> waitUntilCancelled() {
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  std::error_code cancelled;
  co_await never.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
}

// The core's close, from the stop work's own thread.
void closeCore(ForegroundServices& core) {
  asio::io_context io;
  auto done = asio::co_spawn(io, core.close(), asio::use_future);
  io.run();
  done.get();
}

}  // namespace

std::string ForegroundRunner::busyMessage(const std::filesystem::path& root, std::optional<std::int32_t> holder) {
  std::string text = "nimbard is already running for the data folder " + root.string();
  if (holder) text += " (process " + std::to_string(*holder) + ")";
  return text + ".";
}

std::string ForegroundRunner::describe(const DaemonListener::Target& target) {
  if (const auto* service = std::get_if<DaemonListener::Target::MachService>(&target.where))
    return "the service " + service->name;
  return "an anonymous listener";
}

asio::awaitable<std::int32_t> ForegroundRunner::serve(const ForegroundOptions& options) const {
  const ServeEnvironment env = serveEnvironment;

  if (allowsDebugOptions && !options.configRoot) {
    output().printError(
        "error: A Debug nimbard serve needs --root <folder>, so it does not read the "
        "real configuration or take the Release service name.");
    output().printError(usageText());
    co_return DaemonExit::usage;
  }

  std::optional<ResolvedConfiguration> resolved;
  std::optional<BaseImageResources> found;
  std::optional<storage::DataFolder> data;
  try {
    resolved = loadConfiguration(options, std::nullopt);
    found = resources(options);
    data = openDataFolder(options, *resolved);
  } catch (const NimbarError& e) {
    co_return fail(e);
  }

  std::shared_ptr<DataFolderLock> lock;
  try {
    auto attempt = DataFolderLock::acquire(data->root(), static_cast<std::int32_t>(::getpid()));
    if (const auto* busy = std::get_if<DataFolderLock::Busy>(&attempt)) {
      output().printError("error: " + busyMessage(data->root(), busy->holder));
      co_return DaemonExit::unavailable;
    }
    lock = std::get<std::shared_ptr<DataFolderLock>>(std::move(attempt));
  } catch (const NimbarError& e) {
    co_return fail(e);
  }

  auto log = std::make_shared<DaemonLog>(data->logs(), DaemonLog::maxFileBytes, DaemonLog::fileCount, logClock);
  log->write("nimbard " + std::string(DaemonVersion::app) + " started as a service, process " +
             std::to_string(::getpid()) + ".");
  // Every failure from here on: a log line, the error, the lock released last.
  const auto failWith = [&](const std::string& prefix, const NimbarError& error) {
    log->write(prefix + error.message());
    const std::int32_t status = fail(error);
    lock->release();
    return status;
  };

  std::optional<PeerPolicy> policy;
  try {
    policy = env.policy();
  } catch (const std::exception& e) {
    co_return failWith("Start-up failed: ", asNimbarError(e));
  }

  const std::optional<std::string> rootPath =
      options.configRoot ? std::optional(environment().absolutePath(*options.configRoot)) : std::nullopt;
  const ServeSetup setup{ForegroundSetup{*data, *found, *resolved, output(), log},
                         rootPath ? *rootPath : environment().homeDirectory + "/.nimbar", environment().homeDirectory,
                         environment().physicalMemory};

  ServeGraph graph;
  std::optional<NimbarError> startFailure;
  try {
    graph = co_await env.makeServices(setup);
    if (!graph.core || !graph.services.runs || !graph.services.reader)
      startFailure = NimbarError(NimbarError::Code::internal, "The services could not be made.");
  } catch (const std::exception& e) {
    startFailure = asNimbarError(e);
  }
  if (startFailure) co_return failWith("Start-up failed: ", *startFailure);

  std::optional<NimbarError> recoveryFailure;
  try {
    for (const RunID& id : graph.services.runs->recover())
      note("The run " + id.rawValue() + ", left by an nimbard that stopped, is Interrupted.", *log);
    for (const std::string& id : co_await graph.core->recoverBuilds())
      note("The build " + id + ", cut by an nimbard that stopped, is marked failed (interrupted: nimbard stopped).",
           *log);
  } catch (const std::exception& e) {
    recoveryFailure = asNimbarError(e);
  }
  if (recoveryFailure) {
    log->write("Recovery failed: " + recoveryFailure->message());
    output().printError("error: Nimbar could not recover after a stopped nimbard.");
    co_await graph.core->close();
    const std::int32_t status = fail(*recoveryFailure);
    lock->release();
    co_return status;
  }
  for (const std::string& folder : co_await graph.core->sweepStaging())
    log->write("Deleted the staging folder " + folder + ".");

  auto state = std::make_shared<ServeState>();
  const DaemonListener::Target target = env.target(rootPath);
  std::unique_ptr<DaemonListener> listener;
  std::optional<NimbarError> listenFailure;
  try {
    listener = std::make_unique<DaemonListener>(target, *policy, [services = graph.services, state] {
      return std::make_shared<DaemonAPI>(services, state);
    });
  } catch (const std::exception& e) {
    listenFailure = asNimbarError(e);
  }
  if (listenFailure) {
    log->write("The listener could not open: " + listenFailure->message());
    co_await graph.core->close();
    const std::int32_t status = fail(*listenFailure);
    lock->release();
    co_return status;
  }
  listener->resume();
  env.ready(*listener);
  log->write("Listening on " + describe(target) + ".");

  co_await waitUntilCancelled();

  log->write("Stopping: the signal arrived.");
  ForceStop force;
  const std::function<void()> removeSignals = env.stopSignals([&force] { force.fire(); });
  ServeShutdown shutdown(stopSleep);
  DaemonListener& open = *listener;
  const std::shared_ptr<RunControlling> runs = graph.services.runs;
  const std::shared_ptr<ForegroundServices> core = graph.core;
  const ServeShutdown::Log logLine = [log](const std::string& line) { log->write(line); };
  const bool finished = shutdown.run(env.stopDeadline, force, logLine, [&, sleep = stopSleep](std::stop_token stop) {
    state->beginStop();
    ServeShutdown::stopActiveRuns(
        *runs, [state] { return state->startsInFlight(); }, logLine, sleep ? sleep : ServeShutdown::bootClock(), stop);
    if (stop.stop_requested()) return;
    open.invalidate();
    closeCore(*core);
  });

  std::int32_t status = DaemonExit::success;
  if (finished) {
    log->write("nimbard ended with status 0.");
  } else {
    listener->invalidate();
    status = DaemonExit::failure;
    log->write("nimbard ended with status " + std::to_string(status) + ", the stop was cut short.");
    output().printError("error: The Nimbar daemon did not stop cleanly.");
  }
  removeSignals();
  lock->release();
  if (!finished) env.cutShort();
  co_return status;
}

}  // namespace nimbar::daemon
