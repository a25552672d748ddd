#include "guest/linux/internal/provision/paths.h"

#include <sys/stat.h>

#include <cerrno>

namespace nimbar::guest::provision {

std::string underRoot(std::string_view root, std::string_view path) {
  std::string r(root);
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + std::string(path);
}

result::Status makeFolders(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return result::systemError("mkdir " + path, ENOTDIR);
  }
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    if (auto parent = makeFolders(path.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return result::systemError("mkdir " + path, errno);
  return {};
}

}  // namespace nimbar::guest::provision
