// Limits and checks of the golden-image requests and replies. Every failure is a NimbarError
// invalidState with a fixed sentence; a check changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/foundation/identifiers.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar::CustomImageLimits {

inline constexpr std::int64_t projectRootBytes = 1024;
inline constexpr std::int64_t agentIdBytes = 64;

inline constexpr std::string_view projectRootMessage =
    "The project folder must be an absolute path of at most 1024 bytes.";
inline constexpr std::string_view agentIdMessage = "The agent id is not valid.";
inline constexpr std::string_view foundFilesMessage = "The found files are not valid.";

void checkProjectRoot(std::string_view path);
void checkAgentId(std::string_view agentId);
// Bounded by ImageSessionLimits, as the guest reports them.
void checkFound(const std::vector<std::string>& files, const std::optional<std::string>& fault);

// The identifier of kind `Tag` that `text` names; otherwise "Not a <prefix> id.".
template <class Tag>
PrefixedID<Tag> parse(std::string_view text) {
  if (auto id = PrefixedID<Tag>::fromRawValue(text)) return std::move(*id);
  throw NimbarError(NimbarError::Code::invalidState, "Not a " + std::string(Tag::prefix) + " id.");
}

}  // namespace nimbar::CustomImageLimits
