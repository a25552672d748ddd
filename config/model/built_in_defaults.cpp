#include "config/model/built_in_defaults.h"

#include <algorithm>
#include <utility>

#include "config/model/built_in_lists.h"
#include "config/model/mark_writer.h"
#include "config/model/security_profile.h"
#include "kit/codec/enum_table.h"
#include "platform/host/host_memory.h"

namespace nimbar::config {

namespace {

// Unmarked values; the mark writer places them.
ConfigNode b(bool v) { return ConfigNode::boolean(v, {}); }
ConfigNode i(std::int64_t v) { return ConfigNode::integer(v, {}); }
ConfigNode s(std::string v) { return ConfigNode::string(std::move(v), {}); }
ConfigNode strings(const std::vector<std::string>& items) {
  ConfigNode::Sequence out;
  for (const auto& item : items) out.push_back(s(item));
  return ConfigNode::sequence(std::move(out), {});
}
ConfigNode empty() { return ConfigNode::sequence({}, {}); }
ConfigNode m(std::initializer_list<std::pair<const char*, ConfigNode>> entries) {
  ConfigNode::Mapping out;
  out.reserve(entries.size());
  for (const auto& [key, value] : entries) out.emplace_back(key, SourceMark{}, value);
  return ConfigNode::mapping(std::move(out), {});
}

ConfigNode unmarkedTree(std::uint64_t physicalMemory) {
  const auto profile = kBuiltInDefaultProfile;
  const auto d = dimensions(profile);
  const std::string apply =
      d.changeHandling.applyMode() ? std::string(enumText(*d.changeHandling.applyMode())) : std::string("manual");

  ConfigNode::Mapping profiles;
  for (const auto& p : BuiltInDefaults::vmProfiles(physicalMemory))
    profiles.emplace_back(p.name, SourceMark{}, m({{"cpus", i(p.cpus)}, {"memory", s(p.memory())}}));
  ConfigNode::Mapping agents;
  for (const auto& id : BuiltInDefaults::builtInAgentIDs()) agents.emplace_back(id, SourceMark{}, m({{"enabled", b(true)}}));

  return m({
      {"app", m({{"launchAtLogin", b(true)}, {"menuBarIcon", b(true)}, {"terminalApp", s("terminal")}, {"banner", b(true)}})},
      {"run",
       m({
           {"profile", s(std::string(enumText(profile)))},
           {"filesystem",
            m({{"mode", s(std::string(enumText(d.filesystemMode)))},
               {"direct", m({{"snapshot", b(true)}})},
               {"vmLocal", strings(BuiltInLists::vmLocal())},
               {"volumes", empty()}})},
           {"guest", m({{"user", s(d.guestUser.name)}})},
           {"network",
            m({{"mode", s(std::string(enumText(d.networkMode)))},
               {"deny", empty()},
               {"tlsPassthrough", empty()},
               {"allowPrivate", empty()},
               {"blockAddresses", empty()},
               {"blockCountries", strings(BuiltInLists::blockedCountries())},
               {"quic", b(false)},
               {"recordBodies", b(true)},
               {"registry", m({{"cooldownDays", i(7)}, {"installScripts", b(false)}})}})},
           {"ports", empty()},
           {"changes",
            m({{"apply", s(apply)},
               {"review", s("run-end")},
               {"openReviewWindow", b(true)},
               {"protectedDefaults", b(true)},
               {"limits", m({{"maxFiles", i(200)}, {"maxBytes", s("20 MB")}, {"maxDeletions", i(50)}, {"maxDeletionPercent", i(20)}})}})},
           {"vm", m({{"profile", s("standard")}})},
           {"agent", m({{"skipPermissions", b(true)}, {"importSettings", b(false)}})},
           {"context", m({{"size", s("auto")}, {"warnAt", i(70)}, {"actAt", i(90)}, {"atAct", s("notify")}})},
       })},
      {"auto", m({{"context", s("off")}, {"memory", s("off")}, {"model", s("off")}, {"provider", s("rules")}})},
      {"image",
       m({{"os", s("linux")},
          {"disk", s("100GB")},
          {"rosetta", b(false)},
          {"build", m({{"network", m({{"mode", s("allowlist")}})}})}})},
      {"images", m({{"autoRebuild", b(true)}, {"maxAgeDays", i(14)}, {"keepVersions", i(2)}, {"concurrentBuilds", i(1)}})},
      {"vm",
       m({{"profiles", ConfigNode::mapping(std::move(profiles), {})},
          {"memoryBudgetPercent", i(75)},
          {"warm", m({{"linux", i(1)}, {"macos", i(0)}})}})},
      {"security", m({{"terminalFilter", b(true)}, {"canaries", b(true)}, {"pauseOnCanary", b(true)}})},
      {"storage",
       m({{"root", s("~/.local/share/nimbar-preview")},
          {"keepRunsDays", i(0)},
          {"bodyRetentionDays", i(30)},
          {"workspaceRetentionDays", i(7)},
          {"undoRetentionDays", i(30)}})},
      {"agents", ConfigNode::mapping(std::move(agents), {})},
      {"advanced", m({{"logLevel", s("info")}, {"keepVM", b(false)}})},
  });
}

}  // namespace

const std::vector<std::string>& BuiltInDefaults::builtInAgentIDs() {
  static const std::vector<std::string> ids{"claude-code", "codex", "droid"};
  return ids;
}

std::int64_t BuiltInDefaults::standardMemoryGB(std::uint64_t physicalMemory) {
  // A tenth first, then four of them: no product can overflow.
  const std::uint64_t gb = (physicalMemory / 10 * 4) / 1073741824u;
  return static_cast<std::int64_t>(std::max<std::uint64_t>(std::min<std::uint64_t>(gb, standardMemoryCeilingGB), 1));
}

std::array<BuiltInVMProfile, 3> BuiltInDefaults::vmProfiles(std::uint64_t physicalMemory) {
  return {BuiltInVMProfile{"small", 2, 4}, BuiltInVMProfile{"standard", 4, standardMemoryGB(physicalMemory)},
          BuiltInVMProfile{"large", 8, 24}};
}

ConfigNode BuiltInDefaults::tree(std::uint64_t physicalMemory) {
  static const SourceFile builtIn{std::string(file)};
  return markedAsWritten(unmarkedTree(physicalMemory), builtIn);
}

ConfigNode BuiltInDefaults::treeFor(const platform::HostMemory& host) { return tree(host.physicalMemory()); }

ConfigNode BuiltInDefaults::treeForThisMac() { return treeFor(platform::LiveHostMemory()); }

}  // namespace nimbar::config
