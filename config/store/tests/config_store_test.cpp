// The configuration store and its file access on real settings folders in a temporary place, with
// a file system wrapper that fails a chosen save step or swaps items between two steps.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "config/store/config_store.h"
#include "kit/foundation/content_hash.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/foundation/testing.h"
#include "kit/log/capturing_sink.h"

namespace nimbar::config {
namespace {

namespace fs = std::filesystem;

// Forwards to the real file system; `before` sees each operation first and `failAt` fails one
// save step before it touches anything.
class HookedFileSystem final : public ConfigStoreFileSystem {
 public:
  explicit HookedFileSystem(std::string root) : real_(std::move(root), std::make_shared<platform::FakeNameCase>(false)) {}

  std::function<void(std::string_view operation, const std::string& path)> before;
  std::optional<AtomicSaveStep> failAt;

  FileItemKind itemKind(std::string_view path) const override { return real_.itemKind(path); }
  ConfigFileRead readFile(const std::string& path) const override { return real_.readFile(path); }
  std::optional<std::vector<std::string>> directoryEntries(const std::string& path) const override {
    return real_.directoryEntries(path);
  }
  StoreItemKind linkKind(const std::string& path) const override { return real_.linkKind(path); }
  ConfigFileRead readFileWithoutFollowingLinks(const std::string& path) const override {
    hook("read", path);
    return real_.readFileWithoutFollowingLinks(path);
  }
  bool namesIgnoreCase(const std::string& path) const override { return real_.namesIgnoreCase(path); }
  void createDirectory(const std::string& path, mode_t bits) const override { real_.createDirectory(path, bits); }
  std::optional<mode_t> permissions(const std::string& path) const override { return real_.permissions(path); }
  void setPermissions(mode_t bits, const std::string& path) const override { real_.setPermissions(bits, path); }
  void makeDirectory(const std::string& path, mode_t bits) const override { real_.makeDirectory(path, bits); }
  void setPermissionsWithoutFollowingLinks(mode_t bits, const std::string& path) const override {
    real_.setPermissionsWithoutFollowingLinks(bits, path);
  }
  void createExclusiveFile(const std::string& path, mode_t bits) const override {
    step(AtomicSaveStep::createTemporary, path);
    real_.createExclusiveFile(path, bits);
  }
  void write(std::string_view bytes, const std::string& path) const override {
    step(AtomicSaveStep::write, path);
    real_.write(bytes, path);
  }
  void synchronizeFile(const std::string& path) const override {
    step(AtomicSaveStep::synchronizeFile, path);
    real_.synchronizeFile(path);
  }
  void rename(const std::string& from, const std::string& to) const override {
    step(AtomicSaveStep::rename, from);
    real_.rename(from, to);
  }
  void synchronizeDirectory(const std::string& path) const override {
    step(AtomicSaveStep::synchronizeFolder, path);
    real_.synchronizeDirectory(path);
  }
  void removeFile(const std::string& path) const override {
    hook("remove", path);
    real_.removeFile(path);
  }
  ConfigFileRead readStoredFile(const std::string& path, std::size_t limit) const override {
    hook("read", path);
    return real_.readStoredFile(path, limit);
  }

 private:
  void hook(std::string_view operation, const std::string& path) const {
    if (before) before(operation, path);
  }
  void step(AtomicSaveStep s, const std::string& path) const {
    hook(rawText(s), path);
    if (failAt == s) throw NimbarError(NimbarError::Code::internal, "Could not " + std::string(rawText(s)) + " " + path + ": injected.");
  }

  LocalConfigStoreFileSystem real_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t bitsOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0xFFFF;
  return info.st_mode & 07777;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    base_ = ::testing::TempDir() + "config-store-XXXXXX";
    if (::mkdtemp(base_.data()) == nullptr) throw std::runtime_error("mkdtemp");
    home_ = base_ + "/home";
    fs::create_directories(home_);
    files_ = std::make_shared<HookedFileSystem>(root());
    store_ = std::make_unique<ConfigStore>(home_, std::nullopt, files_, 8ULL << 30,
                                           [] { return ConfigSnapshot::Clock::time_point(); });
  }
  ~StoreTest() override {
    store_.reset();
    std::system(("rm -rf '" + base_ + "'").c_str());
  }

