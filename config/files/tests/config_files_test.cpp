// The settings layout and the link-refusing file access, on real folders in a temporary place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "config/files/config_root.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar::config {
namespace {

class TempFolder {
 public:
  TempFolder() {
    path_ = ::testing::TempDir() + "config-files-XXXXXX";
    if (::mkdtemp(path_.data()) == nullptr) throw std::runtime_error("mkdtemp");
  }
  ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(ConfigRoot, MapsPathsOfTheLayout) {
  const auto root = ConfigRoot::inHome("/home/me/");
  EXPECT_EQ(root.path(), "/home/me/.nimbar-preview");
  EXPECT_EQ(ConfigRoot("/a/b///").path(), "/a/b");
  EXPECT_EQ(ConfigRoot("/").path(), "/");
  EXPECT_THROW(ConfigRoot("relative"), std::invalid_argument);

  for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("a\0b", 3), std::string("\xFF")})
    EXPECT_EQ(root.projectFilePath(bad), std::nullopt) << bad;
  EXPECT_EQ(root.projectFilePath(".hidden p"), "/home/me/.nimbar-preview/projects/.hidden p/config.yaml");

  const std::string r = root.path();
  EXPECT_EQ(root.folders(r + "/config.yaml"), std::vector<std::string>{r});
  EXPECT_EQ(root.folders(r + "/projects/p1/config.yaml"),
            (std::vector<std::string>{r, r + "/projects", r + "/projects/p1"}));
  EXPECT_EQ(root.folders(r + "/agents/a.yaml"), (std::vector<std::string>{r, r + "/agents"}));
  for (const std::string other : {"/other.yaml", "/projects/p1/other.yaml", "/projects/config.yaml",
                                  "/projects/a/b/config.yaml", "/projects/../config.yaml", "/agents/.yaml",
                                  "/agents/x/y.yaml", "/bases/x.yml", "/bases/x.YAML"})
    EXPECT_EQ(root.folders(r + other), std::nullopt) << other;
  EXPECT_EQ(root.projectID(r + "/projects/a/config.yaml"), "a");
  EXPECT_EQ(root.deferredKind(r + "/bases/x.yaml"), ConfigKind::baseImage);
}

