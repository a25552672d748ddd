#include "platform/host/host_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "kit/io/unique_fd.h"

namespace nimbar::platform {

namespace {

// A small text file read whole (these proc and cgroup files are a few bytes); none on failure.
std::optional<std::string> readSmallFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const auto n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 65536) return std::nullopt;
  }
  return text;
}

}  // namespace

LiveHostMemory::LiveHostMemory(std::string procRoot, std::string cgroupRoot)
    : procRoot_(std::move(procRoot)), cgroupRoot_(std::move(cgroupRoot)) {}

std::optional<std::uint64_t> LiveHostMemory::parseMemoryMax(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value))
      return std::nullopt;
  }
  return value;
}

std::optional<std::uint64_t> LiveHostMemory::cgroupLimit() const {
  const auto membership = readSmallFile(procRoot_ + "/self/cgroup");
  if (!membership) return std::nullopt;
  // The unified hierarchy's line is "0::<path>".
  std::string_view rest(*membership);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.substr(0, 3) != "0::") continue;
    const auto path = line.substr(3);
    if (path.empty() || path.front() != '/' || path.find("/..") != std::string_view::npos) return std::nullopt;
    const auto text = readSmallFile(cgroupRoot_ + std::string(path == "/" ? "" : path) + "/memory.max");
    if (!text) return std::nullopt;
    return parseMemoryMax(*text);
  }
  return std::nullopt;
}

std::uint64_t LiveHostMemory::physicalMemory() const {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  std::uint64_t bytes = 0;
  if (pages > 0 && pageSize > 0 &&
      __builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(pageSize), &bytes))
    bytes = UINT64_MAX;
  if (const auto limit = cgroupLimit()) bytes = std::min(bytes, *limit);
  return bytes;
}

}  // namespace nimbar::platform
