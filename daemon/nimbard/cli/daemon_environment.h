// What the daemon takes from its process at start: home and working folder, physical memory, the
// install folder that holds its executable, the XDG data folder and the output writers. It also
// owns the one rule by which every path on the command line becomes absolute.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/nimbard/cli/daemon_output.h"

namespace nimbar::daemon {

struct DaemonEnvironment {
  std::string homeDirectory;
  std::string currentDirectory;
  std::uint64_t physicalMemory = 0;
  // The install folder ("<install>/bin/nimbard" → "<install>"), in place of an app bundle.
  std::optional<std::filesystem::path> appContents;
  DaemonOutput output;
  // $XDG_DATA_HOME when it is absolute; the data folder's default lies below it.
  std::optional<std::string> xdgDataHome;

  // The running process: $HOME when absolute (else the password entry of the real user), the
  // working folder, physical memory (capped by the cgroup's memory.max), the install folder of /proc/self/exe and the live writers.
  // Reads HOME and XDG_DATA_HOME and no other variable; cannot fail.
  static DaemonEnvironment live();

  // The install folder of an executable: with its links resolved, the folder above "bin" when
  // the executable lies in a folder named exactly "bin" inside one named exactly "nimbar". The
  // names are compared exactly; nothing else on disk is read.
  static std::optional<std::filesystem::path> appContentsOf(const std::filesystem::path& executable);

  // "~" and "~/..." against the home folder, "/..." unchanged, everything else (the empty text
  // and "~user/..." included) against the working folder; then "." and ".." resolved by text and
  // no trailing "/". Links are not resolved.
  std::string absolutePath(std::string_view path) const;
};

}  // namespace nimbar::daemon
