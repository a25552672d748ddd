// The schema checks of every file kind and section, by name. Each is a one-line view of its
// `SectionSpec` table (schema_section.h); the settings loader and the run resolver call them by
// name, the second on the sections of a folded configuration.
#pragma once

#include <string>
#include <vector>

#include "config/validation/schema_section.h"

namespace nimbar::config::SchemaChecks {

// The check of a whole file of `kind`, from the root with no hint.
void checkFile(SchemaCheckContext& context, const ConfigNode& root, ConfigKind kind);

// Every section check takes the context, the section's node, its key path and an optional hint
// that serves only when the node has the wrong type.
void checkAgent(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkAgentBaseImage(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkAgentDefinition(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkBaseImage(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkBaseImageAgents(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkGlobal(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkGlobalAdvanced(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkGlobalAgents(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkGlobalAgentsEntry(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkGlobalApp(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkGlobalImages(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkGlobalIntegrations(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkGlobalSecurity(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkGlobalStorage(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkGlobalVm(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkGlobalVmProfiles(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkGlobalVmProfilesEntry(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkGlobalVmWarm(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkProject(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkProjectAgents(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkProjectAgentsEntry(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkProjectProject(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkRule(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkRuleMethods(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkRulePaths(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRun(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunAgent(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunAgentArgs(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunAgentMcp(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunAgentMcpAllow(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunChanges(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunChangesLimits(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunChangesProtected(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunContext(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunGuest(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunImage(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunPorts(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunSecurity(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunSecurityExclude(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunVm(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunNetwork(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunNetworkAllow(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunNetworkAllowPrivate(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunNetworkBlockAddresses(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunNetworkBlockCountries(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunNetworkDeny(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunNetworkDisable(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunNetworkRegistry(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunNetworkTlsPassthrough(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunFilesystem(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunFilesystemDirect(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunFilesystemVmLocal(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsRunFilesystemVolumes(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsImage(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsImageBuild(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsImageBuildNetwork(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsImageBuildNetworkAllow(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsImageFiles(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsImageFilesItem(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsImagePackages(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsImagePackagesApt(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsImagePackagesBrew(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsImageRuntimes(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsImageSteps(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsImageStepsItem(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsImageTools(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsImageToolsItem(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsImageUsers(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsImageUsersItem(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsImageVerify(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsMcp(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsMcpServers(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsMcpServersEntry(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsMcpServersEntryHosts(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsAuto(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
void checkDefsEnvMap(SchemaCheckContext& context, const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);

// The known keys of each closed mapping, in the order they are compared.
const std::vector<std::string>& keysAgent();
const std::vector<std::string>& keysAgentBaseImage();
const std::vector<std::string>& keysBaseImage();
const std::vector<std::string>& keysGlobal();
const std::vector<std::string>& keysGlobalAdvanced();
const std::vector<std::string>& keysGlobalAgentsEntry();
const std::vector<std::string>& keysGlobalApp();
const std::vector<std::string>& keysGlobalImages();
const std::vector<std::string>& keysGlobalIntegrations();
const std::vector<std::string>& keysGlobalSecurity();
const std::vector<std::string>& keysGlobalStorage();
const std::vector<std::string>& keysGlobalVm();
const std::vector<std::string>& keysGlobalVmProfilesEntry();
const std::vector<std::string>& keysGlobalVmWarm();
const std::vector<std::string>& keysProject();
const std::vector<std::string>& keysProjectAgentsEntry();
const std::vector<std::string>& keysProjectProject();
const std::vector<std::string>& keysRule();
const std::vector<std::string>& keysDefsRun();
const std::vector<std::string>& keysDefsRunAgent();
const std::vector<std::string>& keysDefsRunAgentMcp();
const std::vector<std::string>& keysDefsRunChanges();
const std::vector<std::string>& keysDefsRunChangesLimits();
const std::vector<std::string>& keysDefsRunContext();
const std::vector<std::string>& keysDefsRunGuest();
const std::vector<std::string>& keysDefsRunImage();
const std::vector<std::string>& keysDefsRunSecurity();
const std::vector<std::string>& keysDefsRunVm();
const std::vector<std::string>& keysDefsRunNetwork();
const std::vector<std::string>& keysDefsRunNetworkRegistry();
const std::vector<std::string>& keysDefsRunFilesystem();
const std::vector<std::string>& keysDefsRunFilesystemDirect();
const std::vector<std::string>& keysDefsImage();
const std::vector<std::string>& keysDefsImageBuild();
const std::vector<std::string>& keysDefsImageBuildNetwork();
const std::vector<std::string>& keysDefsImageFilesItem();
const std::vector<std::string>& keysDefsImagePackages();
const std::vector<std::string>& keysDefsImageStepsItem();
const std::vector<std::string>& keysDefsImageToolsItem();
const std::vector<std::string>& keysDefsImageUsersItem();
const std::vector<std::string>& keysDefsMcp();
const std::vector<std::string>& keysDefsMcpServersEntry();
const std::vector<std::string>& keysDefsAuto();

// The table behind a named check ("defsRunNetwork" for checkDefsRunNetwork; throws std::out_of_range
// for any other name), and every table, for the drift guards.
const SectionSpec& section(std::string_view checkName);
const std::vector<const SectionSpec*>& allSections();

}  // namespace nimbar::config::SchemaChecks
