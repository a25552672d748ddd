#include "daemon/nimbard/lifecycle/foreground_runner.h"

#include <unistd.h>

#include <asio/this_coro.hpp>
#include <memory>
#include <variant>

#include "daemon/nimbard/cli/daemon_exit.h"
#include "daemon/nimbard/datafolder/data_folder_lock.h"
#include "daemon/nimbard/foreground/foreground_plan.h"

namespace nimbar::daemon {

struct ForegroundRunner::Job {
  std::variant<GoldenBuildRequest, BaseBuildRequest> request;
};

namespace {

std::string reusedText(const Image& image) {
  return "Version " + std::to_string(image.version) + " (" + image.id +
         ") has the same image key and is current. Nothing was built.";
}

NimbarError asNimbarError(const std::exception& e) {
  if (const auto* n = dynamic_cast<const NimbarError*>(&e)) return *n;
  return NimbarError(NimbarError::Code::internal, e.what());
}

}  // namespace

ForegroundRunner::ForegroundRunner(DaemonEnvironment environment, ServiceFactory makeServices, bool allowsDebug)
    : allowsDebugOptions(allowsDebug),
      configurationLoader(&settingsConfiguration),
      environment_(std::move(environment)),
      makeServices_(std::move(makeServices)) {}

std::string ForegroundRunner::usageText() const {
  std::string text = ForegroundArguments::usage();
  if (allowsDebugOptions) {
    text.push_back('\n');
    text.append(ForegroundArguments::debugUsage);
  }
  return text;
}

asio::awaitable<std::int32_t> ForegroundRunner::run(std::vector<std::string> words) const {
  // A stop signal must not turn the next suspension into an exception: the runner looks at the
  // cancellation itself, once, and the services decide what it means for their own work.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<ForegroundCommand> parsed;
  try {
    parsed = ForegroundArguments::parse(words, allowsDebugOptions);
  } catch (const ForegroundUsageError& e) {
    output().printError("error: " + e.message());
    output().printError(usageText());
    co_return DaemonExit::usage;
  }
  const ForegroundCommand& command = *parsed;
  // The arguments of each awaited call are named locals: g++ 12 destroys some temporaries of a
  // co_await expression twice.
  if (const auto* image = std::get_if<ImageBuildCommand>(&command)) {
    std::optional<std::string> project = image->project;
    const std::int32_t status = co_await build(std::move(project), image->agent, image->options);
    co_return status;
  }
  if (const auto* base = std::get_if<BaseBuildCommand>(&command)) {
    std::optional<std::string> noProject;
    const std::int32_t status = co_await build(std::move(noProject), base->agent, base->options);
    co_return status;
  }
  if (const auto* serveCommand = std::get_if<ServeCommand>(&command)) {
    const std::int32_t status = co_await serve(serveCommand->options);
    co_return status;
  }
  if (std::holds_alternative<VersionCommand>(command)) {
    output().print("nimbard " + std::string(DaemonVersion::app));
    co_return DaemonExit::success;
  }
  output().print(usageText());
  co_return DaemonExit::success;
}

asio::awaitable<std::int32_t> ForegroundRunner::build(std::optional<std::string> project, std::string agent,
                                                      ForegroundOptions options) const {
  std::optional<std::string> folder;
  if (project) folder = environment_.absolutePath(*project);

  ResolvedConfiguration resolved;
  try {
    resolved = loadConfiguration(options, folder);
  } catch (const NimbarError& e) {
    if (e.code() == NimbarError::Code::notFound && folder) {
      // The resolver's longer variants all mean this; the short sentence names the folder as given.
      output().printError("error: No project is recorded for " + *folder + ".");
      co_return DaemonExit::usage;
    }
    co_return fail(e);
  }

  std::optional<BaseImageResources> found;
  std::optional<AgentDefinition> definition;
  std::optional<Job> job;
  std::optional<storage::DataFolder> data;
  try {
    found = resources(options);
    definition = loadAgent(agent, *found);
    if (folder) {
      job = Job{ForegroundPlan::goldenRequest(resolved, *folder, *definition)};
    } else {
      job = Job{ForegroundPlan::baseRequest(resolved, *definition)};
    }
    data = openDataFolder(options, resolved);
  } catch (const NimbarError& e) {
    co_return fail(e);
  }

  std::shared_ptr<DataFolderLock> lock;
  try {
    auto attempt = DataFolderLock::acquire(data->root(), static_cast<std::int32_t>(::getpid()));
    if (const auto* busy = std::get_if<DataFolderLock::Busy>(&attempt)) {
      output().printError("error: " + DataFolderLock::busyMessage(data->root(), busy->holder));
      co_return DaemonExit::unavailable;
    }
    lock = std::get<std::shared_ptr<DataFolderLock>>(std::move(attempt));
  } catch (const NimbarError& e) {
    co_return fail(e);
  }

  auto log = std::make_shared<DaemonLog>(data->logs(), DaemonLog::maxFileBytes, DaemonLog::fileCount, logClock);
  log->write("nimbard " + std::string(DaemonVersion::app) + " started in the foreground, process " +
             std::to_string(::getpid()) + ".");
  const ForegroundSetup setup{*data, *found, resolved, output(), log};

  std::shared_ptr<ForegroundServices> services;
  std::optional<NimbarError> startFailure;
  try {
    services = co_await makeServices_(setup);
  } catch (const std::exception& e) {
    startFailure = asNimbarError(e);
  }
  if (startFailure || !services) {
    if (!startFailure) startFailure = NimbarError(NimbarError::Code::internal, "The services could not be made.");
    log->write("Start-up failed: " + startFailure->message());
    const std::int32_t status = fail(*startFailure);
    lock->release();
    co_return status;
  }

  const std::int32_t status = co_await runJob(*job, *services, *log);
  co_await services->close();
  log->write("nimbard ended with status " + std::to_string(status) + ".");
  lock->release();
  co_return status;
}

asio::awaitable<std::int32_t> ForegroundRunner::runJob(const Job& job, ForegroundServices& services,
                                                       DaemonLog& log) const {
  std::optional<NimbarError> recoveryFailure;
  try {
    for (const auto& vm : co_await services.recoverVMs())
      note("The VM " + vm + ", left by an nimbard that stopped, is marked stopped.", log);
    for (const auto& build : co_await services.recoverBuilds())
      note("The build " + build + ", cut by an nimbard that stopped, is marked failed (interrupted: nimbard stopped).",
           log);
  } catch (const std::exception& e) {
    recoveryFailure = asNimbarError(e);
  }
  if (recoveryFailure) {
    log.write("Recovery failed: " + recoveryFailure->message());
    output().printError("error: Nimbar could not recover after a stopped nimbard.");
    co_return fail(*recoveryFailure);
  }

  for (const auto& path : co_await services.sweepStaging()) log.write("Deleted the staging folder " + path + ".");

  const auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    output().printError("The build was cancelled before it started.");
    co_return DaemonExit::imageNotBuilt;
  }

