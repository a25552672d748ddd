// The physical memory of the machine the daemon runs on, as a VM may use it: what the kernel
// reports, capped by the memory limit of the process's cgroup (v2) when one is set, so that a
// daemon in a container does not size VMs for memory it cannot have.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbar::platform {

class HostMemory {
 public:
  virtual ~HostMemory() = default;
  // Bytes; never fails (0 when nothing could be learnt).
  virtual std::uint64_t physicalMemory() const = 0;
};

// The live machine: sysconf(_SC_PHYS_PAGES) times the page size, capped by `memory.max` of the
// cgroup named in /proc/self/cgroup when that file holds a number. The two roots are for tests.
class LiveHostMemory final : public HostMemory {
 public:
  explicit LiveHostMemory(std::string procRoot = "/proc", std::string cgroupRoot = "/sys/fs/cgroup");
  std::uint64_t physicalMemory() const override;

  // The cgroup v2 limit of this process in bytes, or none ("max", no cgroup v2, unreadable).
  std::optional<std::uint64_t> cgroupLimit() const;

  // The number in the text of a `memory.max` file ("1073741824\n"), or none for "max" or
  // anything else that is not a whole number that fits.
  static std::optional<std::uint64_t> parseMemoryMax(std::string_view text);

 private:
  std::string procRoot_;
  std::string cgroupRoot_;
};

// A fixed amount, for tests.
class FakeHostMemory final : public HostMemory {
 public:
  explicit FakeHostMemory(std::uint64_t bytes) : bytes_(bytes) {}
  std::uint64_t physicalMemory() const override { return bytes_; }

 private:
  std::uint64_t bytes_;
};

}  // namespace nimbar::platform
