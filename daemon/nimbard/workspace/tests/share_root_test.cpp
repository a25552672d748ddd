#include "daemon/nimbard/workspace/share_root.h"

#include <fcntl.h>

#include "daemon/nimbard/workspace/folder_access.h"
#include "daemon/nimbard/workspace/forbidden_folders.h"
#include "daemon/nimbard/workspace/tests/workspace_fixture.h"
#include "kit/foundation/testing.h"

namespace nimbar::daemon {
namespace {

namespace fs = std::filesystem;
using nimbar::testing::errorOf;
using Code = NimbarError::Code;

const std::string kTail = ", which a VM can't share. Use the project's own folder, such as ~/Projects/web-app.";

// A fake home, configuration root and data folder in a temporary base.
class ShareRootTest : public testing::TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    mkdir("home/Projects/web-app/src");
    mkdir("cfgparent/.nimbar-preview/projects");
    mkdir("data/vms/vm-1/share");
    forbidden_ = ForbiddenFolders{path("home").string(), path("cfgparent/.nimbar-preview").string(),
                                  path("data").string()};
  }
  std::string refusal(const std::string& at, ShareRoot::Kind kind = ShareRoot::Kind::project,
                      std::int64_t limit = ShareRoot::defaultScanLimit, std::int64_t depth = ShareRoot::maxScanDepth) {
    const NimbarError e = errorOf([&] { ShareRoot::open(at, forbidden_, kind, limit, depth); });
    EXPECT_EQ(e.code(), Code::shareRefused) << e.message();
    const std::string prefix = at + " ";
    if (e.message().rfind(prefix, 0) != 0 || e.message().size() < prefix.size() + kTail.size()) return e.message();
    return e.message().substr(prefix.size(), e.message().size() - prefix.size() - kTail.size());
  }
  std::string p(const std::string& rel) const { return path(rel).string(); }
  ForbiddenFolders forbidden_;
};

TEST_F(ShareRootTest, RefusesTheForbiddenFoldersAndTheirRelatives) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {p("home"), "is the home folder"},
      {p(""), "contains the home folder"},
      {p("cfgparent/.nimbar-preview"), "is the configuration folder (~/.nimbar-preview)"},
      {p("cfgparent"), "contains the configuration folder (~/.nimbar-preview)"},
      {p("cfgparent/.nimbar-preview/projects"), "is inside the configuration folder (~/.nimbar-preview)"},
      {p("cfgparent/.nimbar-preview/projects/../projects"), "is inside the configuration folder (~/.nimbar-preview)"},
      {p("data"), "is the data folder (storage.root)"},
      {p("data/vms/vm-1/share"), "is inside the data folder (storage.root) and is not a workspace"},
      {"/", "is the root folder"},
      {"///", "is the root folder"},
      {"relative/path", "is not an absolute path"},
      {p("home/.."), "does not name a folder"},
      {p("missing/x"), "does not exist"},
      {p("home/missing"), "does not exist"},
      {"/usr/share", "is in the system folder /usr"},
      {"/etc", "is the system folder /etc"},
  };
  for (const auto& [at, problem] : cases) EXPECT_EQ(refusal(at), problem) << at;

  // A workspace may lie inside the data folder, but may not be it.
  EXPECT_NO_THROW(ShareRoot::open(p("data/vms/vm-1/share"), forbidden_, ShareRoot::Kind::workspace));
  EXPECT_EQ(refusal(p("data"), ShareRoot::Kind::workspace), "is the data folder (storage.root)");

  // /lib is a link to /usr/lib on merged-/usr systems.
  if (fs::is_symlink("/lib")) {
    EXPECT_EQ(refusal("/lib"), "is a symbolic link to " + *ShareRoot::realPath("/lib"));
    const std::string below = "/lib/" + fs::directory_iterator("/usr/lib")->path().filename().string();
    if (fs::is_directory(below) && !fs::is_symlink(below)) {
      EXPECT_EQ(refusal(below), "is in the system folder /usr");
    }
  } else if (fs::is_directory("/lib")) {
    EXPECT_EQ(refusal("/lib"), "is the system folder /lib");
  }
  for (const char* volumes : {"/mnt", "/media"}) {
    if (fs::is_directory(volumes) && !fs::is_symlink(volumes)) {
      EXPECT_EQ(refusal(volumes), std::string("is the folder of mounted volumes (") + volumes + ")");
    }
  }
  struct stat tmp {}, root {};
  if (::stat("/tmp", &tmp) == 0 && ::stat("/", &root) == 0 && tmp.st_dev != root.st_dev) {
    EXPECT_EQ(refusal("/tmp"), "is the root of a volume");
  }
}

