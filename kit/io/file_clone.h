// The one way files are copied: a reflink (FICLONE) where the file system shares blocks, else a
// sparse copy whose cost follows the data, not the size.
//
// The copy is always a new file: it is created with O_EXCL|O_NOFOLLOW and mode 0600, so an
// existing file or a link at the destination is never written through, and a read-only source
// still gives a clone its owner can write. The sparse copy walks the source's data with
// SEEK_DATA/SEEK_HOLE, moves each run with copy_file_range (read/write where the kernel or the
// file system refuses it) and ends with ftruncate to the source's size, so holes stay holes.
//
// The system calls go through FileCloneOps so tests can make any of them fail.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "kit/io/unique_fd.h"

namespace nimbar::io {

// Each call returns what the system call returns and leaves errno set on failure.
class FileCloneOps {
 public:
  virtual ~FileCloneOps() = default;
  virtual int openat(int dirFd, const char* path, int flags, mode_t mode);
  virtual int unlinkat(int dirFd, const char* path, int flags);
  virtual int fstat(int fd, struct stat* st);
  virtual int ficlone(int destFd, int srcFd);
  virtual off_t lseek(int fd, off_t offset, int whence);
  virtual ssize_t copyFileRange(int inFd, off_t* inOffset, int outFd, off_t* outOffset, std::size_t length);
  virtual ssize_t pread(int fd, void* buffer, std::size_t length, off_t offset);
  virtual ssize_t pwrite(int fd, const void* buffer, std::size_t length, off_t offset);
  virtual int ftruncate(int fd, off_t length);
};

// The real system calls.
FileCloneOps& systemFileCloneOps();

enum class CloneMethod { reflink, sparseCopy };

struct CloneResult {
  UniqueFd file;  // the new file, open for writing; invalid on failure
  int error = 0;  // errno of the failure; 0 on success
  CloneMethod method = CloneMethod::reflink;
};

// Makes `destPath` (relative to `destDirFd`, or absolute) a new copy of the open regular file
// `srcFd`. On failure nothing is left at `destPath` that this call made; a file that was there
// before is never touched (EEXIST).
CloneResult cloneFileNoThrow(int srcFd, int destDirFd, const char* destPath,
                             FileCloneOps& ops = systemFileCloneOps());

// The sparse copy alone, from `srcFd` into the empty file `destFd`, both of `size` bytes in the
// end; 0 or the errno. Exposed so tests run it where FICLONE would succeed.
int sparseCopyNoThrow(int srcFd, int destFd, off_t size, FileCloneOps& ops = systemFileCloneOps());

// Whether an errno of FICLONE says "this file system (or this pair of folders) cannot clone",
// as opposed to a failure of the clone itself.
bool cannotReflink(int error) noexcept;

// Copies the `user.*` extended attributes of `srcFd` to `destFd`; 0 or the errno. Attributes the
// destination refuses for lack of support or permission (ENOTSUP, EPERM) are left out, and one
// that vanished meanwhile is no failure; other namespaces (security, trusted, system) are never
// copied.
int copyUserAttributesNoThrow(int srcFd, int destFd);

}  // namespace nimbar::io
