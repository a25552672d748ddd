#include "kit/ipc/socket_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kit/ipc/ipc_error.h"

namespace nimbar::ipc {

namespace {

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string socketFolder() {
  if (auto dir = envText("NIMBAR_SOCKET_DIR"); !dir.empty()) return dir;
  if (auto run = envText("XDG_RUNTIME_DIR"); !run.empty()) return run + "/nimbar";
  return "/tmp/nimbar-" + std::to_string(::geteuid());
}

std::string socketPath(std::string_view service) {
  if (service.empty() || service.front() == '.' || service.find('/') != std::string_view::npos ||
      service.find('\0') != std::string_view::npos) {
    throw IpcError(IpcFault::badName, "\"" + std::string(service) + "\" cannot name a socket");
  }
  std::string path = socketFolder() + "/" + std::string(service) + ".sock";
  if (path.size() > kMaxSocketPath || path.find('\0') != std::string::npos) {
    throw IpcError(IpcFault::badName, "socket path too long or not a path: " + path);
  }
  return path;
}

void checkSocketFolder(const std::string& folder, bool create, uid_t owner) {
  if (folder.empty() || folder.find('\0') != std::string::npos) {
    throw IpcError(IpcFault::unsafeFolder, "no socket folder");
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT || !create) {
      throw IpcError(IpcFault::unsafeFolder, folder + " cannot be read");
    }
    // The parent of the default folders exists (/tmp, the runtime folder); a test folder's parent
    // is the test's own. Only the last component is made here.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      throw IpcError(IpcFault::unsafeFolder, folder + " cannot be made (parent " + parentOf(folder) + ")");
    }
    if (::lstat(folder.c_str(), &st) != 0) {
      throw IpcError(IpcFault::unsafeFolder, folder + " cannot be read");
    }
  }
  if (S_ISLNK(st.st_mode)) throw IpcError(IpcFault::unsafeFolder, folder + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) throw IpcError(IpcFault::unsafeFolder, folder + " is not a folder");
  if (st.st_uid != owner) throw IpcError(IpcFault::unsafeFolder, folder + " belongs to another user");
  if ((st.st_mode & 077) != 0) {
    throw IpcError(IpcFault::unsafeFolder, folder + " is open to other users");
  }
}

}  // namespace nimbar::ipc
