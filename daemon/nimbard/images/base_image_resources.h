// Where the daemon finds the files that ship with Nimbar, below the install folder:
//
//   <install>/bin/nimbard              the daemon itself
//   <install>/helpers/                 nbx-imagebuilder, nb-netstack, nb-proxy, nb-injector, nb-diff, ...
//   <install>/resources/guest/         nimbar-guest-linux-<amd64|arm64>, nimbar-guest.service
//   <install>/resources/cloud-init/    the seed templates
//   <install>/resources/agents/        <id>.json, one definition per agent
//   <install>/resources/sandbox/       the helpers' sandbox profiles
//   <install>/resources/rules/         the gateway's rules
//   <install>/resources/hook-sets/     <agent>/<set>.json
//
// This value only composes locations; nothing is read to make it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/nimbard/agents/agent_definition.h"

namespace nimbar::daemon {

struct BaseImageResources {
  // The guest agent program built for this host's architecture.
  static std::string_view guestProgramName();

  explicit BaseImageResources(const std::filesystem::path& install);
  // The eight locations; the last three default to folders beside the guest program's folder.
  BaseImageResources(std::filesystem::path imageBuilder, std::filesystem::path guestBinary,
                     std::filesystem::path guestUnit, std::filesystem::path cloudInitTemplates,
                     std::filesystem::path agents, std::optional<std::filesystem::path> sandboxProfiles = std::nullopt,
                     std::optional<std::filesystem::path> gatewayRules = std::nullopt,
                     std::optional<std::filesystem::path> hookSets = std::nullopt);

  // The folder of the image builder, where the daemon finds its other programs.
  std::filesystem::path helpers() const { return imageBuilder.parent_path(); }

  // The definition in agents/<id>.json. An id that is not a lowercase letter or digit followed
  // by lowercase letters, digits and "-" is notFound "There is no agent \"<id>\"."; the
  // loader's failures pass through.
  AgentDefinition agentDefinition(const std::string& id) const;
  // agentDefinition, with any failure that is not a NimbarError made one (internal).
  AgentDefinition definition(const std::string& id) const;

  std::filesystem::path imageBuilder;
  std::filesystem::path guestBinary;  // may be replaced by --guest-binary
  std::filesystem::path guestUnit;
  std::filesystem::path cloudInitTemplates;
  std::filesystem::path agents;
  std::filesystem::path sandboxProfiles;
  std::filesystem::path gatewayRules;
  std::filesystem::path hookSets;
  bool operator==(const BaseImageResources&) const = default;
};

}  // namespace nimbar::daemon
