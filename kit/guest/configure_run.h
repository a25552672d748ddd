// The host-to-guest message that sets up one run inside its VM: the workspace mount, the agent's
// user, command line and environment, files to write into the home and below /etc, the saved
// home paths, further folders, forwarded ports and context files. A message that breaks a rule is
// never written, and one that is read passes the very same checks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/codec/bytes.h"
#include "kit/codec/enum_table.h"
#include "kit/guest/guest_protocol.h"

namespace nimbar {

enum class RunFilesystemMode : std::uint8_t { isolated };
constexpr auto enumOf(std::type_identity<RunFilesystemMode>) {
  return codec::enumeration<RunFilesystemMode>("RunFilesystemMode", {{RunFilesystemMode::isolated, "isolated"}});
}

enum class RunContextBase : std::uint8_t { home, workspace };
constexpr auto enumOf(std::type_identity<RunContextBase>) {
  return codec::enumeration<RunContextBase>("RunContextBase",
                                            {{RunContextBase::home, "home"}, {RunContextBase::workspace, "workspace"}});
}

struct RunGuestUser {
  std::string name;
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::string home;
  bool operator==(const RunGuestUser&) const = default;
};

struct RunHomeFile {
  std::string path;  // relative to the guest user's home
  std::string mode;  // four octal digits, such as "0644"
  Bytes data;
  bool operator==(const RunHomeFile&) const = default;
};

struct RunSystemFile {
  static constexpr std::array<std::string_view, 2> modes = {"0644", "0600"};
  std::string path;  // absolute, below /etc/
  std::string mode;
  Bytes data;
  bool operator==(const RunSystemFile&) const = default;
};

struct RunContextFile {
  std::string id;
  RunContextBase base = RunContextBase::home;
  std::string path;  // relative to the base folder
  bool folder = false;
  bool operator==(const RunContextFile&) const = default;
};

struct RunVolume {
  std::string subpath;    // the folder inside the share that holds the further folder
  std::string mountPath;  // where it is mounted in the guest
  bool operator==(const RunVolume&) const = default;
};

struct ConfigureRun {
  static constexpr std::string_view typeName = "configureRun";
  static constexpr std::string_view shareTagValue = "share";
  static constexpr std::string_view workspaceSubpathValue = "workspace";
  static constexpr std::int64_t maxVolumes = 8;
  static constexpr std::int64_t maxForwardPorts = 16;
  static constexpr ClosedRange forwardPortRange{1, 65'535};
  static constexpr std::string_view volumesFolder = "volumes";
  // Guest folders that no further folder (nor an image session's project) may be mounted over.
  static constexpr std::array<std::string_view, 13> refusedMountRoots = {
      "/bin", "/boot", "/dev", "/etc", "/lib", "/lib64", "/proc",
      "/run", "/sbin", "/sys", "/usr", "/var/lib/nimbar", "/mnt/share"};
  static constexpr std::array<std::string_view, 3> volumeRefusedMountRoots = {"/opt", "/tmp", "/var"};

  std::string runId;
  RunFilesystemMode filesystemMode = RunFilesystemMode::isolated;
  std::string shareTag = std::string(shareTagValue);
  std::string mountPath;
  std::string workspaceSubpath = std::string(workspaceSubpathValue);
  RunGuestUser guestUser;
  std::string workingFolder;
  std::map<std::string, std::string> environment;
  std::vector<std::string> argv;
  std::string caCertificate;
  std::vector<std::string> vmLocalFolders;
  std::vector<RunHomeFile> homeFiles;
  std::vector<std::string> persist;
  std::vector<RunVolume> volumes;
  std::vector<std::int64_t> forwardPorts;
  std::vector<RunSystemFile> systemFiles;
  std::vector<RunContextFile> contextFiles;

  bool operator==(const ConfigureRun&) const = default;

  // The path's pieces with empty pieces and "." dropped and ".." taking the piece before it.
  static std::vector<std::string_view> cleanComponents(std::string_view path);
  // True when the two paths are the same folder or one lies inside the other.
  static bool overlaps(std::string_view a, std::string_view b);
  // Why a further folder may not be mounted at `path` ("is the root folder" or "overlaps <root>,
  // which the VM keeps for itself"), or nothing when it may.
  static std::optional<std::string> mountPathRefusal(std::string_view path, std::string_view home);
  // "volumes/<index + 1>".
  static std::string volumeSubpath(std::int64_t index);
};

}  // namespace nimbar
