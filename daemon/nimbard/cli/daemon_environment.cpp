#include "daemon/nimbard/cli/daemon_environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "kit/foundation/path_parts.h"
#include "platform/host/host_memory.h"

namespace nimbar::daemon {
namespace {

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr)
    return found->pw_dir;
  return "/";  // no home at all: paths under "~" land at the root, where nothing is writable
}

std::string workingFolder() {
  std::error_code ec;
  auto path = std::filesystem::current_path(ec);
  // A removed working folder has no path; relative paths then resolve against the root.
  return ec ? std::string("/") : path.string();
}

}  // namespace

DaemonEnvironment DaemonEnvironment::live() {
  std::optional<std::filesystem::path> contents;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) contents = appContentsOf(exe);
  std::optional<std::string> xdg;
  if (const char* value = std::getenv("XDG_DATA_HOME"); value != nullptr && value[0] == '/') xdg = value;
  return DaemonEnvironment{homeFolder(), workingFolder(), platform::LiveHostMemory().physicalMemory(), std::move(contents), DaemonOutput::live(),
                           std::move(xdg)};
}

std::optional<std::filesystem::path> DaemonEnvironment::appContentsOf(const std::filesystem::path& executable) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(executable, ec);
  if (ec) resolved = executable;
  const std::filesystem::path bin = resolved.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  const std::filesystem::path install = bin.parent_path();
  if (install.filename() != "nimbar") return std::nullopt;
  return install;
}

std::string DaemonEnvironment::absolutePath(std::string_view path) const {
  std::string full;
  if (path == "~") {
    full = homeDirectory;
  } else if (path.starts_with("~/")) {
    full = homeDirectory + std::string(path.substr(1));
  } else if (path.starts_with('/')) {
    full = std::string(path);
  } else {
    full = currentDirectory + "/" + std::string(path);
  }
  return standardizedPath(full);
}

}  // namespace nimbar::daemon
