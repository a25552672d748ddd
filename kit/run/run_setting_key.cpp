#include "kit/run/run_setting_key.h"

#include <algorithm>

#include "kit/activity/port_forward_state.h"
#include "kit/vocab/project_setting_limits.h"

namespace nimbar::RunSettingKeys {

namespace {

using enum RunSettingKey;

constexpr std::array kLists{networkAllow, networkDeny, networkBlockAddresses, networkBlockCountries,
                            networkTLSPassthrough, filesystemVolumes, ports, agentMcpAllow};

constexpr auto kSavable = [] {
  constexpr auto all = enumCases<RunSettingKey>();
  std::array<RunSettingKey, all.size() - 4> out{};
  std::size_t n = 0;
  for (RunSettingKey k : all)
    if (k != agentPermissions && k != networkAllow && k != filesystemMode && k != image) out[n++] = k;
  return out;
}();

template <std::size_t N>
std::string words(const std::array<std::string_view, N>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += list[i];
  }
  return out;
}

std::string num(std::int64_t v) { return std::to_string(v); }

}  // namespace

std::span<const RunSettingKey> lists() { return kLists; }
std::span<const RunSettingKey> savable() { return kSavable; }

bool isList(RunSettingKey key) { return std::find(kLists.begin(), kLists.end(), key) != kLists.end(); }
bool keepsEmptyList(RunSettingKey key) { return key == networkBlockCountries || key == agentMcpAllow; }
bool isSavable(RunSettingKey key) { return std::find(kSavable.begin(), kSavable.end(), key) != kSavable.end(); }

RunSettingInfo info(RunSettingKey key) {
  namespace L = ProjectSettingLimits;
  using G = RunSettingGroupName;
  using K = RunSettingKind;
  switch (key) {
    case agentModel: return {"Model", G::agent, K::text, "", "a model name"};
    case agentEffort: return {"Effort", G::agent, K::choice, "", "an effort level"};
    case agentPermissions: return {"Permissions", G::agent, K::choice, "", ""};
    case vmProfile: return {"Profile", G::virtualMachine, K::choice, "", "a profile name"};
    case vmCpus: return {"CPUs", G::virtualMachine, K::integer, "", "a number"};
    case vmMemory: return {"Memory", G::virtualMachine, K::text, "", "a size"};
    case networkMode: return {"Mode", G::network, K::choice, "", "a network mode"};
    case networkAllow: return {"Allowed hosts", G::network, K::list, "", ""};
    case networkDeny: return {"Blocked domains", G::firewall, K::list, "", "blocked domains"};
    case networkBlockAddresses:
      return {"Blocked addresses", G::firewall, K::list, "",
              "blocked addresses and CIDR ranges, at most " + num(L::maxBlockAddresses)};
    case networkBlockCountries:
      return {"Blocked countries", G::firewall, K::list, "", "ISO 3166 two-letter codes, at most " + num(L::maxBlockCountries)};
    case networkTLSPassthrough: return {"Bypass hosts", G::firewall, K::list, "", "bypass hosts"};
    case filesystemMode: return {"Folder access", G::folders, K::choice, "", ""};
    case filesystemVolumes: return {"Further folders", G::folders, K::list, "", "folders, at most " + num(L::maxVolumes)};
    case ports:
      return {"Ports", G::ports, K::list, "",
              "guestPort or hostPort:guestPort, host port " + num(PortForwardState::lowestMacPort) + " or above, at most " + num(L::maxPorts)};
    case image: return {"Image", G::image, K::text, "", ""};
    case contextSize:
      return {"Context size", G::agent, K::text, "tokens",
              std::string(L::contextSizeAuto) + ", or " + num(L::contextSizeRange.lower) + " to " +
                  num(L::contextSizeRange.upper) + " tokens"};
    case contextWarnAt:
      return {"Warn at", G::agent, K::integer, "%",
              num(L::contextWarnAtRange.lower) + " to " + num(L::contextWarnAtRange.upper) + ", default " +
                  num(L::contextWarnAtDefault)};
    case contextActAt:
      return {"Act at", G::agent, K::integer, "%",
              num(L::contextActAtRange.lower) + " to " + num(L::contextActAtRange.upper) +
                  " and above warnAt, default " + num(L::contextActAtDefault)};
    case contextAtAct: return {"At the act mark", G::agent, K::choice, "", words(L::contextAtActValues)};
    case autoContext:
      return {"Advice on context", G::advice, K::choice, "",
              words(L::autoLevelValues) +
                  ". apply: Nimbar sets the context size of a new run from the last completed run and shows it, with undo"};
    case autoMemory: return {"Advice on memory", G::advice, K::choice, "", words(L::autoLevelValues)};
    case autoModel: return {"Advice on the model", G::advice, K::choice, "", words(L::autoLevelValues)};
    case autoProvider:
      return {"Advice from", G::advice, K::choice, "",
              words(L::autoProviderValues) +
                  ". local-model: the model on this computer orders the suggestions; it never changes a run"};
    case agentMcpAllow:
      return {"MCP servers", G::agent, K::list, "",
              "MCP server names of the project's .mcp.json, at most " + num(L::maxMcpServers)};
    case agentSignIn: return {"Sign-in", G::agent, K::choice, "", "a sign-in way of the agent, see `nimbar sign-in`"};
    case agentHookSet: return {"Hook set", G::agent, K::text, "", "none, or a hook set of the agent's definition"};
  }
  return {};
}

std::string helpList() {
  std::string out;
  for (RunSettingKey key : kSavable) {
    const std::string hint = info(key).accepts;
    if (hint.empty()) continue;
    if (!out.empty()) out += ", ";
    out += std::string(enumText(key)) + " (" + hint + ")";
  }
  return out;
}

}  // namespace nimbar::RunSettingKeys