TEST_F(ShareRootTest, ANewUsersProjectIsSharedWithItsRealPath) {
  link(p("home/Projects"), "projects-link");
  const auto root = ShareRoot::open(p("projects-link/web-app/"), forbidden_);
  EXPECT_EQ(root->path(), fs::canonical(path("home/Projects/web-app")).string());
  EXPECT_EQ(root->kind(), ShareRoot::Kind::project);
  const struct stat st = lstatOf(path("home/Projects/web-app"));
  EXPECT_EQ(root->device(), st.st_dev);
  EXPECT_EQ(root->inode(), st.st_ino);
  EXPECT_NE(root->verify(), nullptr);

  link(p("home/Projects/web-app"), "home/last-link");
  EXPECT_EQ(refusal(p("home/last-link")), "is a symbolic link to " + fs::canonical(path("home/Projects/web-app")).string());
  link(p("nowhere"), "home/dangling");
  EXPECT_EQ(refusal(p("home/dangling")), "is a symbolic link");
  write("home/file", "x");
  EXPECT_EQ(refusal(p("home/file")), "is not a folder");
}

TEST_F(ShareRootTest, TheScanRefusesWhatLiesInsideWithinItsLimits) {
  write("home/Projects/web-app/a", "");
  write("home/Projects/web-app/src/b", "");
  link(p("home"), "home/Projects/web-app/to-home");  // never followed
  // 4 entries: a, src, src/b, to-home.
  EXPECT_NO_THROW(ShareRoot::open(p("home/Projects/web-app"), forbidden_, ShareRoot::Kind::project, 4));
  EXPECT_EQ(refusal(p("home/Projects/web-app"), ShareRoot::Kind::project, 3),
            "has more than 3 entries; the check stopped before it finished");

  mkdir("home/Projects/deep/1/2/3");
  EXPECT_NO_THROW(ShareRoot::open(p("home/Projects/deep"), forbidden_, ShareRoot::Kind::project, 100, 3));
  EXPECT_EQ(refusal(p("home/Projects/deep"), ShareRoot::Kind::project, 100, 2),
            "is nested deeper than 2 folders; the check stopped");

  // A project holding the data folder or the configuration root below it.
  forbidden_.dataFolder = p("home/Projects/web-app/src");
  EXPECT_EQ(refusal(p("home/Projects/web-app")), "contains the data folder (storage.root)");
  forbidden_.dataFolder = p("data");
  EXPECT_NO_THROW(ShareRoot::open(p("data/vms/vm-1/share"), forbidden_, ShareRoot::Kind::workspace, 1, 1, false));
}

TEST_F(ShareRootTest, VerifyNoticesMovesDeletionsReplacementsAndClosing) {
  mkdir("home/Projects/a");
  auto root = ShareRoot::open(p("home/Projects/a"), forbidden_);
  fs::rename(path("home/Projects/a"), path("home/Projects/b"));
  const std::string at = fs::canonical(path("home/Projects")).string() + "/a";
  EXPECT_EQ(errorOf([&] { root->verify(); }).message(),
            at + " no longer leads to the folder that was checked: does not exist" + kTail);
  mkdir("home/Projects/a");
  EXPECT_EQ(errorOf([&] { root->verify(); }).message(),
            at + " no longer leads to the folder that was checked (device or inode changed)" + kTail);
  fs::remove(path("home/Projects/b"));
  EXPECT_EQ(errorOf([&] { root->verify(); }).message(), at + " was removed" + kTail);

  auto fresh = ShareRoot::open(p("home/Projects/a"), forbidden_);
  fresh->close();
  fresh->close();
  EXPECT_EQ(fresh->descriptor(), nullptr);
  EXPECT_EQ(errorOf([&] { fresh->verify(); }).message(), at + " was closed before it was verified" + kTail);
}

