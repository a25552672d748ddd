#include "config/files/run_config_resolver.h"

#include <functional>
#include <map>

#include "config/files/project_lookup.h"
#include "config/model/v1_defaults.h"
#include "config/validation/gate_version.h"
#include "config/validation/meaning_checks.h"
#include "config/validation/meaning_paths.h"
#include "config/validation/schema_checks.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar::config {
namespace {

std::vector<Diagnostic> unreadableDiagnostics(const std::vector<const LoadedFile*>& files) {
  std::vector<Diagnostic> out;
  for (const auto* f : files) out.insert(out.end(), f->diagnostics.begin(), f->diagnostics.end());
  return out;
}

}  // namespace

const std::vector<std::string>& RunConfigResolver::wholeSections() {
  static const std::vector<std::string> sections{"advanced", "agents", "app",     "auto",     "image", "images",
                                                 "integrations", "mcp", "run", "security", "storage", "vm"};
  return sections;
}

const EffectiveConfigBuilder& RunConfigResolver::builder() {
  static const EffectiveConfigBuilder shared(&RunConfigResolver::validateWhole);
  return shared;
}

std::string RunConfigResolver::count(const std::vector<Diagnostic>& diagnostics) {
  std::size_t errors = 0;
  for (const auto& d : diagnostics)
    if (d.severity == Diagnostic::Severity::error) ++errors;
  return errors == 1 ? "1 error." : std::to_string(errors) + " errors.";
}

ConfigNode RunConfigResolver::gateRoot(ConfigKind kind, const ConfigNode::Mapping& entries, const SourceMark& mark) {
  const auto gateKind = kind == ConfigKind::global ? VersionGate::Kind::global : VersionGate::Kind::project;
  ConfigNode::Mapping all;
  all.reserve(entries.size() + 1);
  all.emplace_back("kind", mark, ConfigNode::string(std::string(VersionGate::rawText(gateKind)), mark));
  all.insert(all.end(), entries.begin(), entries.end());
  return ConfigNode::mapping(std::move(all), mark);
}

std::vector<Diagnostic> RunConfigResolver::validateWhole(const ConfigNode& tree) {
  using Check = void (*)(SchemaCheckContext&, const ConfigNode&, const KeyPath&, SchemaHint);
  static const std::map<std::string, Check, std::less<>> checks{
      {"advanced", &SchemaChecks::checkGlobalAdvanced}, {"agents", &SchemaChecks::checkGlobalAgents},
      {"app", &SchemaChecks::checkGlobalApp},           {"auto", &SchemaChecks::checkDefsAuto},
      {"images", &SchemaChecks::checkGlobalImages},     {"integrations", &SchemaChecks::checkGlobalIntegrations},
      {"mcp", &SchemaChecks::checkDefsMcp},             {"run", &SchemaChecks::checkDefsRun},
      {"security", &SchemaChecks::checkGlobalSecurity}, {"storage", &SchemaChecks::checkGlobalStorage},
      {"vm", &SchemaChecks::checkGlobalVm},             {"image", &SchemaChecks::checkDefsImage}};

  // 1. Sections, with no level test (the fold already judged levels).
  SchemaCheckContext context(ConfigKind::baseImage);
  ConfigNode::Mapping forGlobalGate;
  ConfigNode::Mapping forProjectGate;
  if (const auto* entries = context.mapping(tree, KeyPath())) {
    for (const auto& entry : *entries) {
      const KeyPath path = KeyPath::keys({entry.key});
      if (const auto it = checks.find(entry.key); it != checks.end()) it->second(context, entry.value, path, std::nullopt);
      else context.unknownKey(entry, path, wholeSections());
      (entry.key == "image" ? forProjectGate : forGlobalGate).push_back(entry);
    }
  }
  if (!context.diagnostics().empty()) return ConfigLoader::inFileOrder(context.diagnostics());

  // 2. Further shared folders.
  static const KeyPath volumes = KeyPath::keys({"run", "filesystem", "volumes"});
  if (const ConfigNode* node = tree.node(volumes))
    if (auto found = VolumeChecks::checkList(volumes, *node); !found.empty()) return ConfigLoader::inFileOrder(std::move(found));

  // 3. Lists and cross-key checks.
  using ListCheck = std::vector<Diagnostic> (*)(const KeyPath&, const ConfigNode&);
  static const std::vector<std::pair<KeyPath, ListCheck>> lists{
      {KeyPath::keys({"run", "ports"}), &PortChecks::checkList},
      {KeyPath::keys({"run", "agent", "mcp", "allow"}), &McpChecks::checkList},
      {KeyPath::keys({"run", "network", "blockAddresses"}), &FirewallChecks::checkAddresses},
      {KeyPath::keys({"run", "network", "blockCountries"}), &FirewallChecks::checkCountries},
      {KeyPath::keys({"run"}), &ContextChecks::checkRun},
      {KeyPath::keys({"mcp", "servers"}), &McpChecks::checkServers}};
  std::vector<Diagnostic> collected;
  for (const auto& [path, check] : lists) {
    if (const ConfigNode* node = tree.node(path)) {
      auto found = check(path, *node);
      collected.insert(collected.end(), found.begin(), found.end());
    }
  }
  if (!collected.empty()) return ConfigLoader::inFileOrder(std::move(collected));

  // 4. The version gate: `image` by the Project file's rules, everything else by the Global file's.
  auto gated = VersionGate::check(gateRoot(ConfigKind::global, forGlobalGate, tree.mark()));
  auto projectGated = VersionGate::check(gateRoot(ConfigKind::project, forProjectGate, tree.mark()));
  gated.insert(gated.end(), projectGated.begin(), projectGated.end());
  return ConfigLoader::inFileOrder(std::move(gated));
}

