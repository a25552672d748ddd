#include "daemon/nimbard/services/stored_config.h"

#include "config/files/run_config_resolver.h"
#include "storage/rows/project_rows.h"

namespace nimbar::daemon {

std::string storedEffectiveConfig(storage::NimbarDatabase& database, const config::ConfigStore& store,
                                  const std::string& projectId, const std::string& agentId) {
  if (!agentId.empty() && agentId != "claude-code") {
    throw NimbarError(NimbarError::Code::notFound, "The agent " + agentId + " does not exist.");
  }
  std::optional<std::string> folder;
  if (!projectId.empty()) {
    const std::optional<Project> project = database.pool().readSync(
        [&](storage::Connection& c) { return storage::projectWithId(c, projectId); });
    if (!project) throw NimbarError(NimbarError::Code::notFound, "The project " + projectId + " does not exist.");
    folder = project->path;
  }
  const config::ConfigSnapshot snapshot = store.loader().load();
  return config::RunConfigResolver(store.loader()).resolve(snapshot, folder).config().canonicalJSON();
}

}  // namespace nimbar::daemon