  std::string root() const { return home_ + "/.nimbar-preview"; }
  std::string globalPath() const { return root() + "/config.yaml"; }
  std::string projectPath(const std::string& id) const { return root() + "/projects/" + id + "/config.yaml"; }
  void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  std::string projectText(const std::string& id) {
    fs::create_directories(home_ + "/code/" + id);
    return "schema: 1\nkind: Project\nproject:\n  id: " + id + "\n  name: " + id + "\n  path: " + home_ + "/code/" + id + "\n";
  }
  static std::string globalText(const std::string& more = "") { return "schema: 1\nkind: Global\n" + more; }
  std::vector<std::string> leftovers(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().starts_with(".config.yaml.saving-")) out.push_back(e.path().filename());
    return out;
  }
  std::string base_;
  std::string home_;
  std::shared_ptr<HookedFileSystem> files_;
  std::unique_ptr<ConfigStore> store_;
};

TEST(ConfigStoreValues, ConstantsAndSaveSteps) {
  EXPECT_EQ(ConfigStore::temporaryFilePrefix, ".config.yaml.saving-");
  EXPECT_EQ(ConfigStore::missingFileHash, "");
  EXPECT_EQ(ConfigStore::filePermissions, 0600u);
  EXPECT_EQ(ConfigStore::folderPermissions, 0700u);
  EXPECT_EQ(ConfigStore::count({}), "0 problems");
  EXPECT_EQ(ConfigStore::count({Diagnostic()}), "1 problem");
  EXPECT_EQ(ConfigStore::count({Diagnostic(), Diagnostic()}), "2 problems");
  EXPECT_EQ(allAtomicSaveSteps.front(), AtomicSaveStep::createTemporary);
  EXPECT_EQ(allAtomicSaveSteps.back(), AtomicSaveStep::synchronizeFolder);
  for (const auto s : allAtomicSaveSteps) EXPECT_EQ(atomicSaveStep(rawText(s)), s);
  for (const auto* bad : {"Write", "synchronizefile", "synchronizeDirectory", "rename "})
    EXPECT_EQ(atomicSaveStep(bad), std::nullopt) << bad;
}