TEST_F(ShareRootTest, ADescriptorClosesOnlyAfterItsLastBorrowerLetsGo) {
  const int before = testing::openFdCount();
  auto root = ShareRoot::open(p("home/Projects/web-app"), forbidden_);
  std::shared_ptr<const UniqueFd> borrowed = root->verify();
  root->close();
  ASSERT_TRUE(borrowed->valid());
  EXPECT_EQ(::fcntl(borrowed->get(), F_GETFD), FD_CLOEXEC);  // still open for the borrower
  borrowed.reset();
  root.reset();
  EXPECT_EQ(testing::openFdCount(), before);
  (void)errorOf([&] { ShareRoot::open(p("home"), forbidden_); });
  EXPECT_EQ(testing::openFdCount(), before);
}

TEST_F(ShareRootTest, IdentityChainsAndLabels) {
  const UniqueFd top = open("");
  const auto chain = FileIdentity::chain(::fcntl(top.get(), F_DUPFD_CLOEXEC, 0));
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain.back(), FileIdentity(lstatOf("/")));
  EXPECT_EQ(FileIdentity::chain(-1), std::vector<FileIdentity>{});
  EXPECT_EQ(FileIdentity::chain(p("missing")), std::nullopt);

  forbidden_.systemFolders.push_back(p("home"));
  const ResolvedFolders known(forbidden_);
  EXPECT_EQ(known.label(FileIdentity(lstatOf(path("home")))), "the home folder");
  EXPECT_EQ(known.label(FileIdentity(lstatOf("/etc"))), "the system folder /etc");
  EXPECT_EQ(known.label(FileIdentity(lstatOf(path("home/Projects")))), std::nullopt);
}

class FakeFolders final : public FolderSystem {
 public:
  int openError = 0;
  int readError = 0;
  int closes = 0;
  int open(const std::string&) override {
    if (openError != 0) {
      errno = openError;
      return -1;
    }
    return 42;
  }
  int readEntries(int, std::int64_t limit) override {
    EXPECT_EQ(limit, FolderAccess::entryLimit);
    return readError;
  }
  void close(int) override { ++closes; }
};

TEST(FolderAccessProbe, MessagesForEachFailure) {
  struct Case {
    std::string path;
    int open, read;
    Code code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/home/me/p", EACCES, 0, Code::shareRefused, "Nimbar can't read /home/me/p. Check the folder's permissions."},
      {"/media/me/usb/p", 0, EPERM, Code::shareRefused,
       "Nimbar can't read /media/me/usb/p. Check how it is mounted and the folder's permissions."},
      {"/mnt", EACCES, 0, Code::shareRefused, "Nimbar can't read /mnt. Check how it is mounted and the folder's permissions."},
      {"/mnt2/x", EACCES, 0, Code::shareRefused, "Nimbar can't read /mnt2/x. Check the folder's permissions."},
      {"/x", ENOENT, 0, Code::shareRefused, "/x does not exist, which a VM can't share."},
      {"/x", ENOTDIR, 0, Code::internal, "Can't read /x: Not a directory."},
      {"/x", 0, EIO, Code::internal, "Can't read /x: Input/output error."},
  };
  for (const Case& c : cases) {
    FakeFolders fake;
    fake.openError = c.open;
    fake.readError = c.read;
    const NimbarError e = errorOf([&] { FolderAccess::probe(c.path, fake); });
    EXPECT_EQ(e.code(), c.code) << c.message;
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(fake.closes, c.open == 0 ? 1 : 0);
  }
  EXPECT_EQ(FolderAccess::protectedKind("/run/media/me/disk"), "removable and network volumes");
}

class FolderAccessReal : public testing::TempTree {};

TEST_F(FolderAccessReal, ProbesRealFolders) {
  for (int i = 0; i < 40; ++i) write("many/" + std::to_string(i), "");
  EXPECT_NO_THROW(FolderAccess::probe(path("many").string()));
  link(path("many").string(), "link");
  EXPECT_NO_THROW(FolderAccess::probe(path("link").string()));
  write("file", "");
  EXPECT_EQ(errorOf([&] { FolderAccess::probe(path("file").string()); }).code(), Code::internal);
  EXPECT_EQ(errorOf([&] { FolderAccess::probe(path("gone").string()); }).code(), Code::shareRefused);
}

}  // namespace
}  // namespace nimbar::daemon
