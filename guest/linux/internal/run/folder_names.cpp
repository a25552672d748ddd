#include "guest/linux/internal/run/folder_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nimbar::guest::run {

result::Result<std::vector<std::string>> folderNames(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return result::systemError("open " + dir, errno);
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    int e = errno;
    ::close(fd);
    return result::systemError("open " + dir, e);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    names.emplace_back(entry->d_name);
  }
  int e = errno;
  ::closedir(listing);
  if (e != 0) return result::systemError("readdirent " + dir, e);
  return names;
}

}  // namespace nimbar::guest::run