TEST(LocalConfigFileSystem, ReadsOnlyRegularFilesAndNeverThroughALink) {
  TempFolder temp;
  const ConfigRoot root(temp.path() + "/root");
  const LocalConfigFileSystem fs(root.path(), std::make_shared<platform::FakeNameCase>(false));
  root.ensureExists(fs);
  const std::string project = root.projectsFolderPath() + "/p";
  ASSERT_EQ(::mkdir(project.c_str(), 0700), 0);
  write(root.globalFilePath(), "schema: 1\n");
  write(temp.path() + "/outside.yaml", "secret: 1\n");

  EXPECT_EQ(fs.readFileWithoutFollowingLinks(root.globalFilePath()), ConfigFileRead::contents("schema: 1\n", 10));
  EXPECT_EQ(fs.readFileWithoutFollowingLinks(project + "/config.yaml").kind, ConfigFileRead::Kind::missing);

  // The file itself a link.
  ASSERT_EQ(::symlink((temp.path() + "/outside.yaml").c_str(), (project + "/config.yaml").c_str()), 0);
  EXPECT_EQ(fs.readFileWithoutFollowingLinks(project + "/config.yaml"), ConfigFileRead::unreadable("it is a symbolic link"));
  EXPECT_EQ(fs.readFile(project + "/config.yaml").bytes, "secret: 1\n");
  EXPECT_EQ(fs.linkKind(project + "/config.yaml"), StoreItemKind::symbolicLink);
  EXPECT_EQ(ConfigRoot::firstProblem(project + "/config.yaml", *root.folders(project + "/config.yaml"), fs),
            (ConfigRoot::PathProblem{project + "/config.yaml", StoreItemKind::symbolicLink, true}));

  // A project folder that is a link: the file below it is refused, and the problem names the folder.
  const std::string elsewhere = temp.path() + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  write(elsewhere + "/config.yaml", "x: 1\n");
  ASSERT_EQ(::symlink(elsewhere.c_str(), (root.projectsFolderPath() + "/q").c_str()), 0);
  const std::string linkedFile = root.projectsFolderPath() + "/q/config.yaml";
  EXPECT_EQ(fs.readFileWithoutFollowingLinks(linkedFile), ConfigFileRead::unreadable("it is a symbolic link"));
  EXPECT_EQ(ConfigRoot::firstProblem(linkedFile, *root.folders(linkedFile), fs),
            (ConfigRoot::PathProblem{root.projectsFolderPath() + "/q", StoreItemKind::symbolicLink, false}));

  // A folder and a FIFO in a settings file's place; the FIFO answers at once.
  const std::string r2 = project + "/../r2";
  const std::string folderFile = root.projectsFolderPath() + "/f/config.yaml";
  ASSERT_EQ(::mkdir((root.projectsFolderPath() + "/f").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(folderFile.c_str(), 0700), 0);
  EXPECT_EQ(fs.readFileWithoutFollowingLinks(folderFile), ConfigFileRead::unreadable("it is not a regular file"));
  EXPECT_EQ(fs.readFile(folderFile), ConfigFileRead::unreadable("it is a folder"));
  const std::string fifo = root.agentsFolderPath() + ".yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(fs.readFileWithoutFollowingLinks(fifo), ConfigFileRead::unreadable("it is not a regular file"));
  EXPECT_EQ(fs.readFile(fifo), ConfigFileRead::unreadable("it is not a regular file"));

  // A sparse 4 GiB file: one read of the limit plus one byte, the real size from fstat.
  const std::string huge = root.path() + "/huge.yaml";
  {
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, std::int64_t{4} << 30), 0);
    ::close(fd);
  }
  const auto big = fs.readFileWithoutFollowingLinks(huge);
  EXPECT_EQ(big.bytes.size(), ConfigFileRead::readLimit);
  EXPECT_EQ(big.sizeOnDisk, std::int64_t{4} << 30);

  // The root itself a link: nothing below it is read.
  const std::string linkedRoot = temp.path() + "/linkroot";
  ASSERT_EQ(::symlink(root.path().c_str(), linkedRoot.c_str()), 0);
  const LocalConfigFileSystem throughLink(linkedRoot);
  EXPECT_EQ(throughLink.readFileWithoutFollowingLinks(linkedRoot + "/config.yaml"),
            ConfigFileRead::unreadable("it is a symbolic link"));
  EXPECT_EQ(throughLink.linkKind(linkedRoot), StoreItemKind::symbolicLink);

  auto names = fs.directoryEntries(root.projectsFolderPath());
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"f", "p", "q"}));
  EXPECT_EQ(fs.directoryEntries(root.globalFilePath()), std::nullopt);
  EXPECT_EQ(fs.directoryEntries(root.projectsFolderPath() + "/q"), std::nullopt);
  (void)r2;
}

TEST(ConfigRoot, EnsureExistsMakesPrivateFoldersAndRefusesLinks) {
  TempFolder temp;
  for (mode_t mask : {mode_t{077}, mode_t{022}}) {
    const mode_t old = ::umask(mask);
    const ConfigRoot root(temp.path() + "/home" + std::to_string(mask) + "/.nimbar-preview");
    const LocalConfigFileSystem fs(root.path());
    root.ensureExists(fs);
    ::umask(old);
    struct stat info {};
    ASSERT_EQ(::stat(root.projectsFolderPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(root.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ::chmod(root.path().c_str(), 0755);
    root.ensureExists(fs);
    ASSERT_EQ(::stat(root.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }

  const ConfigRoot fileRoot(temp.path() + "/file");
  write(fileRoot.path(), "");
  try {
    fileRoot.ensureExists(LocalConfigFileSystem(fileRoot.path()));
    FAIL();
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.code(), NimbarError::Code::invalidState);
    EXPECT_EQ(e.message(), fileRoot.path() + " exists but is not a folder; Nimbar keeps its settings there.");
  }

  const std::string target = temp.path() + "/target";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  const ConfigRoot linkRoot(temp.path() + "/linked");
  ASSERT_EQ(::symlink(target.c_str(), linkRoot.path().c_str()), 0);
  try {
    linkRoot.ensureExists(LocalConfigFileSystem(linkRoot.path()));
    FAIL();
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.message(), linkRoot.path() + " is a symbolic link; Nimbar does not follow links in its settings folder.");
  }
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);  // nothing behind the link was touched
  EXPECT_NE(::access((target + "/projects").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace nimbar::config
