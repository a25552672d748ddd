// The configuration that applies when no settings file says otherwise: one tree with every key
// that has a built-in value, in a fixed order, marked as if written in the file "<built-in>".
// Only the memory of the "standard" VM profile depends on the machine.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/model/config_node.h"

namespace nimbar::platform {
class HostMemory;
}

namespace nimbar::config {

struct BuiltInVMProfile {
  std::string name;
  std::int64_t cpus = 0;
  std::int64_t memoryGB = 0;  // whole GiB

  // "4GB".
  std::string memory() const { return std::to_string(memoryGB) + "GB"; }
  bool operator==(const BuiltInVMProfile&) const = default;
};

struct BuiltInDefaults {
  static constexpr std::string_view file = "<built-in>";
  static constexpr std::int64_t standardMemoryCeilingGB = 12;
  static const std::vector<std::string>& builtInAgentIDs();  // claude-code, codex, droid

  // Four tenths of the memory in whole GiB, between 1 and 12.
  static std::int64_t standardMemoryGB(std::uint64_t physicalMemory);
  // small, standard, large.
  static std::array<BuiltInVMProfile, 3> vmProfiles(std::uint64_t physicalMemory);

  static ConfigNode tree(std::uint64_t physicalMemory);
  // The tree for the memory this machine offers (see platform/host).
  static ConfigNode treeForThisMac();
  static ConfigNode treeFor(const platform::HostMemory& host);
};

}  // namespace nimbar::config
