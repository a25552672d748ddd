// The guest's answer to collectManifest: installed packages, language runtime versions and every
// set-user-id or set-group-id file of a finished image.
#pragma once

#include <string>
#include <vector>

#include "kit/foundation/json_value.h"

namespace nimbar {

struct ManifestPackage {
  std::string name;
  std::string version;
  std::string architecture;
  bool operator==(const ManifestPackage&) const = default;
};

struct ManifestEntry {
  std::string name;
  std::string version;
  bool operator==(const ManifestEntry&) const = default;
};

struct ManifestSetuidFile {
  std::string path;
  std::string mode;  // four octal digits, the special-bits digit first ("4755")

  bool setuid() const noexcept { return (specialBits() & 4) != 0; }
  bool setgid() const noexcept { return (specialBits() & 2) != 0; }
  bool operator==(const ManifestSetuidFile&) const = default;

 private:
  int specialBits() const noexcept { return !mode.empty() && mode[0] >= '0' && mode[0] <= '7' ? mode[0] - '0' : 0; }
};

struct GuestManifest {
  static constexpr std::string_view typeName = "manifest";
  std::vector<ManifestPackage> packages;
  std::vector<ManifestEntry> runtimeVersions;
  std::vector<ManifestSetuidFile> setuidFiles;
  bool operator==(const GuestManifest&) const = default;
};

namespace WireJSON {
JSONValue packages(const std::vector<ManifestPackage>& packages);
JSONValue entries(const std::vector<ManifestEntry>& entries);
JSONValue setuidFiles(const std::vector<ManifestSetuidFile>& files);
}  // namespace WireJSON

}  // namespace nimbar
