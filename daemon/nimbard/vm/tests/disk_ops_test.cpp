#include "daemon/nimbard/vm/disk_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kit/foundation/testing.h"

namespace nimbar::daemon {
namespace {

namespace fs = std::filesystem;
using nimbar::testing::errorOf;
using Code = NimbarError::Code;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class DiskOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "nimbar-diskops-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Tests leave read-only folders behind on purpose.
    for (const auto& e : fs::recursive_directory_iterator(dir_, fs::directory_options::skip_permission_denied))
      if (e.is_directory() && !e.is_symlink()) ::chmod(e.path().c_str(), 0700);
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }
  fs::path write(const fs::path& p, const std::string& bytes, mode_t mode = 0644) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    ::chmod(p.c_str(), mode);
    return p;
  }
  fs::path dir_;
};

TEST_F(DiskOpsTest, CloneOfAReadOnlyDiskIsOwnerWritableAndLeavesTheSourceAlone) {
  const auto src = write(dir_ / "image.raw", "image bytes", 0444);
  DiskOps::clone(src, dir_ / "disk.raw");
  EXPECT_EQ(readAll(dir_ / "disk.raw"), "image bytes");
  EXPECT_EQ(modeOf(dir_ / "disk.raw"), 0600u);
  EXPECT_EQ(modeOf(src), 0444u);
}

TEST_F(DiskOpsTest, CloneRefusals) {
  const auto src = write(dir_ / "image.raw", "new");
  write(dir_ / "disk.raw", "old");
  fs::create_symlink(src, dir_ / "link.raw");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "dangling.raw");
  struct Case {
    fs::path from, to;
    Code code;
    std::string message;
  };
  const Case cases[] = {
      {src, dir_ / "disk.raw", Code::conflict, "Could not clone image.raw: File exists."},
      {src, dir_ / "dangling.raw", Code::conflict, "Could not clone image.raw: File exists."},
      {dir_ / "missing.raw", dir_ / "x.raw", Code::notFound, "Could not look at missing.raw: No such file or directory."},
      {dir_ / "link.raw", dir_ / "y.raw", Code::invalidState, "link.raw is not a plain file."},
      {src, dir_ / "no-folder" / "disk.raw", Code::notFound, "Could not clone image.raw: No such file or directory."},
  };
  for (const auto& c : cases) {
    const auto e = errorOf([&] { DiskOps::clone(c.from, c.to); });
    EXPECT_EQ(e.code(), c.code) << c.message;
    EXPECT_EQ(e.message(), c.message);
  }
  EXPECT_EQ(readAll(dir_ / "disk.raw"), "old");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "x.raw")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "y.raw")));
}