  std::optional<NimbarError> buildFailure;
  try {
    if (const auto* golden = std::get_if<GoldenBuildRequest>(&job.request)) {
      log.write("Golden Image build of project " + golden->projectId + " requested.");
      GoldenBuildRequest request = *golden;
      const GoldenBuildOutcome outcome = co_await services.buildGolden(std::move(request));
      co_return report(outcome, log);
    }
    const auto& base = std::get<BaseBuildRequest>(job.request);
    log.write("Base image build of " + base.agent.id + " requested.");
    BaseBuildRequest request = base;
    const BaseBuildOutcome outcome = co_await services.buildBase(std::move(request));
    co_return report(outcome, log);
  } catch (const std::exception& e) {
    buildFailure = asNimbarError(e);
  }
  log.write("The build could not run: " + buildFailure->message());
  co_return fail(*buildFailure);
}

std::int32_t ForegroundRunner::report(const GoldenBuildOutcome& outcome, DaemonLog& log) const {
  if (const auto* base = std::get_if<GoldenBuildOutcome::UsesBase>(&outcome.value)) {
    output().print("The project has no image section, so its VMs use the base image " + base->image.id + " (version " +
                   std::to_string(base->image.version) + "). Nothing was built.");
    return DaemonExit::success;
  }
  if (const auto* reused = std::get_if<GoldenBuildOutcome::Reused>(&outcome.value)) {
    output().print(reusedText(reused->image));
    return DaemonExit::success;
  }
  return report(std::get<GoldenBuildOutcome::Built>(outcome.value).report, log);
}

std::int32_t ForegroundRunner::report(const BaseBuildOutcome& outcome, DaemonLog& log) const {
  const std::int32_t status = report(outcome.report, log);
  if (outcome.report.outcome == BuildReport::Outcome::built) {
    const std::string disk =
        outcome.diskBytes ? " and uses " + std::to_string(*outcome.diskBytes) + " bytes of disk" : std::string();
    output().print("The build took " + std::to_string(outcome.durationMs / 1000) + " s" + disk + ".");
  }
  return status;
}

std::int32_t ForegroundRunner::report(const BuildReport& report, DaemonLog& log) const {
  log.write("Build " + report.buildId + " ended: " + std::string(BuildReport::rawText(report.outcome)) + ".");
  switch (report.outcome) {
    case BuildReport::Outcome::built: {
      const std::string version = report.image ? std::to_string(report.image->version) : "?";
      const std::string id = report.image ? report.image->id : "?";
      const std::string digest = report.image && report.image->digest ? *report.image->digest : "-";
      output().print("Built version " + version + " (" + id + "), digest " + digest + ". It is current now.");
      return DaemonExit::success;
    }
    case BuildReport::Outcome::reused:
      output().print(report.image ? reusedText(*report.image) : "A version with the same key is current.");
      return DaemonExit::success;
    case BuildReport::Outcome::failed: {
      std::string line = "error: The build " + report.buildId + " failed";
      if (report.failedStep) line += " at step \"" + *report.failedStep + "\"";
      line += report.message ? ": " + *report.message : ".";
      output().printError(line);
      output().printError("The previous version stays current. Read the log with: nimbar image logs " + report.buildId);
      return DaemonExit::imageNotBuilt;
    }
    case BuildReport::Outcome::cancelled:
      output().printError("The build " + report.buildId + " was cancelled. The previous version stays current.");
      return DaemonExit::imageNotBuilt;
  }
  return DaemonExit::imageNotBuilt;
}

}  // namespace nimbar::daemon
