// The four roles a Linux VM can have, and the few facts the VM code decides on.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace nimbar::daemon {

enum class LinuxVMRole { run, goldenBuild, baseBuild, imageSession };

inline constexpr std::array<LinuxVMRole, 4> allLinuxVMRoles = {LinuxVMRole::run, LinuxVMRole::goldenBuild,
                                                              LinuxVMRole::baseBuild, LinuxVMRole::imageSession};

constexpr std::string_view rawValue(LinuxVMRole role) {
  switch (role) {
    case LinuxVMRole::run: return "run";
    case LinuxVMRole::goldenBuild: return "goldenBuild";
    case LinuxVMRole::baseBuild: return "baseBuild";
    case LinuxVMRole::imageSession: return "imageSession";
  }
  return "run";
}

// Exactly the four raw values, case-sensitive.
constexpr std::optional<LinuxVMRole> linuxVMRole(std::string_view raw) {
  for (const auto role : allLinuxVMRoles)
    if (rawValue(role) == raw) return role;
  return std::nullopt;
}

// The role's word inside messages.
constexpr std::string_view displayName(LinuxVMRole role) {
  switch (role) {
    case LinuxVMRole::run: return "VM";
    case LinuxVMRole::goldenBuild: return "image build VM";
    case LinuxVMRole::baseBuild: return "base image build VM";
    case LinuxVMRole::imageSession: return "image session VM";
  }
  return "VM";
}

// Every role but a run counts as a build, an image session included.
constexpr bool isBuild(LinuxVMRole role) { return role != LinuxVMRole::run; }

// Only runs and image sessions may see the user's shared folder.
constexpr bool mayShare(LinuxVMRole role) { return role == LinuxVMRole::run || role == LinuxVMRole::imageSession; }

}  // namespace nimbar::daemon
