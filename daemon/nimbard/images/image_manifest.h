// The manifest of a sealed image version, manifest.json in the version's folder: what the version
// is, how and when it was built, and what a reviewer cares about in it (installed packages and
// set-id files). Written as canonical JSON; read strictly, refusing any field the record does not
// define. Failures are NimbarError internal, except a file that cannot be read (notFound).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/foundation/json_value.h"

namespace nimbar::daemon {

struct ImageManifestBaseReference {
  std::string id;  // "base_" and a ULID
  std::int64_t version = 0;
  std::string digest;
  bool operator==(const ImageManifestBaseReference&) const = default;
};

struct ImageManifestPackage {
  std::string name;
  std::string version;
  std::string architecture;  // may be empty
  bool operator==(const ImageManifestPackage&) const = default;
};

struct ImageManifestPackages {
  std::vector<ImageManifestPackage> installed;
  std::map<std::string, std::string> runtimes;
  bool operator==(const ImageManifestPackages&) const = default;
};

struct ImageManifestSetuidFile {
  std::string path;  // absolute, inside the image
  std::string mode;  // four octal digits
  bool setuid = false;
  bool setgid = false;
  bool operator==(const ImageManifestSetuidFile&) const = default;
};

struct ImageManifest {
  using BaseReference = ImageManifestBaseReference;
  using Package = ImageManifestPackage;
  using Packages = ImageManifestPackages;
  using SetuidFile = ImageManifestSetuidFile;

  static constexpr std::string_view fileName = "manifest.json";
  static constexpr std::string_view buildIDPrefix = "build_";
  // The most bytes `read` takes; a manifest lists packages, far below this.
  static constexpr std::size_t maxFileBytes = 16u << 20;

  std::string id;
  std::int64_t version = 0;
  std::string digest;
  std::string imageKey;
  std::optional<BaseReference> base;
  std::optional<std::int64_t> configSchema;
  std::optional<std::string> configHash;
  std::int64_t builtAt = 0;  // microseconds since 1970
  std::string buildId;
  std::int64_t durationMs = 0;
  std::string guestVersion;
  std::string agentVersion;
  Packages packages;
  std::vector<SetuidFile> setuid;
  std::string log;

  ImageManifest() = default;
  // Stores the fields and sorts the two lists; validates nothing.
  ImageManifest(std::string id, std::int64_t version, std::string digest, std::string imageKey,
                std::optional<BaseReference> base, std::optional<std::int64_t> configSchema,
                std::optional<std::string> configHash, std::int64_t builtAt, std::string buildId,
                std::int64_t durationMs, std::string guestVersion, std::string agentVersion, Packages packages,
                std::vector<SetuidFile> setuid, std::string log);

  bool isBaseImage() const noexcept;
  // The first broken rule: "The image manifest field <path> <problem>.".
  void validate() const;
  JSONValue jsonValue() const;
  std::string canonicalJSON() const;
  void sortLists();

  static ImageManifest decode(std::string_view bytes);
  // Atomically replaces <folder>/manifest.json (file and folder flushed); returns its path.
  std::filesystem::path write(const std::filesystem::path& folder) const;
  static ImageManifest read(const std::filesystem::path& folder);

  bool operator==(const ImageManifest&) const = default;
};

}  // namespace nimbar::daemon
