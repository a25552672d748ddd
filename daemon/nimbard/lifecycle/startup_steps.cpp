// The start-up steps that serve mode and the foreground builds share.
#include <sys/stat.h>

#include "daemon/nimbard/cli/daemon_exit.h"
#include "daemon/nimbard/lifecycle/foreground_runner.h"

namespace nimbar::daemon {

namespace {
constexpr std::string_view kConfigFolderName = ".nimbar-preview";
constexpr std::string_view kGlobalFileName = "config.yaml";
}  // namespace

ResolvedConfiguration ForegroundRunner::loadConfiguration(const ForegroundOptions& options,
                                                          const std::optional<std::string>& projectFolder) const {
  return configurationLoader(*this, options, projectFolder);
}

ResolvedConfiguration builtInConfiguration(const ForegroundRunner& runner, const ForegroundOptions& options,
                                           const std::optional<std::string>& projectFolder) {
  const auto& env = runner.environment();
  const std::string root = options.configRoot ? env.absolutePath(*options.configRoot)
                                              : env.homeDirectory + "/" + std::string(kConfigFolderName);
  if (projectFolder)
    throw NimbarError(NimbarError::Code::internal,
                      "This build of nimbard cannot read project settings yet, so it cannot build the image of " +
                          *projectFolder + ".");
  const std::string global = root + "/" + std::string(kGlobalFileName);
  struct stat st {};
  if (::lstat(global.c_str(), &st) == 0)
    throw NimbarError(NimbarError::Code::internal,
                      "This build of nimbard cannot read the Global settings file " + global + " yet.");
  return ResolvedConfiguration{};
}

BaseImageResources ForegroundRunner::resources(const ForegroundOptions& options) const {
  std::optional<std::filesystem::path> contents;
  if (options.appContents) {
    contents = environment_.absolutePath(*options.appContents);
  } else {
    contents = environment_.appContents;
  }
  if (!contents)
    throw NimbarError(NimbarError::Code::internal,
                      "nimbard runs outside the Nimbar app, so it cannot find the guest binary and the agent definitions.");
  BaseImageResources found(*contents);
  if (options.guestBinary) found.guestBinary = environment_.absolutePath(*options.guestBinary);
  return found;
}

AgentDefinition ForegroundRunner::loadAgent(const std::string& id, const BaseImageResources& from) const {
  if (agentLoader) return agentLoader(id, from);
  return from.definition(id);
}

storage::DataFolder ForegroundRunner::openDataFolder(const ForegroundOptions& options,
                                                     const ResolvedConfiguration& config) const {
  std::optional<std::string> root;
  if (options.dataRoot) {
    root = environment_.absolutePath(*options.dataRoot);
  } else if (config.settings.storage) {
    root = config.settings.storage->root;
  }
  try {
    return storage::DataFolder::open(environment_.homeDirectory, root, environment_.xdgDataHome);
  } catch (const NimbarError&) {
    throw;
  } catch (const std::exception& e) {
    throw NimbarError(NimbarError::Code::internal, std::string("The data folder could not be opened: ") + e.what());
  }
}

std::int32_t ForegroundRunner::fail(const NimbarError& error) const {
  output().printError("error: " + error.message());
  if (!error.diagnostics().empty()) {
    std::string rendered;
    for (const auto& d : error.diagnostics()) {
      if (!rendered.empty()) rendered.push_back('\n');
      rendered += d.render(environment_.homeDirectory);
    }
    output().printError(rendered);
  }
  return DaemonExit::of(error);
}

void ForegroundRunner::note(std::string_view text, DaemonLog& log) const {
  log.write(text);
  output().printError(text);
}

}  // namespace nimbar::daemon
