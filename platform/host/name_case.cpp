#include "platform/host/name_case.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>

#include "kit/io/unique_fd.h"

namespace nimbar::platform {
namespace {

// Not every kernel header names these two.
constexpr long kExfatMagic = 0x2011BAB0;
constexpr long kNtfsMagic = 0x5346544E;
constexpr long kNtfs3Magic = 0x7366746E;
#ifndef FS_CASEFOLD_FL
#define FS_CASEFOLD_FL 0x40000000
#endif

}  // namespace

bool LiveNameCase::namesIgnoreCase(const std::string& path) const {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0) return true;
  struct statfs info {};
  if (::fstatfs(fd.get(), &info) != 0) return false;
  const auto type = static_cast<long>(info.f_type);
  return type == MSDOS_SUPER_MAGIC || type == kExfatMagic || type == kNtfsMagic || type == kNtfs3Magic;
}

}  // namespace nimbar::platform
