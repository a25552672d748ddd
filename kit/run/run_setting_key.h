// The vocabulary of a run's settings: the 27 setting keys with their dotted texts, which are
// lists, which may be saved into the project, and the display facts the app shows for each.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "kit/codec/enum_table.h"

namespace nimbar {

enum class RunSettingKey : std::uint8_t {
  agentModel,
  agentEffort,
  agentPermissions,
  vmProfile,
  vmCpus,
  vmMemory,
  networkMode,
  networkAllow,
  networkDeny,
  networkBlockAddresses,
  networkBlockCountries,
  networkTLSPassthrough,
  filesystemMode,
  filesystemVolumes,
  ports,
  image,
  contextSize,
  contextWarnAt,
  contextActAt,
  contextAtAct,
  autoContext,
  autoMemory,
  autoModel,
  autoProvider,
  agentMcpAllow,
  agentSignIn,
  agentHookSet,
};

constexpr auto enumOf(std::type_identity<RunSettingKey>) {
  using enum RunSettingKey;
  return codec::enumeration<RunSettingKey>("RunSettingKey",
                                           {{agentModel, "run.agent.model"},
                                            {agentEffort, "run.agent.effort"},
                                            {agentPermissions, "run.agent.skipPermissions"},
                                            {vmProfile, "run.vm.profile"},
                                            {vmCpus, "run.vm.cpus"},
                                            {vmMemory, "run.vm.memory"},
                                            {networkMode, "run.network.mode"},
                                            {networkAllow, "run.network.allow"},
                                            {networkDeny, "run.network.deny"},
                                            {networkBlockAddresses, "run.network.blockAddresses"},
                                            {networkBlockCountries, "run.network.blockCountries"},
                                            {networkTLSPassthrough, "run.network.tlsPassthrough"},
                                            {filesystemMode, "run.filesystem.mode"},
                                            {filesystemVolumes, "run.filesystem.volumes"},
                                            {ports, "run.ports"},
                                            {image, "run.image.version"},
                                            {contextSize, "run.context.size"},
                                            {contextWarnAt, "run.context.warnAt"},
                                            {contextActAt, "run.context.actAt"},
                                            {contextAtAct, "run.context.atAct"},
                                            {autoContext, "auto.context"},
                                            {autoMemory, "auto.memory"},
                                            {autoModel, "auto.model"},
                                            {autoProvider, "auto.provider"},
                                            {agentMcpAllow, "run.agent.mcp.allow"},
                                            {agentSignIn, "run.agent.signIn"},
                                            {agentHookSet, "run.agent.hookSet"}});
}

enum class RunSettingGroupName : std::uint8_t { agent, virtualMachine, network, firewall, ports, folders, image, advice };

constexpr auto enumOf(std::type_identity<RunSettingGroupName>) {
  using enum RunSettingGroupName;
  return codec::enumeration<RunSettingGroupName>("RunSettingGroupName", {{agent, "Agent"},
                                                                         {virtualMachine, "Virtual machine"},
                                                                         {network, "Network"},
                                                                         {firewall, "Firewall"},
                                                                         {ports, "Ports"},
                                                                         {folders, "Folders"},
                                                                         {image, "Image"},
                                                                         {advice, "Advice"}});
}

enum class RunSettingKind : std::uint8_t { choice, integer, text, list };

constexpr auto enumOf(std::type_identity<RunSettingKind>) {
  using enum RunSettingKind;
  return codec::enumeration<RunSettingKind>("RunSettingKind",
                                            {{choice, "choice"}, {integer, "integer"}, {text, "text"}, {list, "list"}});
}

// Where a run's value of a setting comes from. `defaultLevel` is the built-in default ("default").
enum class RunSettingLevel : std::uint8_t { defaultLevel, global, agent, project, run };

constexpr auto enumOf(std::type_identity<RunSettingLevel>) {
  using enum RunSettingLevel;
  return codec::enumeration<RunSettingLevel>(
      "RunSettingLevel", {{defaultLevel, "default"}, {global, "global"}, {agent, "agent"}, {project, "project"}, {run, "run"}});
}

struct RunSettingInfo {
  std::string title{};
  RunSettingGroupName group = RunSettingGroupName::agent;
  RunSettingKind kind = RunSettingKind::text;
  std::string unit{};     // empty when there is none
  std::string accepts{};  // a short hint of the accepted values; empty when there is none
  bool operator==(const RunSettingInfo&) const = default;
};

namespace RunSettingKeys {

// The list keys and the keys that may be saved into the project, each in key order.
std::span<const RunSettingKey> lists();
std::span<const RunSettingKey> savable();

bool isList(RunSettingKey key);
// An empty list is a value of its own for these keys, not the same as no value.
bool keepsEmptyList(RunSettingKey key);
bool isSavable(RunSettingKey key);

RunSettingInfo info(RunSettingKey key);

// Every savable key with its hint: "run.agent.model (a model name), ...".
std::string helpList();

}  // namespace RunSettingKeys

}  // namespace nimbar
