// The object the process entry runs: it turns the command line into one command and carries it
// out, and its result is the process's exit status. It prints the version or the usage, hands
// `serve` to serve mode, or runs one image build in the foreground: settings, resources, agent
// definition, data folder, lock, log, the live services, recovery of what a stopped daemon left,
// then the build and its report.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/nimbard/cli/daemon_environment.h"
#include "daemon/nimbard/cli/foreground_arguments.h"
#include "daemon/nimbard/datafolder/daemon_log.h"
#include "daemon/nimbard/foreground/foreground_setup.h"
#include "daemon/nimbard/images/base_image_resources.h"
#include "daemon/nimbard/images/build_requests.h"
#include "daemon/nimbard/lifecycle/serve_environment.h"
#include "daemon/nimbard/lifecycle/serve_shutdown.h"
#include "kit/foundation/nimbar_error.h"
#include "storage/folder/data_folder.h"

namespace nimbar::daemon {

class ForegroundRunner {
 public:
  // Reads the settings for an optional absolute project folder; throws NimbarError.
  using ConfigurationLoader = std::function<ResolvedConfiguration(
      const ForegroundRunner& runner, const ForegroundOptions& options, const std::optional<std::string>& projectFolder)>;
  // Reads the definition of one agent from the resources; throws NimbarError.
  using AgentLoader = std::function<AgentDefinition(const std::string& id, const BaseImageResources& resources)>;

  // The serve environment starts empty; the process entry puts the live one in place.
  ForegroundRunner(DaemonEnvironment environment, ServiceFactory makeServices,
                   bool allowsDebugOptions = ForegroundArguments::debugOptionsAllowed);

  // The words after the program name to an exit status; never throws. A stop signal cancels the
  // coroutine's cancellation slot; the runner looks at it once, just before a build starts.
  asio::awaitable<std::int32_t> run(std::vector<std::string> words) const;

  // Serve mode: runs until a stop (the coroutine's cancellation) and returns the process's exit
  // status; never throws.
  asio::awaitable<std::int32_t> serve(const ForegroundOptions& options) const;
  // What a second serve on a held data folder is told.
  static std::string busyMessage(const std::filesystem::path& root, std::optional<std::int32_t> holder);
  // How the log names a listener target.
  static std::string describe(const DaemonListener::Target& target);

  // The start-up steps that serve mode and the foreground builds share.
  ResolvedConfiguration loadConfiguration(const ForegroundOptions& options,
                                          const std::optional<std::string>& projectFolder) const;
  BaseImageResources resources(const ForegroundOptions& options) const;
  AgentDefinition loadAgent(const std::string& id, const BaseImageResources& resources) const;
  storage::DataFolder openDataFolder(const ForegroundOptions& options, const ResolvedConfiguration& config) const;
  // "error: <message>" and the rendered diagnostics on standard error; the error's exit status.
  std::int32_t fail(const NimbarError& error) const;
  // The text to the log, then to standard error.
  void note(std::string_view text, DaemonLog& log) const;

  const DaemonEnvironment& environment() const noexcept { return environment_; }
  const DaemonOutput& output() const noexcept { return environment_.output; }
  std::string usageText() const;

  bool allowsDebugOptions;
  ConfigurationLoader configurationLoader;  // by default the settings files (settingsConfiguration)
  AgentLoader agentLoader;                  // none: the resources' definition files
  DaemonLog::Clock logClock;                // empty: the daemon log's own clock
  ServeEnvironment serveEnvironment;        // what serve mode takes from its surroundings
  ServeShutdown::Sleep stopSleep;           // empty: the boot clock

 private:
  struct Job;
  asio::awaitable<std::int32_t> build(std::optional<std::string> project, std::string agent,
                                      ForegroundOptions options) const;
  asio::awaitable<std::int32_t> runJob(const Job& job, ForegroundServices& services, DaemonLog& log) const;
  std::int32_t report(const GoldenBuildOutcome& outcome, DaemonLog& log) const;
  std::int32_t report(const BaseBuildOutcome& outcome, DaemonLog& log) const;
  std::int32_t report(const BuildReport& report, DaemonLog& log) const;

  DaemonEnvironment environment_;
  ServiceFactory makeServices_;
};

// The settings of a command: the settings folder (the --root folder, or ".nimbar-preview" in the
// home folder) loaded afresh and resolved for the project folder, when one is given. Throws the
// resolver's NimbarError (configInvalid with the findings, or notFound for an unrecorded folder).
ResolvedConfiguration settingsConfiguration(const ForegroundRunner& runner, const ForegroundOptions& options,
                                            const std::optional<std::string>& projectFolder);

}  // namespace nimbar::daemon
