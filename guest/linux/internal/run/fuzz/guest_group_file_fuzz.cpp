// supplementaryGroups on an arbitrary group file: the primary group first, no repeats, and a
// long line an error rather than a fault.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "guest/linux/internal/run/env.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = ::memfd_create("group", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  auto groups = nimbar::guest::run::supplementaryGroups("/proc/self/fd/" + std::to_string(fd), "agent", 1000);
  ::close(fd);
  if (groups.ids.empty() || groups.ids[0] != 1000) std::abort();
  auto sorted = groups.ids;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) std::abort();
  return 0;
}
