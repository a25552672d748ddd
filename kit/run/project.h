// A project folder the daemon knows: one record per registered folder, stored as a row of the
// projects table whose columns bear the field names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "kit/codec/record.h"
#include "kit/run/epoch_time.h"

namespace nimbar {

struct Project {
  std::string id{};
  std::string path{};
  std::string name{};
  std::optional<std::string> volumeId{};    // decimal text of the volume's 64-bit identifier
  std::optional<std::string> fileId{};      // decimal text of the folder's 64-bit file identifier
  std::optional<std::string> configHash{};
  bool configValid = false;
  EpochMicroseconds createdAt = 0;
  std::optional<EpochMicroseconds> lastRunAt{};

  // Texts compare as Unicode text: canonically equivalent forms (precomposed or decomposed
  // accents) are equal, letters of another case are not.
  bool operator==(const Project& other) const;
};

constexpr auto recordOf(std::type_identity<Project>) {
  return codec::record<Project>(codec::kPlainRules,
                                codec::field("id", &Project::id),
                                codec::field("path", &Project::path),
                                codec::field("name", &Project::name),
                                codec::field("volumeId", &Project::volumeId),
                                codec::field("fileId", &Project::fileId),
                                codec::field("configHash", &Project::configHash),
                                codec::field("configValid", &Project::configValid),
                                codec::field("createdAt", &Project::createdAt),
                                codec::field("lastRunAt", &Project::lastRunAt));
}

}  // namespace nimbar
