#include "daemon/nimbard/vm/free_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "kit/foundation/nimbar_error.h"

namespace nimbar::daemon {

namespace {

[[noreturn]] void refuse(std::string_view opening, std::uint64_t needed, std::uint64_t free) {
  throw NimbarError(NimbarError::Code::capacity, std::string(opening) + " at least " + FreeSpace::describe(needed) +
                                                     " free, and only " + FreeSpace::describe(free) + " is free. " +
                                                     std::string(FreeSpace::whatToDelete));
}

}  // namespace

std::uint64_t FreeSpace::freeBytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    const int error = errno;
    throw NimbarError(NimbarError::Code::internal, "Could not read the free space of " + path.filename().string() +
                                                       ": " + std::strerror(error) + ".");
  }
  // On Linux f_bavail counts fragments of f_frsize bytes, not f_bsize.
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_bavail), static_cast<std::uint64_t>(st.f_frsize), &bytes))
    return UINT64_MAX;
  return bytes;
}

void FreeSpace::checkBuild(std::uint64_t freeBytes) {
  if (freeBytes < buildMinimumBytes) refuse("A build needs", buildMinimumBytes, freeBytes);
}

void FreeSpace::checkRun(std::uint64_t freeBytes) {
  if (freeBytes < runMinimumBytes) refuse("A run needs", runMinimumBytes, freeBytes);
}

std::string FreeSpace::pauseMessage(std::uint64_t freeBytes) {
  return "Running VMs are paused because only " + describe(freeBytes) + " is free. " + std::string(whatToDelete);
}

std::string FreeSpace::describe(std::uint64_t bytes) {
  // std::to_chars ignores the locale, unlike printf's "%.1f".
  char out[64];
  const auto r = std::to_chars(out, out + sizeof out, static_cast<double>(bytes) / static_cast<double>(gigabyte),
                               std::chars_format::fixed, 1);
  return std::string(out, r.ptr) + " GB";
}

}  // namespace nimbar::daemon
