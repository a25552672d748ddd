// Root disk growth at every start of the guest: the root partition is grown to fill its virtual
// disk (growpart) and the file system to fill the partition (xfs_growfs, resize2fs). Once the
// disk is full both tools find nothing to do.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "guest/linux/internal/provision/command.h"
#include "guest/linux/internal/result/error.h"
#include "guest/linux/internal/task/context.h"

namespace nimbar::guest::disk {

struct Result {
  std::string Device;      // the root file system's device
  std::string FSType;      // its file-system type
  bool Grown = false;      // the partition was enlarged
  bool Resized = false;    // the file system was grown to its partition
  int Partition = 0;       // the partition number
  std::string ParentDisk;  // the whole-disk device
};

// Grows the root partition and file system; `out` is filled as far as it got, also on failure.
result::Status Grow(const task::Context& ctx, provision::CommandRunner& runner, Result& out);

// The parent disk and partition number of "/dev/vda1", "/dev/nvme0n1p2", "/dev/mmcblk0p1";
// "root device %q is not a plain partition" for anything else.
result::Result<std::pair<std::string, int>> splitPartition(std::string_view device);

// Whether growpart said there was nothing to grow ("NOCHANGE" in its output or its error's).
bool isNoChange(const std::optional<result::Error>& error, std::string_view output);

}  // namespace nimbar::guest::disk
