// The package manifest of a finished image: the packages of the Debian package database (as
// dpkg-query lists them) and every set-user-id or set-group-id file of the root file system,
// found by a walk that stays on the root's own device.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "guest/linux/internal/provision/command.h"
#include "guest/linux/internal/result/error.h"
#include "guest/linux/internal/task/context.h"

namespace nimbar::guest::manifest {

struct Package {
  std::string Name;
  std::string Version;
  std::string Architecture;
  bool operator==(const Package&) const = default;
};

struct SpecialFile {
  std::string Path;  // the file's absolute path in the image
  std::string Mode;  // four octal digits of the special and permission bits ("4755")
  bool Setuid = false;
  bool Setgid = false;
  bool operator==(const SpecialFile&) const = default;
};

struct Manifest {
  std::vector<Package> Packages;
  std::vector<SpecialFile> Setuid;
};

// The dpkg-query format: name, version and architecture separated by tabs, one package a line.
inline constexpr std::string_view QueryFormat = "-f=${Package}\t${Version}\t${Architecture}\n";

struct Collector {
  std::string Root;                            // the folder to read
  provision::CommandRunner* Runner = nullptr;  // runs dpkg-query
  // Whether two entries lie on one device; absent: sameDevice.
  std::function<bool(const struct stat&, const struct stat&)> SameDevice;

  result::Result<Manifest> Collect(const task::Context& ctx) const;
  result::Result<std::vector<Package>> Packages(const task::Context& ctx) const;
  result::Result<std::vector<SpecialFile>> SetuidFiles(const task::Context& ctx) const;
};

// The packages of dpkg-query's output, sorted by name, then architecture; empty lines skipped.
// "dpkg-query line %d: want 3 fields, got %q".
result::Result<std::vector<Package>> ParsePackages(std::string_view text);

bool sameDevice(const struct stat& a, const struct stat& b);

}  // namespace nimbar::guest::manifest
