// A BaseImage settings file (`bases/*.yaml`): a custom base definition. The kind is deferred in
// this version; the record only carries what the file says so validation can report it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/config/config_enums.h"
#include "kit/config/config_image.h"
#include "kit/config/config_kind.h"

namespace nimbar {

struct ConfigBaseImage {
  std::optional<std::vector<std::string>> agents{};
  std::optional<std::map<std::string, std::string>> env{};
  std::optional<std::vector<ConfigImage::FilesItem>> files{};
  std::optional<std::string> from{};
  std::optional<std::string> kind{};
  std::optional<std::string> name{};
  std::optional<ConfigGuestOS> os{};
  std::optional<ConfigImage::Packages> packages{};
  std::optional<std::map<std::string, std::string>> runtimes{};
  std::optional<std::int64_t> schema{};
  std::optional<std::vector<ConfigImage::StepsItem>> steps{};
  std::optional<std::vector<ConfigImage::ToolsItem>> tools{};
  std::optional<std::vector<ConfigImage::UsersItem>> users{};
  bool operator==(const ConfigBaseImage&) const = default;
};

constexpr auto recordOf(std::type_identity<ConfigBaseImage>) {
  using R = ConfigBaseImage;
  return codec::record<R>(kConfigRecordRules,
                          codec::field("agents", &R::agents),
                          codec::field("env", &R::env),
                          codec::field("files", &R::files),
                          codec::field("from", &R::from),
                          codec::field("kind", &R::kind),
                          codec::field("name", &R::name),
                          codec::field("os", &R::os),
                          codec::field("packages", &R::packages),
                          codec::field("runtimes", &R::runtimes),
                          codec::field("schema", &R::schema),
                          codec::field("steps", &R::steps),
                          codec::field("tools", &R::tools),
                          codec::field("users", &R::users));
}

}  // namespace nimbar
