#include "daemon/nimbard/images/base_image_resources.h"

#include <exception>

#include "kit/foundation/nimbar_error.h"

namespace nimbar::daemon {

std::string_view BaseImageResources::guestProgramName() {
#if defined(__aarch64__)
  return "nimbar-guest-linux-arm64";
#else
  return "nimbar-guest-linux-amd64";
#endif
}

BaseImageResources::BaseImageResources(const std::filesystem::path& install)
    : BaseImageResources(install / "helpers" / "nbx-imagebuilder", install / "resources" / "guest" / guestProgramName(),
                         install / "resources" / "guest" / "nimbar-guest.service", install / "resources" / "cloud-init",
                         install / "resources" / "agents") {}

BaseImageResources::BaseImageResources(std::filesystem::path imageBuilderProgram, std::filesystem::path guestProgram,
                                       std::filesystem::path unit, std::filesystem::path templates,
                                       std::filesystem::path agentFolder,
                                       std::optional<std::filesystem::path> sandbox,
                                       std::optional<std::filesystem::path> rules,
                                       std::optional<std::filesystem::path> hooks)
    : imageBuilder(std::move(imageBuilderProgram)),
      guestBinary(std::move(guestProgram)),
      guestUnit(std::move(unit)),
      cloudInitTemplates(std::move(templates)),
      agents(std::move(agentFolder)) {
  const std::filesystem::path resources = guestBinary.parent_path().parent_path();
  sandboxProfiles = sandbox ? std::move(*sandbox) : resources / "sandbox";
  gatewayRules = rules ? std::move(*rules) : resources / "rules";
  hookSets = hooks ? std::move(*hooks) : resources / "hook-sets";
}

AgentDefinition BaseImageResources::agentDefinition(const std::string& id) const {
  // The id becomes a file name: nothing but the plain form may reach the path.
  const auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  bool plain = !id.empty() && lowerOrDigit(id.front());
  for (char c : id) plain = plain && (lowerOrDigit(c) || c == '-');
  if (!plain) throw NimbarError(NimbarError::Code::notFound, "There is no agent \"" + id + "\".");
  return AgentDefinition::load(agents / (id + ".json"));
}

AgentDefinition BaseImageResources::definition(const std::string& id) const {
  try {
    return agentDefinition(id);
  } catch (const NimbarError&) {
    throw;
  } catch (const std::exception& e) {
    throw NimbarError(NimbarError::Code::internal, "The definition of agent " + id + " could not be read: " + e.what());
  }
}

}  // namespace nimbar::daemon
