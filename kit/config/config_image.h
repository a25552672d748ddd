// The image section of a Project file: the project's golden image on top of a base image, with
// its build network and provisioning items. BaseImage files reuse the provisioning items.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/config/config_enums.h"
#include "kit/config/config_kind.h"
#include "kit/config/config_rule.h"

namespace nimbar {

// Nested records live at namespace scope and are named inside ConfigImage by aliases (see
// config_run.h for why).
struct ConfigImageBuildNetwork {
  std::optional<std::vector<ConfigRule>> allow{};
  std::optional<ConfigNetworkMode> mode{};
  bool operator==(const ConfigImageBuildNetwork&) const = default;
};

struct ConfigImageBuild {
  using Network = ConfigImageBuildNetwork;
  std::optional<Network> network{};
  bool operator==(const ConfigImageBuild&) const = default;
};

struct ConfigImagePackages {
  std::optional<std::vector<std::string>> apt{};
  std::optional<std::vector<std::string>> brew{};
  bool operator==(const ConfigImagePackages&) const = default;
};

struct ConfigImageFilesItem {
  std::optional<std::string> from{};
  std::optional<std::string> mode{};  // octal digits, kept as text
  std::optional<std::string> to{};
  bool operator==(const ConfigImageFilesItem&) const = default;
};

struct ConfigImageStepsItem {
  std::optional<std::string> name{};
  std::optional<std::string> run{};
  std::optional<std::string> timeout{};  // "90s": kept as written
  bool operator==(const ConfigImageStepsItem&) const = default;
};

struct ConfigImageToolsItem {
  std::optional<std::string> install{};
  std::optional<std::string> name{};
  std::optional<std::string> sha256{};
  std::optional<std::string> url{};
  bool operator==(const ConfigImageToolsItem&) const = default;
};

struct ConfigImageUsersItem {
  std::optional<std::string> name{};
  std::optional<bool> sudo{};
  std::optional<std::int64_t> uid{};
  bool operator==(const ConfigImageUsersItem&) const = default;
};

struct ConfigImage {
  enum class Arch { arm64 };
  enum class Distro { ubuntu2404 };
  using Build = ConfigImageBuild;
  using Packages = ConfigImagePackages;
  using FilesItem = ConfigImageFilesItem;
  using StepsItem = ConfigImageStepsItem;
  using ToolsItem = ConfigImageToolsItem;
  using UsersItem = ConfigImageUsersItem;

  std::optional<Arch> arch{};
  std::optional<std::string> base{};
  std::optional<Build> build{};
  std::optional<std::string> disk{};  // "100GB": kept as written
  std::optional<Distro> distro{};
  std::optional<std::map<std::string, std::string>> env{};
  std::optional<std::vector<FilesItem>> files{};
  std::optional<ConfigGuestOS> os{};
  std::optional<Packages> packages{};
  std::optional<bool> rosetta{};
  std::optional<std::map<std::string, std::string>> runtimes{};
  std::optional<std::vector<StepsItem>> steps{};
  std::optional<std::vector<ToolsItem>> tools{};
  std::optional<std::vector<UsersItem>> users{};
  std::optional<std::vector<std::string>> verify{};
  bool operator==(const ConfigImage&) const = default;
};

constexpr auto enumOf(std::type_identity<ConfigImage::Arch>) {
  return codec::enumeration<ConfigImage::Arch>("ConfigImage.Arch", {{ConfigImage::Arch::arm64, "arm64"}});
}
constexpr auto enumOf(std::type_identity<ConfigImage::Distro>) {
  return codec::enumeration<ConfigImage::Distro>("ConfigImage.Distro", {{ConfigImage::Distro::ubuntu2404, "ubuntu-24.04"}});
}

constexpr auto recordOf(std::type_identity<ConfigImage::Build::Network>) {
  using R = ConfigImage::Build::Network;
  return codec::record<R>(kConfigRecordRules, codec::field("allow", &R::allow), codec::field("mode", &R::mode));
}
constexpr auto recordOf(std::type_identity<ConfigImage::Build>) {
  using R = ConfigImage::Build;
  return codec::record<R>(kConfigRecordRules, codec::field("network", &R::network));
}
constexpr auto recordOf(std::type_identity<ConfigImage::Packages>) {
  using R = ConfigImage::Packages;
  return codec::record<R>(kConfigRecordRules, codec::field("apt", &R::apt), codec::field("brew", &R::brew));
}
constexpr auto recordOf(std::type_identity<ConfigImage::FilesItem>) {
  using R = ConfigImage::FilesItem;
  return codec::record<R>(kConfigRecordRules,
                          codec::field("from", &R::from),
                          codec::field("mode", &R::mode),
                          codec::field("to", &R::to));
}
constexpr auto recordOf(std::type_identity<ConfigImage::StepsItem>) {
  using R = ConfigImage::StepsItem;
  return codec::record<R>(kConfigRecordRules,
                          codec::field("name", &R::name),
                          codec::field("run", &R::run),
                          codec::field("timeout", &R::timeout));
}
constexpr auto recordOf(std::type_identity<ConfigImage::ToolsItem>) {
  using R = ConfigImage::ToolsItem;
  return codec::record<R>(kConfigRecordRules,
                          codec::field("install", &R::install),
                          codec::field("name", &R::name),
                          codec::field("sha256", &R::sha256),
                          codec::field("url", &R::url));
}
constexpr auto recordOf(std::type_identity<ConfigImage::UsersItem>) {
  using R = ConfigImage::UsersItem;
  return codec::record<R>(kConfigRecordRules,
                          codec::field("name", &R::name),
                          codec::field("sudo", &R::sudo),
                          codec::field("uid", &R::uid));
}
constexpr auto recordOf(std::type_identity<ConfigImage>) {
  using R = ConfigImage;
  return codec::record<R>(kConfigRecordRules,
                          codec::field("arch", &R::arch),
                          codec::field("base", &R::base),
                          codec::field("build", &R::build),
                          codec::field("disk", &R::disk),
                          codec::field("distro", &R::distro),
                          codec::field("env", &R::env),
                          codec::field("files", &R::files),
                          codec::field("os", &R::os),
                          codec::field("packages", &R::packages),
                          codec::field("rosetta", &R::rosetta),
                          codec::field("runtimes", &R::runtimes),
                          codec::field("steps", &R::steps),
                          codec::field("tools", &R::tools),
                          codec::field("users", &R::users),
                          codec::field("verify", &R::verify));
}

}  // namespace nimbar