std::vector<LevelInput> RunConfigResolver::levels(const LoadedFile* global, const LoadedFile* project,
                                                  const std::optional<ConfigNode>& runOverrides) const {
  std::vector<LevelInput> out;
  out.push_back({ConfigLevel::default_, V1Defaults::tree(physicalMemory_)});
  const auto add = [&](const LoadedFile* file, ConfigKind kind) {
    if (!file || !file->document) return;
    auto more = LevelInput::levels(file->document->root(), kind);
    out.insert(out.end(), more.begin(), more.end());
  };
  add(global, ConfigKind::global);
  add(project, ConfigKind::project);
  if (runOverrides) out.push_back({ConfigLevel::run, *runOverrides});
  return out;
}

RunConfigResolver::Resolved RunConfigResolver::resolve(const ConfigSnapshot& snapshot,
                                                       const std::optional<std::string>& projectFolder,
                                                       const std::optional<ConfigNode>& runOverrides,
                                                       const std::set<std::string>& agentRuleIDs) const {
  if (snapshot.global.isInvalid()) {
    throw NimbarError::configInvalid(snapshot.global.diagnostics,
                                     "The Global settings file is not valid, so no run can start. " +
                                         count(snapshot.global.diagnostics));
  }
  std::optional<LoadedFile> project;
  if (projectFolder) {
    const std::string& folder = *projectFolder;
    std::vector<const LoadedFile*> unreadable;
    for (const auto& f : snapshot.projects)
      if (f.isInvalid() && !f.recordedProjectPath) unreadable.push_back(&f);
    project = ProjectLookup::find(folder, snapshot);
    if (!project) {
      if (unreadable.empty()) throw NimbarError(NimbarError::Code::notFound, "No project is recorded for " + folder + ".");
      throw NimbarError::configInvalid(unreadableDiagnostics(unreadable), "No project is recorded for " + folder +
                                                                              ", and some Project files cannot be read.");
    }
    const std::string name = project->projectID.value_or(project->path);
    if (project->isInvalid()) {
      throw NimbarError::configInvalid(project->diagnostics, "The settings file of project " + name +
                                                                 " is not valid, so its runs cannot start. " +
                                                                 count(project->diagnostics));
    }
    if (!unreadable.empty()) {
      const auto normalized = MeaningPaths::normalize(folder, snapshot.homeDirectory);
      if (!normalized || *project->recordedProjectPath != *normalized) {
        throw NimbarError::configInvalid(unreadableDiagnostics(unreadable),
                                         folder + " is inside project " + name +
                                             ", but some Project files cannot be read, and one may be the project of "
                                             "this folder.");
      }
    }
  }
  auto inputs = levels(&snapshot.global, project ? &*project : nullptr, runOverrides);
  return {builder().build(std::move(inputs), agentRuleIDs), std::move(project)};
}

}  // namespace nimbar::config
