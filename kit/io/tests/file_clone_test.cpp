#include "kit/io/file_clone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace nimbar::io {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FileClone : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "nimbar-clone-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  UniqueFd openSource(const std::string& bytes, mode_t mode = 0644) {
    const auto p = dir_ / "source";
    std::ofstream(p, std::ios::binary) << bytes;
    ::chmod(p.c_str(), mode);
    return UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  }

  // A 16 MiB file with 4 KiB of data at its start and at 8 MiB: the rest is holes.
  UniqueFd sparseSource() {
    const auto p = dir_ / "sparse";
    UniqueFd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    const std::string block(4096, 'x');
    EXPECT_EQ(::pwrite(fd.get(), block.data(), block.size(), 0), 4096);
    EXPECT_EQ(::pwrite(fd.get(), block.data(), block.size(), 8 << 20), 4096);
    EXPECT_EQ(::ftruncate(fd.get(), 16 << 20), 0);
    return fd;
  }

  fs::path dir_;
};

TEST_F(FileClone, NewFileHoldsTheSourceBytesAndIsOwnerWritableEvenFromAReadOnlySource) {
  auto src = openSource("disk bytes", 0444);
  auto result = cloneFileNoThrow(src.get(), AT_FDCWD, (dir_ / "copy").c_str());
  ASSERT_EQ(result.error, 0);
  EXPECT_TRUE(result.file.valid());
  EXPECT_EQ(readAll(dir_ / "copy"), "disk bytes");
  EXPECT_EQ(fs::status(dir_ / "copy").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FileClone, NeverWritesThroughAnExistingFileOrALink) {
  auto src = openSource("new");
  std::ofstream(dir_ / "existing") << "old";
  fs::create_symlink(dir_ / "outside", dir_ / "link");
  for (const char* name : {"existing", "link"}) {
    const auto result = cloneFileNoThrow(src.get(), AT_FDCWD, (dir_ / name).c_str());
    EXPECT_EQ(result.error, EEXIST) << name;
    EXPECT_FALSE(result.file.valid());
  }
  EXPECT_EQ(readAll(dir_ / "existing"), "old");
  EXPECT_FALSE(fs::exists(dir_ / "outside"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
}

TEST_F(FileClone, SparseCopyKeepsHolesAndData) {
  auto src = sparseSource();
  UniqueFd dest(::open((dir_ / "copy").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_EQ(sparseCopyNoThrow(src.get(), dest.get(), 16 << 20), 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 16 << 20);
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the holes were written out";
  EXPECT_EQ(readAll(dir_ / "copy"), readAll(dir_ / "sparse"));
}

TEST_F(FileClone, UsesAReflinkWhereTheFileSystemSharesBlocks) {
  auto src = openSource(std::string(8192, 'r'));
  const auto result = cloneFileNoThrow(src.get(), AT_FDCWD, (dir_ / "copy").c_str());
  ASSERT_EQ(result.error, 0);
  if (result.method != CloneMethod::reflink) GTEST_SKIP() << "this file system has no FICLONE";
  EXPECT_EQ(readAll(dir_ / "copy"), std::string(8192, 'r'));
}

// Fails chosen calls with chosen errors.
class FailingOps : public FileCloneOps {
 public:
  int ficloneError = EOPNOTSUPP;
  int copyRangeError = 0;
  int pwriteError = 0;
  int reads = 0;

  int ficlone(int, int) override {
    errno = ficloneError;
    return -1;
  }
  ssize_t copyFileRange(int in, off_t* inOff, int out, off_t* outOff, std::size_t n) override {
    if (copyRangeError != 0) {
      errno = copyRangeError;
      return -1;
    }
    return FileCloneOps::copyFileRange(in, inOff, out, outOff, n);
  }
  ssize_t pread(int fd, void* b, std::size_t n, off_t o) override {
    ++reads;
    return FileCloneOps::pread(fd, b, n, o);
  }
  ssize_t pwrite(int fd, const void* b, std::size_t n, off_t o) override {
    if (pwriteError != 0) {
      errno = pwriteError;
      return -1;
    }
    return FileCloneOps::pwrite(fd, b, n, o);
  }
};

TEST_F(FileClone, FallsBackToReadAndWriteWhereCopyFileRangeIsRefused) {
  for (const int refusal : {EXDEV, ENOSYS, EOPNOTSUPP, EINVAL}) {
    auto src = sparseSource();
    FailingOps ops;
    ops.copyRangeError = refusal;
    const auto copy = dir_ / ("copy" + std::to_string(refusal));
    const auto result = cloneFileNoThrow(src.get(), AT_FDCWD, copy.c_str(), ops);
    ASSERT_EQ(result.error, 0) << refusal;
    EXPECT_EQ(result.method, CloneMethod::sparseCopy);
    EXPECT_GT(ops.reads, 0);
    EXPECT_EQ(readAll(copy), readAll(dir_ / "sparse"));
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
    fs::remove(dir_ / "sparse");
  }
}

TEST_F(FileClone, AFailedCopyLeavesNoFileBehind) {
  struct Case {
    int ficlone, copyRange, pwrite, expected;
  };
  for (const auto c : {Case{EIO, 0, 0, EIO}, Case{EOPNOTSUPP, ENOSPC, 0, ENOSPC}, Case{EOPNOTSUPP, EXDEV, EDQUOT, EDQUOT}}) {
    auto src = openSource("some data");
    FailingOps ops;
    ops.ficloneError = c.ficlone;
    ops.copyRangeError = c.copyRange;
    ops.pwriteError = c.pwrite;
    const auto result = cloneFileNoThrow(src.get(), AT_FDCWD, (dir_ / "copy").c_str(), ops);
    EXPECT_EQ(result.error, c.expected);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "copy")));
  }
}

TEST_F(FileClone, RefusesASourceThatIsNotAPlainFile) {
  UniqueFd folder(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(cloneFileNoThrow(folder.get(), AT_FDCWD, (dir_ / "copy").c_str()).error, EINVAL);
  EXPECT_FALSE(fs::exists(dir_ / "copy"));
}

}  // namespace
}  // namespace nimbar::io
