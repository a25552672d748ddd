// The project's image section after defaults and checks: the one description of a wanted image
// that the builds, the image store and the run side compare. Its JSON value is the "image" member
// of the image key document, so what it holds (and leaves out when empty) decides when an image is
// rebuilt. Failures are NimbarError configInvalid with the key and the text as written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/config/config_enums.h"
#include "kit/config/config_image.h"
#include "kit/config/config_rule.h"
#include "kit/foundation/json_value.h"

namespace nimbar::config {
class EffectiveConfig;
}

namespace nimbar::daemon {

struct EffectiveImage {
  struct Step {
    std::string name;
    std::string run;
    std::int64_t timeoutSeconds = 0;  // at least 1
    bool operator==(const Step&) const = default;
  };

  static constexpr std::string_view linuxBase = "ubuntu-24.04";
  static constexpr std::string_view defaultDisk = "100GB";
  // The largest count a JSON number carries exactly.
  static constexpr std::int64_t maxExactInteger = std::int64_t{1} << 53;

  ConfigGuestOS os = ConfigGuestOS::linux;
  std::optional<std::string> distro = std::string(linuxBase);
  // The configuration's only architecture text; guests run the host's own architecture.
  std::string arch = "arm64";
  std::optional<std::string> base = std::string(linuxBase);
  std::int64_t diskBytes = 107'374'182'400;
  bool rosetta = false;  // carried and compared; nothing on Linux acts on it
  std::vector<std::string> aptPackages;
  std::vector<std::string> brewPackages;
  std::map<std::string, std::string> runtimes;
  std::vector<ConfigImage::ToolsItem> tools;
  std::vector<ConfigImage::UsersItem> users;
  std::map<std::string, std::string> env;
  std::vector<ConfigImage::FilesItem> files;
  std::vector<Step> steps;
  std::vector<std::string> verify;
  ConfigNetworkMode buildNetworkMode = ConfigNetworkMode::allowlist;
  std::vector<ConfigRule> buildNetworkAllow;

  // The all-default Linux section.
  EffectiveImage() = default;
  explicit EffectiveImage(const ConfigImage& config);
  explicit EffectiveImage(const config::EffectiveConfig& config);

  // "<n>GB" or "<n>MB" (one blank allowed before the unit), n > 0 written plainly; at most 2^53
  // bytes.
  static std::int64_t sizeBytes(std::string_view text, std::string_view key);

  JSONValue jsonValue() const;

  bool operator==(const EffectiveImage&) const = default;
};

}  // namespace nimbar::daemon
