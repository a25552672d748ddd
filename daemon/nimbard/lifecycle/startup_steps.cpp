// The start-up steps that serve mode and the foreground builds share.
#include <chrono>
#include <memory>

#include "config/files/config_loader.h"
#include "config/files/run_config_resolver.h"
#include "config/model/effective_config.h"
#include "daemon/nimbard/cli/daemon_exit.h"
#include "daemon/nimbard/lifecycle/foreground_runner.h"

namespace nimbar::daemon {

ResolvedConfiguration ForegroundRunner::loadConfiguration(const ForegroundOptions& options,
                                                          const std::optional<std::string>& projectFolder) const {
  return configurationLoader(*this, options, projectFolder);
}

ResolvedConfiguration settingsConfiguration(const ForegroundRunner& runner, const ForegroundOptions& options,
                                            const std::optional<std::string>& projectFolder) {
  const auto& env = runner.environment();
  const config::ConfigRoot root = options.configRoot ? config::ConfigRoot(env.absolutePath(*options.configRoot))
                                                     : config::ConfigRoot::inHome(env.homeDirectory);
  const config::ConfigLoader loader(env.homeDirectory, root, std::make_shared<config::LocalConfigFileSystem>(root.path()),
                                    env.physicalMemory, [] { return config::ConfigSnapshot::Clock::now(); });
  const auto snapshot = loader.load();
  const auto resolved = config::RunConfigResolver(loader).resolve(snapshot, projectFolder);

  ResolvedConfiguration out;
  out.settings = resolved.config().settings();
  out.configHash = resolved.config().configHash();
  out.image = resolved.config().image();
  // The built-in storage.root names the XDG data folder's usual place; only a root the user set
  // overrides the data folder that XDG_DATA_HOME chooses.
  const auto* storageOrigin = resolved.config().origins()[config::KeyPath::keys({"storage", "root"})];
  if (out.settings.storage && (!storageOrigin || storageOrigin->level() == ConfigLevel::default_))
    out.settings.storage->root.reset();
  if (resolved.project) {
    const auto& file = *resolved.project;
    ResolvedConfiguration::ProjectFile facts;
    facts.projectID = file.projectID;
    facts.recordedProjectPath = file.recordedProjectPath;
    facts.parsed = file.document.has_value();
    if (file.document) {
      const auto& top = file.document->root();
      facts.hasImageKey = top["image"] != nullptr;
      if (const auto* schema = top["schema"]) facts.schema = schema->intValue();
    }
    out.project = std::move(facts);
  }
  return out;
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
  if (!error.diagnostics().empty())
    output().printError(config::ConfigLoader::render(error.diagnostics(), environment_.homeDirectory));
  return DaemonExit::of(error);
}

void ForegroundRunner::note(std::string_view text, DaemonLog& log) const {
  log.write(text);
  output().printError(text);
}

}  // namespace nimbar::daemon