TEST_F(DiskOpsTest, GrowOnlyExtendsAndKeepsHoles) {
  const auto disk = write(dir_ / "disk.raw", "12345");
  DiskOps::grow(disk, 5);
  EXPECT_EQ(fs::file_size(disk), 5u);
  DiskOps::grow(disk, std::uint64_t{1} << 30);
  EXPECT_EQ(fs::file_size(disk), std::uint64_t{1} << 30);
  struct stat st {};
  ASSERT_EQ(::stat(disk.c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);

  fs::create_symlink(disk, dir_ / "link.raw");
  fs::create_directory(dir_ / "folder");
  struct Case {
    fs::path file;
    std::uint64_t size;
    Code code;
    std::string message;
  };
  const Case cases[] = {
      {disk, 4, Code::invalidState,
       "A disk is never made smaller. disk.raw is 1073741824 bytes and the new size is 4 bytes."},
      {disk, std::uint64_t{1} << 63, Code::invalidState, "The disk size is too large."},
      {dir_ / "link.raw", std::uint64_t{1} << 31, Code::internal, "Could not open link.raw: Too many levels of symbolic links."},
      {dir_ / "missing.raw", 1, Code::notFound, "Could not open missing.raw: No such file or directory."},
      {dir_ / "folder", 1, Code::internal, "Could not open folder: Is a directory."},
  };
  for (const auto& c : cases) {
    const auto e = errorOf([&] { DiskOps::grow(c.file, c.size); });
    EXPECT_EQ(e.code(), c.code) << c.message;
    EXPECT_EQ(e.message(), c.message);
  }
  EXPECT_EQ(fs::file_size(disk), std::uint64_t{1} << 30);
}

TEST_F(DiskOpsTest, DigestsAreKnownSHA256Values) {
  EXPECT_EQ(DiskOps::sha256Hex(write(dir_ / "empty", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(DiskOps::sha256Hex(write(dir_ / "abc", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Exactly one chunk, then an end-of-file read.
  const auto chunk = write(dir_ / "chunk", std::string(DiskOps::hashChunkBytes, 'a'));
  EXPECT_EQ(DiskOps::sha256Hex(chunk), "299285fc41a44cdb038b9fdaf494c76ca9d0c866672b2b266c1a0c17dda60a05");
  fs::create_symlink(chunk, dir_ / "link");
  EXPECT_EQ(errorOf([&] { DiskOps::sha256Hex(dir_ / "link"); }).message(),
            "Could not open link: Too many levels of symbolic links.");
}

TEST_F(DiskOpsTest, SealMakesFolderAndFilesReadOnlyAndMayBeRepeated) {
  const auto folder = dir_ / "image";
  write(folder / "disk.raw", "d");
  write(folder / ".hidden", "h", 0600);
  DiskOps::seal(folder);
  DiskOps::seal(folder);
  EXPECT_EQ(modeOf(folder), 0555u);
  EXPECT_EQ(modeOf(folder / "disk.raw"), 0444u);
  EXPECT_EQ(modeOf(folder / ".hidden"), 0444u);
  DiskOps::unseal(folder);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / "disk.raw"), 0600u);
}

TEST_F(DiskOpsTest, SealRefusesAnythingButPlainFilesBeforeChangingAnything) {
  for (const char* kind : {"folder", "link", "fifo"}) {
    const auto folder = dir_ / kind;
    write(folder / "a.raw", "a");
    const auto odd = folder / "odd";
    if (std::string(kind) == "folder") fs::create_directory(odd);
    if (std::string(kind) == "link") fs::create_symlink(folder / "a.raw", odd);
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(::mkfifo(odd.c_str(), 0600), 0);
    }
    const auto e = errorOf([&] { DiskOps::seal(folder); });
    EXPECT_EQ(e.code(), Code::invalidState);
    EXPECT_EQ(e.message(), "odd is not a plain file, so the folder cannot be sealed.");
    EXPECT_EQ(modeOf(folder / "a.raw"), 0644u);
    EXPECT_NE(modeOf(folder), 0555u);
  }
}

// A share the guest wrote: links to the user's files, read-only folders, files of mode 0.
TEST_F(DiskOpsTest, DeletingAHostileFolderLeavesEveryOutsideFileAsItWas) {
  const auto outside = dir_ / "home";
  const auto secret = write(outside / ".ssh" / "id_ed25519", "key", 0600);
  const auto outsideFile = write(outside / "notes.txt", "notes", 0640);
  const auto vm = dir_ / "vm-1";
  write(vm / "disk.raw", "disk", 0444);
  write(vm / "share" / "plain", "p", 0);
  fs::create_directory_symlink(outside / ".ssh", vm / "share" / "x");
  fs::create_symlink(outsideFile, vm / "share" / "notes");
  fs::create_symlink(outsideFile, vm / "top-link");
  write(vm / "share" / "deep" / "er" / "file", "f", 0444);
  ::chmod((vm / "share" / "deep" / "er").c_str(), 0555);
  ::chmod((vm / "share" / "deep").c_str(), 0);
  ::chmod((vm / "share").c_str(), 0555);

  DiskOps::deleteFolder(vm);

  EXPECT_FALSE(fs::exists(fs::symlink_status(vm)));
  EXPECT_EQ(readAll(secret), "key");
  EXPECT_EQ(modeOf(secret), 0600u);
  EXPECT_EQ(modeOf(outside / ".ssh"), modeOf(outside));
  EXPECT_EQ(readAll(outsideFile), "notes");
  EXPECT_EQ(modeOf(outsideFile), 0640u);
}

TEST_F(DiskOpsTest, DeleteFolderCases) {
  EXPECT_NO_THROW(DiskOps::deleteFolder(dir_ / "missing"));
  const auto file = write(dir_ / "file", "f");
  const auto target = dir_ / "target";
  write(target / "keep", "k", 0444);
  fs::create_directory_symlink(target, dir_ / "link");
  EXPECT_EQ(errorOf([&] { DiskOps::deleteFolder(file); }).message(), "file is not a folder.");
  const auto e = errorOf([&] { DiskOps::deleteFolder(dir_ / "link"); });
  EXPECT_EQ(e.code(), Code::invalidState);
  EXPECT_EQ(e.message(), "link is not a folder.");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(modeOf(target / "keep"), 0444u);
  // A sealed folder is unsealed, then removed.
  const auto sealed = dir_ / "sealed";
  write(sealed / "disk.raw", "d");
  DiskOps::seal(sealed);
  DiskOps::deleteFolder(sealed / "");
  EXPECT_FALSE(fs::exists(sealed));
}

TEST_F(DiskOpsTest, UnsealLeavesLinksAndSubfoldersAlone) {
  const auto folder = dir_ / "folder";
  const auto outside = write(dir_ / "outside", "o", 0444);
  write(folder / "sub" / "inner", "i", 0444);
  fs::create_symlink(outside, folder / "link");
  ::chmod((folder / "sub").c_str(), 0555);
  ::chmod(folder.c_str(), 0555);
  DiskOps::unseal(folder);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(outside), 0444u);
  EXPECT_EQ(modeOf(folder / "sub"), 0555u);
  EXPECT_EQ(modeOf(folder / "sub" / "inner"), 0444u);
}

}  // namespace
}  // namespace nimbar::daemon
