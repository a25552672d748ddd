// Files written whole or not at all, and files opened inside a folder without following links.
//
// An atomic write goes to a temporary name in the target's own folder, is flushed with fsync,
// renamed over the target and made durable by an fsync of the folder, so a reader sees the old
// bytes or the new ones, never a mix, even after a crash.
//
// Work inside project and run folders is relative to a folder descriptor and refuses symbolic
// links anywhere in the path: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel
// has it, else one O_NOFOLLOW open per path component.
//
// Failures throw NimbarError (code internal) whose message names the file and the system's
// reason; the *NoThrow variants report the errno instead, for callers that expect some failures.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "kit/io/unique_fd.h"

namespace nimbar::io {

struct AtomicWriteOptions {
  // Off only where a crash throws the whole folder away anyway (a staging copy that is never
  // used after a restart): then neither the file nor the folder is synced.
  bool sync = true;
  // The temporary name; empty gives ".<name>.tmp-<random>", retried on a clash. A name given here
  // is tried once: a clash fails with EEXIST.
  std::string tempName;
};

// A file being written under a temporary name. `commit` puts it in place; destroying it before
// that removes the temporary file and leaves the target as it was.
class AtomicFile {
 public:
  // `name` is one file name inside the folder `dirFd` (no "/", not "." or "..").
  AtomicFile(int dirFd, std::string_view name, mode_t mode = 0644, const AtomicWriteOptions& options = {});
  ~AtomicFile();
  AtomicFile(AtomicFile&&) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // The temporary file, open for writing, for callers that write through their own code.
  int fd() const noexcept { return file_.get(); }
  void write(std::string_view bytes);
  // fsync, rename over the target, fsync of the folder (no syncs when the options say so).
  void commit();

 private:
  void discard() noexcept;

  int dirFd_;
  std::string name_;
  std::string tempName_;
  UniqueFd file_;
  bool sync_ = true;
};

// Replaces the file `name` in the folder `dirFd` with `bytes`.
void writeFileAtomically(int dirFd, std::string_view name, std::string_view bytes, mode_t mode = 0644);

// The same, reporting the errno instead of throwing; the temporary file is gone on failure.
int writeFileAtomicallyNoThrow(int dirFd, std::string_view name, std::string_view bytes, mode_t mode,
                               const AtomicWriteOptions& options = {});

// Replaces the file at `path` with `bytes`; the path's final component must be a file name.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Writes all of `bytes` to `fd`, retrying interrupted writes; 0, else the errno of the failure.
int writeAll(int fd, std::string_view bytes);
// fsync, retried while interrupted; 0, else the errno.
int fsyncRetrying(int fd);

struct OpenResult {
  UniqueFd fd;
  int error = 0;  // errno of the failure; 0 when `fd` is open
};

// Opens `relativePath` beneath the folder `dirFd`. Refused (ELOOP) when any component is a
// symbolic link, also with O_PATH; refused (EXDEV) for an absolute path, an empty one or any ".."
// component. `flags` get O_CLOEXEC added.
OpenResult openBeneathNoThrow(int dirFd, std::string_view relativePath, int flags, mode_t mode = 0);
UniqueFd openBeneath(int dirFd, std::string_view relativePath, int flags, mode_t mode = 0);

namespace detail {
// The per-component fallback, exposed so tests run it on kernels that have openat2.
OpenResult openBeneathByComponents(int dirFd, std::string_view relativePath, int flags, mode_t mode);
}  // namespace detail

}  // namespace nimbar::io
