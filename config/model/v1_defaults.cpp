#include "config/model/v1_defaults.h"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "config/model/built_in_defaults.h"
#include "platform/host/host_memory.h"

namespace nimbar::config {

namespace {

[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// The node with the value put at the end of the steps; each new value keeps the mark of the node
// it replaces, and every mapping on the way keeps its own mark and order.
ConfigNode replacing(const ConfigNode& node, std::span<const std::string> steps, const V1Defaults::Value& value) {
  if (steps.empty()) {
    if (const auto* b = std::get_if<bool>(&value)) return ConfigNode::boolean(*b, node.mark());
    if (const auto* i = std::get_if<std::int64_t>(&value)) return ConfigNode::integer(*i, node.mark());
    return ConfigNode::mapping({}, node.mark());
  }
  const auto& head = steps.front();
  const auto* entries = node.entries();
  if (entries == nullptr) stop("V1Defaults: no mapping at " + head);
  if (node.entry(head) == nullptr) stop("V1Defaults: no key " + head);
  ConfigNode::Mapping out;
  out.reserve(entries->size());
  for (const auto& e : *entries) {
    if (sameText(e.key, head)) out.emplace_back(e.key, e.keyMark, replacing(e.value, steps.subspan(1), value));
    else out.push_back(e);
  }
  return ConfigNode::mapping(std::move(out), node.mark());
}

std::vector<std::string> split(std::string_view dotted) {
  std::vector<std::string> out;
  while (!dotted.empty()) {
    const auto dot = dotted.find('.');
    if (dot != 0) out.emplace_back(dotted.substr(0, dot));
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

const std::vector<V1Defaults::Row>& V1Defaults::rows() {
  static const std::vector<Row> table{
      {"vm.warm.linux", std::int64_t{0}, "warm-linux", "ADR 0006 Images (warm VMs)"},
      {"security.canaries", false, "canaries", "ADR 0006 Record (canary files)"},
      {"security.pauseOnCanary", false, "pause-on-canary", "ADR 0006 Record (monitor pause rules)"},
      {"agents.droid.enabled", false, "agent-enabled", "ADR 0006 Agents and amendment C59 (Claude Code and Codex only)"},
      {"run.network.registry.cooldownDays", std::int64_t{0}, "registry-cooldown", "ADR 0006 Supply chain (package cooldown)"},
      {"run.network.registry.installScripts", true, "registry-install-scripts",
       "ADR 0006 Supply chain (install scripts are not blocked)"},
      {"run.changes.limits", EmptyMapping{}, "apply-limits", "ADR 0006 Change handling (limits of automatic apply)"},
      {"run.filesystem.direct", EmptyMapping{}, "filesystem-direct-section", "ADR 0006 Filesystem (Direct mount)"},
  };
  return table;
}

const std::vector<std::string>& V1Defaults::bundledAgentIDs() {
  static const std::vector<std::string> ids{"claude-code", "codex"};
  return ids;
}

ConfigNode V1Defaults::tree(std::uint64_t physicalMemory) {
  ConfigNode tree = BuiltInDefaults::tree(physicalMemory);
  for (const auto& row : rows()) tree = replacing(tree, split(row.key), row.value);
  return tree;
}

ConfigNode V1Defaults::treeFor(const platform::HostMemory& host) { return tree(host.physicalMemory()); }

ConfigNode V1Defaults::treeForThisMac() { return treeFor(platform::LiveHostMemory()); }

}  // namespace nimbar::config
