// The kind of a settings file, told by its top-level `kind` key, and the coding switches that
// every typed settings record shares.
#pragma once

#include <type_traits>

#include "kit/codec/enum_table.h"
#include "kit/codec/record.h"

namespace nimbar {

enum class ConfigKind { agent, baseImage, global, project };

constexpr auto enumOf(std::type_identity<ConfigKind>) {
  using enum ConfigKind;
  return codec::enumeration<ConfigKind>(
      "ConfigKind", {{agent, "Agent"}, {baseImage, "BaseImage"}, {global, "Global"}, {project, "Project"}});
}

// Settings records hold what a file says: every member is a std::optional, a missing or null key
// leaves it absent, keys a record does not declare are passed over (validation reports them), and
// an absent member is left out on writing while an empty list or map stays present.
inline constexpr codec::RecordRules kConfigRecordRules{
    .refuseUnknownKeys = false, .omitEmptyLists = false, .nullIsAbsent = true};

}  // namespace nimbar