TEST_F(StoreTest, FileOperationsNeverFollowALinkAndNameTheirAction) {
  const LocalConfigStoreFileSystem files(root(), std::make_shared<platform::FakeNameCase>(false));
  const std::string r = root();
  fs::create_directories(r);
  put(base_ + "/target", "target");
  put(r + "/file", "x");
  fs::create_directories(r + "/folder");
  ASSERT_EQ(::symlink((base_ + "/target").c_str(), (r + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((base_ + "/none").c_str(), (r + "/dangling").c_str()), 0);
  // The message up to the path.
  const auto action = [&](auto&& f) {
    const auto m = nimbar::testing::errorOf(f).message();
    const auto at = m.find(" /");
    return at == std::string::npos ? m : m.substr(0, at);
  };
  for (const auto* name : {"/file", "/folder", "/dangling", "/link"})
    EXPECT_EQ(action([&] { files.createExclusiveFile(r + name, 0600); }), "Could not create") << name;
  EXPECT_FALSE(fs::exists(base_ + "/none"));
  EXPECT_EQ(nimbar::testing::errorOf([&] { files.makeDirectory(r + "/missing/child", 0700); }).message().find("Could not create the folder "), 0u);
  EXPECT_EQ(nimbar::testing::errorOf([&] { files.makeDirectory(r + "/folder", 0700); }).message().find("Could not create the folder "), 0u);
  EXPECT_EQ(action([&] { files.write("new", r + "/nothing"); }), "Could not open");
  EXPECT_EQ(action([&] { files.write("new", r + "/link"); }), "Could not open");
  EXPECT_EQ(slurp(base_ + "/target"), "target");
  files.write("", r + "/file");
  EXPECT_EQ(slurp(r + "/file"), "");
  EXPECT_EQ(action([&] { files.synchronizeDirectory(r + "/file"); }), "Could not open");
  files.synchronizeDirectory(r + "/folder");
  files.synchronizeFile(r + "/file");
  EXPECT_NE(nimbar::testing::errorOf([&] { files.setPermissionsWithoutFollowingLinks(0600, r + "/link"); }).message().find("Could not set the permissions of "),
            std::string::npos);
  files.removeFile(r + "/nothing");
  files.removeFile(r + "/link");
  EXPECT_FALSE(fs::is_symlink(r + "/link"));
  EXPECT_EQ(slurp(base_ + "/target"), "target");
  put(r + "/a", "new");
  files.rename(r + "/a", r + "/file");
  EXPECT_EQ(slurp(r + "/file"), "new");
  // A failed rename names its source, ends with a full stop, and shows the system's reason.
  const auto m = nimbar::testing::errorOf([&] { files.rename(r + "/gone", r + "/file"); }).message();
  EXPECT_TRUE(m.starts_with("Could not rename ") && m.ends_with(": No such file or directory.")) << m;
  const mode_t previous = ::umask(077);
  files.makeDirectory(r + "/made", 0700);
  files.createExclusiveFile(r + "/made/f", 0600);
  ::umask(022);
  files.makeDirectory(r + "/made2", 0700);
  ::umask(previous);
  EXPECT_EQ(bitsOf(r + "/made"), 0700u);
  EXPECT_EQ(bitsOf(r + "/made2"), 0700u);
  EXPECT_EQ(bitsOf(r + "/made/f"), 0600u);
}

TEST_F(StoreTest, LocatesOnlyTheExactLayoutPaths) {
  EXPECT_EQ(store_->loader().root().path(), root());
  EXPECT_EQ(store_->loader().homeDirectory(), home_);
  EXPECT_EQ(store_->locate(globalPath()), (ConfigStore::Location{globalPath(), ConfigKind::global, std::nullopt, root(), {root()}}));
  EXPECT_EQ(store_->locate(projectPath("p")),
            (ConfigStore::Location{projectPath("p"), ConfigKind::project, "p", root() + "/projects/p",
                                   {root(), root() + "/projects", root() + "/projects/p"}}));
  for (const std::string& bad : {globalPath() + "/", root() + "//config.yaml", root() + "/./config.yaml",
                                std::string("~/.nimbar-preview/config.yaml"), root() + "/projects//config.yaml",
                                root() + "/projects/a/b/config.yaml", root() + "/projects/../config.yaml"}) {
    EXPECT_EQ(nimbar::testing::errorOf([&] { store_->locate(bad); }).code(), NimbarError::Code::notFound) << bad;
  }
  EXPECT_EQ(nimbar::testing::errorOf([&] { store_->read("/tmp/config.yaml"); }).message(),
            "/tmp/config.yaml is not an Nimbar configuration file. Nimbar saves ~/.nimbar-preview/config.yaml and "
            "~/.nimbar-preview/projects/<project>/config.yaml only.");
  EXPECT_EQ(store_->shown(home_), "~");
  EXPECT_EQ(store_->shown(home_ + "/x"), "~/x");
  EXPECT_EQ(store_->shown(home_ + "x/y"), home_ + "x/y");
}

TEST_F(StoreTest, ReadsFilesWithTheirHashAndFindings) {
  put(projectPath("bad"), "kind: [");
  auto text = store_->read(globalPath());
  EXPECT_EQ(text, (ConfigFileText{globalPath(), ConfigKind::global, false, "", "", {}}));

  put(globalPath(), "");
  text = store_->read(globalPath());
  EXPECT_TRUE(text.exists);
  EXPECT_EQ(text.hash, ContentHash::sha256Hex(std::string_view()));
  EXPECT_EQ(text.hash.size(), 64u);

  const std::string raw = globalText("# caf\xE9\n");
  put(globalPath(), raw);
  text = store_->read(globalPath());
  EXPECT_EQ(text.text, globalText("# caf\xEF\xBF\xBD\n"));
  EXPECT_EQ(text.hash, ContentHash::sha256Hex(raw));
  ASSERT_EQ(text.diagnostics.size(), 1u);  // not UTF-8: a finding, never a failure
  // Saving the replaced text writes other bytes and so another hash.
  const auto saved = store_->save(globalPath(), globalText("# caf\xEF\xBF\xBD\n"), text.hash);
  EXPECT_NE(saved.hash, text.hash);
  EXPECT_EQ(store_->read(globalPath()).hash, saved.hash);

  // A file past the settings limit is read whole (hashed and shown as it is) up to the largest
  // text a save carries; beyond that it cannot be read.
  const std::string big = globalText("# " + std::string(2 << 20, 'x') + "\n");
  put(globalPath(), big);
  text = store_->read(globalPath());
  EXPECT_EQ(text.hash, ContentHash::sha256Hex(big));
  EXPECT_EQ(text.text, big);
  ASSERT_EQ(text.diagnostics.size(), 1u);
  EXPECT_EQ(text.diagnostics[0].problem, "the file is " + std::to_string(big.size()) +
                                             " bytes, more than the limit of 1 MiB (1048576 bytes)");
  ASSERT_EQ(::truncate(globalPath().c_str(), 4LL << 30), 0);
  EXPECT_EQ(nimbar::testing::errorOf([&] { store_->read(globalPath()); }).message(),
            "~/.nimbar-preview/config.yaml cannot be read: it is larger than 4194304 bytes.");
}

TEST_F(StoreTest, SavesNewFilesWithPrivateBitsUnderAnyUmask) {
  for (const mode_t mask : {mode_t{077}, mode_t{022}}) {
    const mode_t previous = ::umask(mask);
    const std::string id = mask == 077 ? "a-00000a" : "b-00000b";
    const auto result = store_->save(projectPath(id), projectText(id), "");
    ::umask(previous);
    EXPECT_EQ(result.path, projectPath(id));
    EXPECT_EQ(result.hash, ContentHash::sha256Hex(projectText(id)));
    EXPECT_EQ(store_->read(projectPath(id)).hash, result.hash);
    EXPECT_EQ(bitsOf(projectPath(id)), 0600u);
    EXPECT_EQ(bitsOf(root() + "/projects/" + id), 0700u);
    EXPECT_EQ(bitsOf(root()), 0700u);
    EXPECT_TRUE(leftovers(root() + "/projects/" + id).empty());
  }
  // An existing 0644 file is replaced by a 0600 one; the root's bits are enforced for the Global file.
  put(globalPath(), globalText());
  ::chmod(globalPath().c_str(), 0644);
  ::chmod(root().c_str(), 0755);
  const auto first = store_->read(globalPath());
  EXPECT_EQ(store_->save(globalPath(), globalText(), first.hash).hash, first.hash);
  EXPECT_EQ(bitsOf(globalPath()), 0600u);
  EXPECT_EQ(bitsOf(root()), 0700u);
}

TEST_F(StoreTest, RefusesSavesAgainstAChangedFile) {
  put(globalPath(), globalText());
  const auto base = store_->read(globalPath()).hash;
  store_->save(globalPath(), globalText("vm:\n  memoryBudgetPercent: 40\n"), base);
  const auto e = nimbar::testing::errorOf([&] { store_->save(globalPath(), globalText("vm:\n  memoryBudgetPercent: 50\n"), base); });
  EXPECT_EQ(e.code(), NimbarError::Code::conflict);
  EXPECT_EQ(e.message(),
            "~/.nimbar-preview/config.yaml changed on disk since it was opened, so it was not saved. Reload to see the "
            "file on disk, or Overwrite to replace it with your text.");
  EXPECT_EQ(slurp(globalPath()), globalText("vm:\n  memoryBudgetPercent: 40\n"));
  const auto now = store_->read(globalPath()).hash;
  std::string upper = now;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(nimbar::testing::errorOf([&] { store_->save(globalPath(), globalText(), upper); }).code(), NimbarError::Code::conflict);
  // Project creation's empty base hash never replaces a file that exists.
  EXPECT_EQ(nimbar::testing::errorOf([&] { store_->save(globalPath(), globalText(), ""); }).code(), NimbarError::Code::conflict);
  EXPECT_EQ(slurp(globalPath()), globalText("vm:\n  memoryBudgetPercent: 40\n"));
}

TEST_F(StoreTest, AnInvalidTextIsRefusedForItsFindingsBeforeAnythingIsTouched) {
  log::ScopedCapture capture(log::Level::info);
  const std::string leftover = root() + "/projects/p/.config.yaml.saving-old";
  put(leftover, "x");
  put(projectPath("p"), projectText("p"));
  // The base hash is wrong too, but the findings come first.
  auto e = nimbar::testing::errorOf([&] { store_->save(projectPath("p"), "schema: 1\nkind: Project\nnope: 1\n", "stale"); });
  EXPECT_EQ(e.code(), NimbarError::Code::configInvalid);
  EXPECT_GE(e.diagnostics().size(), 1u);
  EXPECT_EQ(e.message(), "~/.nimbar-preview/projects/p/config.yaml was not saved: " + ConfigStore::count(e.diagnostics()) +
                             " in the new text.");
  EXPECT_TRUE(fs::exists(leftover));
  EXPECT_EQ(nimbar::testing::errorOf([&] { store_->save(globalPath(), "kind: [", ""); }).message(),
            "~/.nimbar-preview/config.yaml was not saved: 1 problem in the new text.");
  bool logged = false;
  for (const auto& r : capture.records())
    logged |= r.subsystem == "com.ulmora.nimbar" && r.category == "config" &&
              r.message == "refused an invalid save of " + projectPath("p");
  EXPECT_TRUE(logged);
  // Checking a text writes nothing and returns the findings.
  EXPECT_EQ(store_->validate(projectPath("q"), "kind: [").size(), 1u);
  EXPECT_FALSE(fs::exists(root() + "/projects/q"));
}

TEST_F(StoreTest, RefusesLinksAndWrongItemsOnTheWay) {
  log::ScopedCapture capture(log::Level::info);
  fs::create_directories(root());
  fs::create_directories(base_ + "/elsewhere/p");
  std::ofstream(base_ + "/elsewhere/p/config.yaml") << projectText("p");
  ASSERT_EQ(::symlink((base_ + "/elsewhere").c_str(), (root() + "/projects").c_str()), 0);
  for (const auto& attempt : std::vector<std::function<void()>>{[&] { store_->read(projectPath("p")); },
                                                                [&] { store_->save(projectPath("p"), projectText("p"), ""); }}) {
    const auto e = nimbar::testing::errorOf(attempt);
    EXPECT_EQ(e.code(), NimbarError::Code::invalidState);
    EXPECT_EQ(e.message(),
              "~/.nimbar-preview/projects is a symbolic link; Nimbar does not follow links in its settings folder. "
              "Replace it with a real folder.");
  }
  EXPECT_EQ(capture.records().back().message, "refused " + projectPath("p") + ": is a symbolic link");
  EXPECT_NO_THROW(store_->validate(projectPath("p"), projectText("p")));  // checking a text makes no link check
  EXPECT_EQ(slurp(base_ + "/elsewhere/p/config.yaml"), projectText("p"));

  fs::remove(root() + "/projects");
  fs::create_directories(projectPath("dir"));  // a folder where the file should be
  auto e = nimbar::testing::errorOf([&] { store_->read(projectPath("dir")); });
  EXPECT_EQ(e.message(),
            "~/.nimbar-preview/projects/dir/config.yaml is not a regular file; Nimbar does not follow links in its "
            "settings folder. Replace it with a real file.");
  put(root() + "/projects/file", "x");  // a file where a folder should be
  EXPECT_TRUE(nimbar::testing::errorOf([&] { store_->read(root() + "/projects/file/config.yaml"); }).message().find(" is not a folder;") !=
              std::string::npos);

  // A settings root that is a link refuses the Global file too.
  fs::rename(root(), base_ + "/realroot");
  ASSERT_EQ(::symlink((base_ + "/realroot").c_str(), root().c_str()), 0);
  EXPECT_EQ(nimbar::testing::errorOf([&] { store_->save(globalPath(), globalText(), ""); }).message(),
            "~/.nimbar-preview is a symbolic link; Nimbar does not follow links in its settings folder. Replace it with "
            "a real folder.");
  EXPECT_FALSE(fs::exists(base_ + "/realroot/config.yaml"));
}

TEST_F(StoreTest, ASaveRemovesOnlyLeftoverRegularFiles) {
  const std::string folder = root() + "/projects/p-00000c";
  put(folder + "/.config.yaml.saving-1234", "old");
  fs::create_directories(folder + "/.config.yaml.saving-dir");
  put(base_ + "/target", "keep");
  ASSERT_EQ(::symlink((base_ + "/target").c_str(), (folder + "/.config.yaml.saving-link").c_str()), 0);
  put(folder + "/config.yaml.saving-x", "keep");
  store_->save(projectPath("p-00000c"), projectText("p-00000c"), "");
  EXPECT_FALSE(fs::exists(folder + "/.config.yaml.saving-1234"));
  EXPECT_TRUE(fs::is_directory(folder + "/.config.yaml.saving-dir"));
  EXPECT_TRUE(fs::is_symlink(folder + "/.config.yaml.saving-link"));
  EXPECT_TRUE(fs::exists(folder + "/config.yaml.saving-x"));
  EXPECT_EQ(slurp(base_ + "/target"), "keep");
}

TEST_F(StoreTest, AFailureAtEachSaveStepLeavesTheFileAndNoTemporary) {
  log::ScopedCapture capture(log::Level::info);
  put(globalPath(), globalText());
  for (const auto s : allAtomicSaveSteps) {
    const auto base = store_->read(globalPath()).hash;
    const std::string before = slurp(globalPath());
    const std::string next = globalText("# " + std::string(rawText(s)) + "\n");
    files_->failAt = s;
    const auto e = nimbar::testing::errorOf([&] { store_->save(globalPath(), next, base); });
    files_->failAt.reset();
    EXPECT_EQ(e.code(), NimbarError::Code::internal) << rawText(s);
    const std::string cause = "Could not " + std::string(rawText(s));
    if (s == AtomicSaveStep::synchronizeFolder) {
      EXPECT_TRUE(e.message().starts_with("~/.nimbar-preview/config.yaml was replaced, but the change may not be on the "
                                          "disk yet. Reload to see the file. " + cause)) << e.message();
      EXPECT_EQ(slurp(globalPath()), next);
      EXPECT_EQ(capture.records().back().message.rfind("flush of " + root() + " failed: ", 0), 0u);
    } else {
      EXPECT_TRUE(e.message().starts_with("~/.nimbar-preview/config.yaml was not saved; the file on disk is unchanged. " +
                                          cause)) << e.message();
      EXPECT_EQ(slurp(globalPath()), before) << rawText(s);
      EXPECT_EQ(capture.records().back().message.rfind("save of " + globalPath() + " failed: ", 0), 0u);
    }
    EXPECT_TRUE(leftovers(root()).empty()) << rawText(s);
  }
}

TEST_F(StoreTest, TheSecondCheckCatchesChangesMadeDuringTheSave) {
  put(globalPath(), globalText());
  const auto base = store_->read(globalPath()).hash;
  // Another program writes the file after the temporary was flushed.
  files_->before = [&](std::string_view op, const std::string&) {
    if (op == "synchronizeFile") std::ofstream(globalPath()) << globalText("# theirs\n");
  };
  EXPECT_EQ(nimbar::testing::errorOf([&] { store_->save(globalPath(), globalText("# mine\n"), base); }).code(), NimbarError::Code::conflict);
  EXPECT_EQ(slurp(globalPath()), globalText("# theirs\n"));
  EXPECT_TRUE(leftovers(root()).empty());

  // The file is replaced by a link meanwhile: refused, the link neither followed nor replaced.
  const auto base2 = store_->read(globalPath()).hash;
  put(base_ + "/outside.yaml", "outside");
  files_->before = [&](std::string_view op, const std::string&) {
    if (op != "synchronizeFile") return;
    fs::remove(globalPath());
    fs::create_symlink(base_ + "/outside.yaml", globalPath());
  };
  const auto e = nimbar::testing::errorOf([&] { store_->save(globalPath(), globalText("# mine\n"), base2); });
  EXPECT_EQ(e.code(), NimbarError::Code::invalidState);
  EXPECT_TRUE(e.message().ends_with("Replace it with a real file.")) << e.message();
  EXPECT_TRUE(fs::is_symlink(globalPath()));
  EXPECT_EQ(slurp(base_ + "/outside.yaml"), "outside");
  EXPECT_TRUE(leftovers(root()).empty());
}

TEST_F(StoreTest, AFolderSwappedForALinkTouchesNothingOutsideTheRoot) {
  log::ScopedCapture capture;
  const std::string folder = root() + "/projects/p-00000c";
  const std::string outside = base_ + "/outside";
  fs::create_directories(outside);
  put(outside + "/config.yaml", "theirs");
  const auto swap = [&] {
    fs::rename(folder, folder + ".moved");
    fs::create_directory_symlink(outside, folder);
  };
  put(projectPath("p-00000c"), projectText("p-00000c"));
  const auto base = store_->read(projectPath("p-00000c")).hash;
  // Between the last check and the rename.
  files_->before = [&](std::string_view op, const std::string&) {
    if (op == "rename") swap();
  };
  const auto e = nimbar::testing::errorOf([&] { store_->save(projectPath("p-00000c"), projectText("p-00000c") + "# new\n", base); });
  EXPECT_EQ(e.code(), NimbarError::Code::internal);
  EXPECT_TRUE(e.message().starts_with("~/.nimbar-preview/projects/p-00000c/config.yaml was not saved; the file on disk is "
                                      "unchanged. Could not rename "))
      << e.message();
  EXPECT_EQ(slurp(outside + "/config.yaml"), "theirs");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_EQ(slurp(folder + ".moved/config.yaml"), projectText("p-00000c"));

  // Between the link check and the read.
  fs::remove(folder);
  fs::rename(folder + ".moved", folder);
  bool swapped = false;
  files_->before = [&](std::string_view op, const std::string&) {
    if (op == "read" && !swapped) {
      swapped = true;
      swap();
    }
  };
  const auto r = nimbar::testing::errorOf([&] { store_->read(projectPath("p-00000c")); });
  EXPECT_EQ(r.message(), "~/.nimbar-preview/projects/p-00000c/config.yaml cannot be read: it is a symbolic link.");
}

TEST_F(StoreTest, RunsOnItsOwnQueueForCoroutines) {
  put(globalPath(), globalText());
  asio::io_context io;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::string> {
        const auto text = co_await store_->readAsync(globalPath());
        const auto saved = co_await store_->saveAsync(globalPath(), globalText("# again\n"), text.hash);
        const auto found = co_await store_->validateAsync(globalPath(), "kind: [");
        co_return saved.hash + std::to_string(found.size());
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), ContentHash::sha256Hex(globalText("# again\n")) + "1");
}

// Permission failures need a user that the kernel checks: root runs them in a child that drops to
// the "nobody" ids.
TEST_F(StoreTest, PermissionFailuresAsAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges in a child";
  constexpr uid_t nobody = 65534;
  const std::string folder = root() + "/projects/p-00000c";
  put(projectPath("p-00000c"), projectText("p-00000c"));
  put(globalPath(), globalText());
  for (const auto& e : fs::recursive_directory_iterator(base_)) ::lchown(e.path().c_str(), nobody, nobody);
  ::chown(base_.c_str(), nobody, nobody);
  ::chmod(globalPath().c_str(), 0);
  // A project folder of another user that the save would have to make private.
  ::chown(folder.c_str(), 0, 0);
  ::chmod(folder.c_str(), 0755);
  store_.reset();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(10);
    ConfigStore store(home_, std::nullopt, std::make_shared<LocalConfigStoreFileSystem>(root()), 8ULL << 30,
                      [] { return ConfigSnapshot::Clock::time_point(); });
    try {
      store.read(globalPath());
      ::_exit(11);
    } catch (const NimbarError& e) {
      if (e.message() != "~/.nimbar-preview/config.yaml cannot be read: Permission denied.") ::_exit(12);
    }
    try {
      const auto base = store.read(projectPath("p-00000c")).hash;
      store.save(projectPath("p-00000c"), projectText("p-00000c") + "# new\n", base);
      ::_exit(13);
    } catch (const NimbarError& e) {
      if (e.code() != NimbarError::Code::internal || !e.message().starts_with("Could not set the permissions of ") ||
          !e.message().ends_with("/projects/p-00000c: Operation not permitted."))
        ::_exit(14);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(projectPath("p-00000c")), projectText("p-00000c"));
}

}  // namespace
}  // namespace nimbar::config
