#include "daemon/nimbard/workspace/folder_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/host/system_folders.h"

namespace nimbar::daemon {

int RealFolderSystem::open(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int RealFolderSystem::readEntries(int fd, std::int64_t limit) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    const int e = errno;
    ::close(copy);
    return e;
  }
  int result = 0;
  for (std::int64_t i = 0; i < limit; ++i) {
    errno = 0;
    if (::readdir(stream) == nullptr) {
      result = errno;
      break;
    }
  }
  ::closedir(stream);
  return result;
}

void RealFolderSystem::close(int fd) { ::close(fd); }

namespace FolderAccess {

std::optional<std::string> protectedKind(const std::string& path) {
  for (const std::string_view place : platform::kVolumeFolders) {
    if (path == place || path.rfind(std::string(place) + "/", 0) == 0) return "removable and network volumes";
  }
  return std::nullopt;
}

NimbarError error(int errorNumber, const std::string& path) {
  using Code = NimbarError::Code;
  if (errorNumber == EPERM || errorNumber == EACCES) {
    std::string message = "Nimbar can't read " + path + ".";
    message += protectedKind(path) ? " Check how it is mounted and the folder's permissions."
                                   : " Check the folder's permissions.";
    return NimbarError(Code::shareRefused, std::move(message));
  }
  if (errorNumber == ENOENT) return NimbarError(Code::shareRefused, path + " does not exist, which a VM can't share.");
  return NimbarError(Code::internal, "Can't read " + path + ": " + std::strerror(errorNumber) + ".");
}

void probe(const std::string& path, FolderSystem& system) {
  const int fd = system.open(path);
  if (fd < 0) throw error(errno, path);
  const int result = system.readEntries(fd, entryLimit);
  system.close(fd);
  if (result != 0) throw error(result, path);
}

void probe(const std::string& path) {
  RealFolderSystem system;
  probe(path, system);
}

}  // namespace FolderAccess
}  // namespace nimbar::daemon
