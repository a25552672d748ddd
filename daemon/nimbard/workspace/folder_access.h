// Before a project folder is shared it is probed: the daemon must be able to open it and read its
// first entries. The failure becomes a message that says where to look. Linux has no per-app
// consent for folders, so the places that get their own advice are the folders of mounted volumes,
// whose permissions come from how they were mounted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/foundation/nimbar_error.h"

namespace nimbar::daemon {

class FolderSystem {
 public:
  virtual ~FolderSystem() = default;
  // A folder descriptor, or negative with errno set.
  virtual int open(const std::string& path) = 0;
  // 0 when `limit` entries (or all) could be read, else the errno.
  virtual int readEntries(int fd, std::int64_t limit) = 0;
  virtual void close(int fd) = 0;
};

class RealFolderSystem final : public FolderSystem {
 public:
  int open(const std::string& path) override;
  int readEntries(int fd, std::int64_t limit) override;
  void close(int fd) override;
};

namespace FolderAccess {

inline constexpr std::int64_t entryLimit = 16;

// Throws the NimbarError of `error` when the folder at `path` cannot be opened and read.
void probe(const std::string& path, FolderSystem& system);
void probe(const std::string& path);
NimbarError error(int errorNumber, const std::string& path);
// The description of the place of mounted volumes that holds `path` ("removable and network
// volumes"), or nothing. Compared on the path text exactly.
std::optional<std::string> protectedKind(const std::string& path);

}  // namespace FolderAccess
}  // namespace nimbar::daemon
