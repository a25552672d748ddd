// What a security profile (`run.profile`) fixes: the filesystem mode, the network mode, the guest
// user and how captured changes are applied. The profile itself is kit's ConfigSecurityProfile,
// the one enumeration every layer shares.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/model/key_path.h"
#include "kit/config/config_security_profile.h"
#include "kit/run/guest_user.h"
#include "kit/vocab/run_state.h"

namespace nimbar::config {

using SecurityProfile = ConfigSecurityProfile;

// The profile of a configuration that names none.
inline constexpr SecurityProfile kBuiltInDefaultProfile = SecurityProfile::strict;

// Whether a profile sets the apply mode, or leaves it without effect (and unset).
class ChangeHandling {
 public:
  static constexpr std::string_view directWritesReason = "direct writes";

  static ChangeHandling apply(ChangeApplyMode mode) { return ChangeHandling(mode); }
  static ChangeHandling notApplicable(std::string reason) { return ChangeHandling(std::move(reason)); }

  std::optional<ChangeApplyMode> applyMode() const;
  const std::string* notApplicableReason() const { return std::get_if<std::string>(&v_); }

  bool operator==(const ChangeHandling&) const = default;

 private:
  explicit ChangeHandling(ChangeApplyMode mode) : v_(mode) {}
  explicit ChangeHandling(std::string reason) : v_(std::move(reason)) {}
  std::variant<ChangeApplyMode, std::string> v_;
};

struct ProfileDimensions {
  FilesystemMode filesystemMode;
  NetworkMode networkMode;
  GuestUser guestUser;
  ChangeHandling changeHandling;
  bool operator==(const ProfileDimensions&) const = default;
};

// The four key paths a profile speaks for: run.filesystem.mode, run.network.mode, run.guest.user,
// run.changes.apply.
const std::array<KeyPath, 4>& profileDimensionKeys();

ProfileDimensions dimensions(SecurityProfile profile);

// The (key path, text) pairs a profile sets, in dimension order; `run.changes.apply` only when
// the profile fixes an apply mode.
std::vector<std::pair<KeyPath, std::string>> expansion(SecurityProfile profile);

// The first profile whose dimensions agree; a profile without an apply mode agrees with any given
// mode (or none), one with a mode only with that mode.
std::optional<SecurityProfile> matchingProfile(FilesystemMode filesystemMode, NetworkMode networkMode,
                                               const GuestUser& guestUser, std::optional<ChangeApplyMode> changeApply);

}  // namespace nimbar::config
