#include "daemon/nimbard/images/base_image_resources.h"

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

}  // namespace nimbar::daemon
