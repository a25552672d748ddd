#include "config/model/security_profile.h"

#include "kit/codec/enum_table.h"

namespace nimbar::config {

std::optional<ChangeApplyMode> ChangeHandling::applyMode() const {
  if (const auto* mode = std::get_if<ChangeApplyMode>(&v_)) return *mode;
  return std::nullopt;
}

const std::array<KeyPath, 4>& profileDimensionKeys() {
  static const std::array<KeyPath, 4> keys{KeyPath::keys({"run", "filesystem", "mode"}),
                                           KeyPath::keys({"run", "network", "mode"}),
                                           KeyPath::keys({"run", "guest", "user"}),
                                           KeyPath::keys({"run", "changes", "apply"})};
  return keys;
}

ProfileDimensions dimensions(SecurityProfile profile) {
  const auto direct = ChangeHandling::notApplicable(std::string(ChangeHandling::directWritesReason));
  switch (profile) {
    case SecurityProfile::strict:
      return {FilesystemMode::isolated, NetworkMode::allowlist, GuestUser::agent, ChangeHandling::apply(ChangeApplyMode::manual)};
    case SecurityProfile::openNetwork:
      return {FilesystemMode::isolated, NetworkMode::open, GuestUser::agent, ChangeHandling::apply(ChangeApplyMode::manual)};
    case SecurityProfile::direct: return {FilesystemMode::direct, NetworkMode::open, GuestUser::agent, direct};
    case SecurityProfile::fullAccess: return {FilesystemMode::direct, NetworkMode::open, GuestUser::root, direct};
  }
  return {FilesystemMode::isolated, NetworkMode::allowlist, GuestUser::agent, ChangeHandling::apply(ChangeApplyMode::manual)};
}

std::vector<std::pair<KeyPath, std::string>> expansion(SecurityProfile profile) {
  const auto d = dimensions(profile);
  const auto& keys = profileDimensionKeys();
  std::vector<std::pair<KeyPath, std::string>> out{
      {keys[0], std::string(enumText(d.filesystemMode))},
      {keys[1], std::string(enumText(d.networkMode))},
      {keys[2], d.guestUser.name},
  };
  if (const auto mode = d.changeHandling.applyMode()) out.emplace_back(keys[3], std::string(enumText(*mode)));
  return out;
}

std::optional<SecurityProfile> matchingProfile(FilesystemMode filesystemMode, NetworkMode networkMode,
                                               const GuestUser& guestUser, std::optional<ChangeApplyMode> changeApply) {
  for (const auto profile : enumCases<SecurityProfile>()) {
    const auto d = dimensions(profile);
    if (d.filesystemMode != filesystemMode || d.networkMode != networkMode || d.guestUser.name != guestUser.name) continue;
    const auto mode = d.changeHandling.applyMode();
    if (!mode || mode == changeApply) return profile;
  }
  return std::nullopt;
}

}  // namespace nimbar::config
