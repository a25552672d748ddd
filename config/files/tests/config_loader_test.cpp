// The loader, the snapshot, per-file validation, project lookup and the run resolver, on real
// settings folders in a temporary place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/files/config_loader.h"
#include "config/files/project_lookup.h"
#include "config/files/run_config_resolver.h"
#include "config/yaml/yaml_pass.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar::config {
namespace {

using Case = LoadedFile::Status::Case;

class LoaderTest : public ::testing::Test {
 protected:
  LoaderTest() {
    base_ = ::testing::TempDir() + "config-loader-XXXXXX";
    if (::mkdtemp(base_.data()) == nullptr) throw std::runtime_error("mkdtemp");
    home_ = base_ + "/home";
    ::mkdir(home_.c_str(), 0700);
  }
  ~LoaderTest() override { std::system(("rm -rf '" + base_ + "'").c_str()); }

  ConfigLoader loader() {
    return ConfigLoader(home_, std::nullopt,
                        std::make_shared<LocalConfigFileSystem>(root().path(), std::make_shared<platform::FakeNameCase>(false)),
                        8ULL << 30, [this] {
                          ++clockReads_;
                          return ConfigSnapshot::Clock::time_point(std::chrono::seconds(1000));
                        });
  }
  ConfigRoot root() const { return ConfigRoot::inHome(home_); }
  std::string r() const { return root().path(); }

  // Writes `text` at `relative` below the root, making the folders on the way.
  void put(const std::string& relative, const std::string& text) {
    std::string path = r() + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }
  static std::string global(const std::string& more = "") { return "schema: 1\nkind: Global\n" + more; }
  // The recorded folder is made when it is absolute (the meaning checks want it to exist).
  static std::string project(const std::string& id, const std::string& folder, const std::string& more = "") {
    if (folder.starts_with("/")) std::filesystem::create_directories(folder);
    return "schema: 1\nkind: Project\nproject:\n  id: " + id + "\n  path: " + folder + "\n  name: " + id + "\n" + more;
  }

  std::string base_;
  std::string home_;
  std::atomic<int> clockReads_{0};
};

TEST_F(LoaderTest, AnEmptyFolderGivesAMissingGlobalFileAndNothingElse) {
  const auto snapshot = loader().load();
  EXPECT_EQ(snapshot.global.status.kind, Case::missing);
  EXPECT_EQ(snapshot.global.path, r() + "/config.yaml");
  EXPECT_TRUE(snapshot.projects.empty());
  EXPECT_TRUE(snapshot.deferredKindFiles.empty());
  EXPECT_EQ(snapshot.files().size(), 1u);
  EXPECT_TRUE(snapshot.diagnostics().empty());
  EXPECT_TRUE(snapshot.isValid());
  EXPECT_EQ(snapshot.renderedDiagnostics(), "");
  EXPECT_EQ(snapshot.storageRoot(), std::nullopt);
  EXPECT_EQ(snapshot.root, root());
  EXPECT_EQ(clockReads_, 1);
}

TEST_F(LoaderTest, LoadsTheWholeFolderInOrderWithNeighboursAndStatuses) {
  put("config.yaml", global("storage:\n  root: ~/nimbar-data\n"));
  put("projects/b-00000b/config.yaml", project("b-00000b", home_ + "/code/b"));
  put("projects/a-00000a/config.yaml", project("a-00000a", home_ + "/code/a"));
  // Fails its schema pass but still records its folder for the others.
  put("projects/c-00000c/config.yaml", project("c-00000c", "~/code/c", "bogus: 1\n"));
  put("projects/d-00000d/config.yaml", "schema: 1\nkind: [\n");  // not YAML: records nothing
  put("projects/e-00000e/config.yaml", project("e-00000e", "relative/e"));
  std::filesystem::create_directories(r() + "/projects/nofile-00000f");
  put("projects/.DS_Store", "junk");
  put(std::string("projects/\xFF") + "/config.yaml", project("x-00000f", "~/x"));  // no valid folder name
  put("agents/helper.yaml", "not: [valid");
  put("agents/README.md", "# notes");
  put("agents/.yaml", "kind: Agent\n");
  put("bases/box.yaml", "schema: 1\n\n\nkind:   BaseImage\n");

  const auto snapshot = loader().load();
  EXPECT_EQ(clockReads_, 1);
  EXPECT_EQ(snapshot.loadedAt, ConfigSnapshot::Clock::time_point(std::chrono::seconds(1000)));
  EXPECT_EQ(snapshot.global.status.kind, Case::valid);
  EXPECT_EQ(snapshot.storageRoot(), "~/nimbar-data");

  std::vector<std::string> ids;
  for (const auto& p : snapshot.projects) ids.push_back(p.projectID.value_or("?"));
  EXPECT_EQ(ids, (std::vector<std::string>{"a-00000a", "b-00000b", "c-00000c", "d-00000d", "e-00000e"}));
  const auto& a = snapshot.projects[0];
  EXPECT_EQ(a.status.kind, Case::valid) << ConfigLoader::render(a.diagnostics, home_);
  EXPECT_EQ(a.recordedProjectPath, home_ + "/code/a");
  EXPECT_EQ(snapshot.projects[1].recordedProjectPath, home_ + "/code/b");
  EXPECT_EQ(snapshot.projects[2].status, LoadedFile::Status::invalid(ValidationPass::schema));
  EXPECT_EQ(snapshot.projects[2].recordedProjectPath, home_ + "/code/c");
  EXPECT_FALSE(snapshot.projects[2].document.has_value());
  EXPECT_EQ(snapshot.projects[3].status, LoadedFile::Status::invalid(ValidationPass::yaml));
  EXPECT_EQ(snapshot.projects[3].recordedProjectPath, std::nullopt);
  EXPECT_EQ(snapshot.projects[4].recordedProjectPath, std::nullopt);

  // Neighbours: every other project file with a recorded folder, in snapshot order.
  const auto n = snapshot.neighbours(a.path);
  EXPECT_EQ(n.projectPaths(), (std::vector<std::string>{home_ + "/code/b", home_ + "/code/c"}));
  EXPECT_EQ(n.storageRoot, "~/nimbar-data");
  EXPECT_EQ(snapshot.neighbours(r() + "/config.yaml").projects.size(), 3u);

  // Deferred kinds: one agents file (the other two names ignored), then the bases file.
  ASSERT_EQ(snapshot.deferredKindFiles.size(), 2u);
  const auto& agent = snapshot.deferredKindFiles[0];
  EXPECT_EQ(agent.kind, ConfigKind::agent);
  EXPECT_EQ(agent.status, LoadedFile::Status::invalid(ValidationPass::meaning));
  ASSERT_EQ(agent.diagnostics.size(), 1u);
  EXPECT_EQ(agent.diagnostics[0].keyPath, "kind");
  EXPECT_EQ(agent.diagnostics[0].line, 1);
  EXPECT_EQ(agent.diagnostics[0].problem, "\"Agent\" is not available in this version (Agent configuration files)");
  EXPECT_EQ(agent.diagnostics[0].hint, "put the run settings in the Global or the Project file");
  const auto& box = snapshot.deferredKindFiles[1];
  EXPECT_EQ(box.kind, ConfigKind::baseImage);
  EXPECT_EQ(box.diagnostics.at(0).line, 4);
  EXPECT_EQ(box.diagnostics.at(0).column, 9);
  EXPECT_EQ(box.diagnostics.at(0).hint, "use image.packages, image.steps and image.verify in the Project file");

  EXPECT_FALSE(snapshot.isValid());
  EXPECT_EQ(snapshot.project("b-00000b")->path, r() + "/projects/b-00000b/config.yaml");
  EXPECT_EQ(snapshot.project("nofile-00000f"), nullptr);
  // Global findings first, then project files, then the deferred kinds.
  const auto all = snapshot.diagnostics();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), box.diagnostics.back());
}

TEST_F(LoaderTest, AnInvalidGlobalFileGivesNoStorageRootToTheProjects) {
  put("config.yaml", global("storage:\n  root: /data\nwhat: 1\n"));
  put("projects/a-00000a/config.yaml", project("a-00000a", "~/a"));
  const auto snapshot = loader().load();
  EXPECT_EQ(snapshot.global.status, LoadedFile::Status::invalid(ValidationPass::schema));
  EXPECT_EQ(snapshot.storageRoot(), std::nullopt);
  EXPECT_EQ(snapshot.neighbours("x").storageRoot, std::nullopt);
}

TEST_F(LoaderTest, TwoFilesThatRecordOneFolderEachNameTheOther) {
  put("projects/a-00000a/config.yaml", project("a-00000a", home_ + "/same"));
  put("projects/b-00000b/config.yaml", project("b-00000b", home_ + "/./same/"));
  const auto snapshot = loader().load();
  ASSERT_EQ(snapshot.projects.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& f = snapshot.projects[i];
    const auto& other = snapshot.projects[1 - i];
    EXPECT_EQ(f.status, LoadedFile::Status::invalid(ValidationPass::meaning));
    ASSERT_EQ(f.diagnostics.size(), 1u) << snapshot.renderedDiagnostics();
    EXPECT_EQ(f.diagnostics[0].keyPath, "project.path");
    EXPECT_EQ(f.diagnostics[0].line, 5);
    EXPECT_TRUE(f.diagnostics[0].problem.ends_with(" is also the project path of ~/.nimbar-preview/projects/" +
                                                   *other.projectID + "/config.yaml"))
        << f.diagnostics[0].problem;
  }
}

TEST_F(LoaderTest, AProjectIdThatIsNotTheFolderNameIsRefused) {
  put("projects/web-00000a/config.yaml", project("api-00000b", home_ + "/web"));
  const auto snapshot = loader().load();
  ASSERT_EQ(snapshot.projects.at(0).diagnostics.size(), 1u);
  const auto& d = snapshot.projects[0].diagnostics[0];
  EXPECT_EQ(d.keyPath, "project.id");
  EXPECT_EQ(d.problem, "\"api-00000b\" is not the name of the file's folder, \"web-00000a\"");
  EXPECT_EQ(d.hint, "set project.id to web-00000a, or move the file to projects/api-00000b/config.yaml");
  // The same text judged at a path outside the projects folder has no folder to disagree with.
  EXPECT_TRUE(loader().validate(project("api-00000b", home_ + "/web"), base_ + "/elsewhere.yaml", ConfigKind::project).isValid());
}

TEST_F(LoaderTest, LinksAndOddItemsBecomeFindingsOfTheFile) {
  put("projects/real-00000a/config.yaml", project("real-00000a", home_ + "/real"));
  std::filesystem::create_directories(base_ + "/elsewhere");
  std::ofstream(base_ + "/elsewhere/config.yaml") << project("lnk-00000b", "~/lnk");
  ASSERT_EQ(::symlink((base_ + "/elsewhere").c_str(), (r() + "/projects/lnk-00000b").c_str()), 0);
  std::filesystem::create_directories(r() + "/projects/dir-00000c/config.yaml");
  std::filesystem::create_directories(r() + "/projects/fifo-00000d");
  ASSERT_EQ(::mkfifo((r() + "/projects/fifo-00000d/config.yaml").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((base_ + "/elsewhere/config.yaml").c_str(), (r() + "/config.yaml").c_str()), 0);

  const auto snapshot = loader().load();
  EXPECT_EQ(snapshot.global.status, LoadedFile::Status::invalid(ValidationPass::yaml));
  EXPECT_EQ(snapshot.global.diagnostics,
            (std::vector<Diagnostic>{Diagnostic(r() + "/config.yaml", 1, 1, "",
                                                "the file is a symbolic link; Nimbar does not follow links in its settings folder",
                                                "replace the link with the real file")}));
  ASSERT_EQ(snapshot.projects.size(), 4u);
  const auto byID = [&](const std::string& id) { return *snapshot.project(id); };
  EXPECT_EQ(byID("real-00000a").status.kind, Case::valid);
  EXPECT_EQ(byID("lnk-00000b").diagnostics.at(0).problem,
            "~/.nimbar-preview/projects/lnk-00000b is a symbolic link; Nimbar does not follow links in its settings folder");
  EXPECT_EQ(byID("lnk-00000b").diagnostics.at(0).hint, "replace the link with the real folder");
  EXPECT_EQ(byID("dir-00000c").diagnostics.at(0).problem, "the file cannot be read: it is not a regular file");
  EXPECT_EQ(byID("dir-00000c").diagnostics.at(0).hint, "make the file readable by your user, or remove it");
  EXPECT_EQ(byID("fifo-00000d").diagnostics.at(0).problem, "the file cannot be read: it is not a regular file");
}

TEST_F(LoaderTest, AnOversizedFileIsReportedWithItsSizeOnDisk) {
  put("config.yaml", "");
  const std::string path = r() + "/config.yaml";
  ASSERT_EQ(::truncate(path.c_str(), 4LL << 30), 0);  // sparse: nothing is written
  const auto snapshot = loader().load();
  ASSERT_EQ(snapshot.global.diagnostics.size(), 1u);
  EXPECT_EQ(snapshot.global.diagnostics[0].problem,
            "the file is 4294967296 bytes, more than the limit of 1 MiB (1048576 bytes)");
}

TEST_F(LoaderTest, LoadFileCoversMissingDeferredAndOutsideFiles) {
  auto l = loader();
  EXPECT_EQ(l.loadFile(r() + "/config.yaml", ConfigKind::global), FileValidation{});
  EXPECT_EQ(l.loadFile(r() + "/agents/a.yaml", std::nullopt), FileValidation{});
  put("agents/a.yaml", "anything: [");
  const auto agent = l.loadFile(r() + "/agents/a.yaml", std::nullopt);
  EXPECT_EQ(agent.failedPass, ValidationPass::meaning);
  EXPECT_EQ(agent.diagnostics.size(), 1u);

  // Outside the layout a final link is followed.
  std::ofstream(base_ + "/target.yaml") << global();
  ASSERT_EQ(::symlink((base_ + "/target.yaml").c_str(), (base_ + "/link.yaml").c_str()), 0);
  const auto outside = l.loadFile(base_ + "/link.yaml", ConfigKind::global);
  EXPECT_TRUE(outside.isValid()) << ConfigLoader::render(outside.diagnostics, home_);
  ASSERT_TRUE(outside.document.has_value());
  EXPECT_EQ(outside.document->fileURL(), base_ + "/link.yaml");

  put("config.yaml", "a: [\n");
  EXPECT_EQ(l.loadFile(r() + "/config.yaml", ConfigKind::global).failedPass, ValidationPass::yaml);
}

TEST_F(LoaderTest, ValidationStopsAtTheFirstPassThatSpeaks) {
  auto l = loader();
  const std::string file = r() + "/config.yaml";
  // A newer schema hides every other schema finding.
  auto v = l.validate("schema: 2\nkind: Global\nnope: 1\n", file, ConfigKind::global);
  EXPECT_EQ(v.failedPass, ValidationPass::schema);
  EXPECT_EQ(v.diagnostics.size(), 1u);
  // A legacy key is reported once, not again as unknown (nor its unknown section).
  v = l.validate("schema: 1\nkind: Global\nchanges:\n  autoApprove: true\nvm:\n  defaultGuest: linux\n", file, ConfigKind::global);
  ASSERT_EQ(v.diagnostics.size(), 2u) << ConfigLoader::render(v.diagnostics, home_);
  EXPECT_EQ(v.diagnostics[0].keyPath, "changes.autoApprove");
  EXPECT_EQ(v.diagnostics[1].keyPath, "vm.defaultGuest");
  // The YAML pass's findings alone, in file order.
  v = l.validate("a: 1\na: 2\n", file, ConfigKind::global);
  EXPECT_EQ(v.failedPass, ValidationPass::yaml);
  EXPECT_FALSE(v.document.has_value());
  // A clean file comes back with its document and nothing else.
  v = l.validate(global(), file, ConfigKind::global);
  EXPECT_TRUE(v.isValid());
  EXPECT_TRUE(v.diagnostics.empty());
  EXPECT_EQ(v.document->fileURL(), file);
}

TEST(ConfigLoaderStatics, OrdersAndRendersFindings) {
  const auto d = [](std::int64_t line, std::int64_t column, std::string key, std::string problem) {
    return Diagnostic("/h/f.yaml", line, column, std::move(key), std::move(problem));
  };
  EXPECT_EQ(ConfigLoader::inFileOrder({d(4, 3, "b", "1"), d(3, 1, "", "2"), d(4, 3, "a", "3"), d(2, 9, "", "4"),
                                       d(4, 3, "a", "5")}),
            (std::vector<Diagnostic>{d(2, 9, "", "4"), d(3, 1, "", "2"), d(4, 3, "a", "3"), d(4, 3, "a", "5"),
                                     d(4, 3, "b", "1")}));
  EXPECT_EQ(ConfigLoader::render({}, "/h"), "");
  auto hinted = d(1, 2, "x", "bad");
  hinted.hint = "fix it";
  EXPECT_EQ(ConfigLoader::render({d(1, 1, "", "p"), hinted, d(3, 1, "", "q")}, "/h"),
            "~/f.yaml:1:1: error: p\n~/f.yaml:1:2: error: x: bad\n  hint: fix it\n~/f.yaml:3:1: error: q");
  ASSERT_EQ(ConfigLoader::firstVersionBases().size(), 1u);
  EXPECT_EQ(ConfigLoader::firstVersionBases()[0], (BaseDefinition{"ubuntu-24.04", "linux", {}}));
  EXPECT_EQ(validationPass(0), std::nullopt);
  EXPECT_EQ(validationPass(3), ValidationPass::meaning);
}

TEST_F(LoaderTest, ABrokenFileRendersWithItsPlaceAndAHint) {
  put("config.yaml", "schema: 1\nkind: Global\nvm:\n  memoryBudgetPercent: lots\n");
  const auto text = loader().load().renderedDiagnostics();
  EXPECT_TRUE(text.starts_with("~/.nimbar-preview/config.yaml:4:24: error: vm.memoryBudgetPercent")) << text;
  EXPECT_NE(text.find("\n  hint: "), std::string::npos) << text;
}

LoadedFile recorded(std::optional<std::string> id, std::optional<std::string> folder) {
  LoadedFile f;
  f.path = "/r/projects/" + id.value_or("none") + "/config.yaml";
  f.kind = ConfigKind::project;
  f.projectID = std::move(id);
  f.status = LoadedFile::Status::valid();
  f.recordedProjectPath = std::move(folder);
  return f;
}

TEST(ProjectLookup, FindsTheClosestRecordedFolder) {
  const std::vector<LoadedFile> files{recorded("work", "/work"), recorded("app", "/work/app"),
                                      recorded("root", "/"), recorded("none", std::nullopt)};
  const auto idOf = [&](std::string_view folder) {
    auto f = ProjectLookup::find(folder, files, "/Users/u");
    return f ? f->projectID.value_or("") : std::string("-");
  };
  struct Row {
    std::string_view folder;
    std::string id;
  };
  for (const Row& row : {Row{"/work/app/src", "app"}, Row{"/work/apple", "work"}, Row{"/work/app/", "app"},
                         Row{"/work//app", "app"}, Row{"/work/app/./src/..", "app"}, Row{"/Work/App", "root"},
                         Row{"/elsewhere", "root"}, Row{"code/x", "-"}})
    EXPECT_EQ(idOf(row.folder), row.id) << row.folder;
  EXPECT_EQ(ProjectLookup::find("/x", {}, "/h"), std::nullopt);
  // Home expansion, and the lowest id among files that record one folder (no id first).
  const std::vector<LoadedFile> twins{recorded("b", "/Users/u/code"), recorded("a", "/Users/u/code")};
  EXPECT_EQ(ProjectLookup::find("~/code/x", twins, "/Users/u")->projectID, "a");
  EXPECT_EQ(ProjectLookup::find("~", {recorded("h", "/Users/u")}, "/Users/u")->projectID, "h");
  const std::vector<LoadedFile> withoutID{recorded("a", "/p"), recorded(std::nullopt, "/p")};
  EXPECT_EQ(ProjectLookup::find("/p", withoutID, "/h")->projectID, std::nullopt);
}

class ResolverTest : public LoaderTest {
 protected:
  RunConfigResolver resolver() { return RunConfigResolver(loader()); }
  NimbarError refusal(const std::optional<std::string>& folder) {
    const auto snapshot = loader().load();
    try {
      resolver().resolve(snapshot, folder);
    } catch (const NimbarError& e) {
      return e;
    }
    ADD_FAILURE() << "resolved";
    return NimbarError(NimbarError::Code::internal, "");
  }
};

TEST_F(ResolverTest, ResolvesTheDefaultsGlobalAndProjectLevels) {
  put("config.yaml", global("vm:\n  memoryBudgetPercent: 40\n"));
  put("projects/web-00000a/config.yaml", project("web-00000a", home_ + "/web"));
  const auto snapshot = loader().load();
  const auto r1 = resolver().resolve(snapshot, std::nullopt);
  EXPECT_EQ(r1.project, std::nullopt);
  ASSERT_NE(r1.config().value(KeyPath::keys({"vm", "memoryBudgetPercent"})), nullptr);
  EXPECT_EQ(r1.config().value(KeyPath::keys({"vm", "memoryBudgetPercent"}))->intValue(), 40);
  const auto r2 = resolver().resolve(snapshot, "~/web/src");
  ASSERT_TRUE(r2.project.has_value());
  EXPECT_EQ(r2.project->projectID, "web-00000a");
  const auto levels = resolver().levels(&snapshot.global, &*r2.project, ConfigNode::mapping({}, SourceMark("<run>", 1, 1)));
  std::vector<ConfigLevel> seen;
  for (const auto& l : levels) seen.push_back(l.level);
  EXPECT_EQ(seen, (std::vector<ConfigLevel>{ConfigLevel::default_, ConfigLevel::global, ConfigLevel::project, ConfigLevel::run}));
  // A missing Global file adds no level and refuses nothing.
  std::filesystem::remove(r() + "/config.yaml");
  EXPECT_NO_THROW(resolver().resolve(loader().load(), std::nullopt));
}

TEST_F(ResolverTest, RefusesWhatCannotBeTrusted) {
  put("config.yaml", global("oops: 1\n"));
  auto e = refusal(std::nullopt);
  EXPECT_EQ(e.code(), NimbarError::Code::configInvalid);
  EXPECT_EQ(e.message(), "The Global settings file is not valid, so no run can start. 1 error.");
  EXPECT_EQ(e.diagnostics().size(), 1u);

  put("config.yaml", global());
  e = refusal("~/x");
  EXPECT_EQ(e.code(), NimbarError::Code::notFound);
  EXPECT_EQ(e.message(), "No project is recorded for ~/x.");

  put("projects/bad-00000b/config.yaml", "kind: [");
  e = refusal("~/x");
  EXPECT_EQ(e.code(), NimbarError::Code::configInvalid);
  EXPECT_EQ(e.message(), "No project is recorded for ~/x, and some Project files cannot be read.");
  EXPECT_FALSE(e.diagnostics().empty());

  put("projects/web-00000a/config.yaml", project("web-00000a", home_ + "/web"));
  EXPECT_NO_THROW(resolver().resolve(loader().load(), "~/web"));  // the project folder itself
  e = refusal("~/web/src");
  EXPECT_EQ(e.message(),
            "~/web/src is inside project web-00000a, but some Project files cannot be read, and one may be the project of "
            "this folder.");

  put("projects/web-00000a/config.yaml", project("web-00000a", home_ + "/web", "nope: 1\nnope2: 2\n"));
  e = refusal("~/web");
  EXPECT_EQ(e.message(), "The settings file of project web-00000a is not valid, so its runs cannot start. 2 errors.");
  EXPECT_EQ(e.diagnostics().size(), 2u);
}

TEST(RunConfigResolver, WholeTreeCheckStopsAtTheFirstStageThatFindsAnything) {
  const SourceMark m("<t>", 1, 1);
  const auto entry = [&](std::string key, ConfigNode value) { return ConfigNode::Entry(std::move(key), m, std::move(value)); };
  // Stage 1: an unknown section, with a suggestion from the section names.
  auto found = RunConfigResolver::validateWhole(ConfigNode::mapping({entry("imagez", ConfigNode::mapping({}, m))}, m));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].problem, "unknown key `imagez`; did you mean `image`");
  // Stage 2 before stage 3: only the shared-folder finding.
  ConfigNode::Sequence nine;
  for (int i = 1; i <= 9; ++i) nine.push_back(ConfigNode::string("/data/v" + std::to_string(i), m));
  const auto ports = ConfigNode::sequence({ConfigNode::string("80:80", m)}, m);
  const auto withPorts = [&](std::optional<ConfigNode> volumes) {
    ConfigNode::Mapping run{entry("ports", ports)};
    if (volumes) run.push_back(entry("filesystem", ConfigNode::mapping({entry("volumes", *volumes)}, m)));
    return ConfigNode::mapping({entry("run", ConfigNode::mapping(run, m))}, m);
  };
  found = RunConfigResolver::validateWhole(withPorts(std::nullopt));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].keyPath, "run.ports[0]");
  found = RunConfigResolver::validateWhole(withPorts(ConfigNode::sequence(nine, m)));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].keyPath, "run.filesystem.volumes");
  EXPECT_TRUE(RunConfigResolver::validateWhole(ConfigNode::mapping({}, m)).empty());

  const auto gate = RunConfigResolver::gateRoot(ConfigKind::project, {}, m);
  ASSERT_EQ(gate.entries()->size(), 1u);
  EXPECT_EQ(*gate["kind"]->stringValue(), "Project");
  auto warning = Diagnostic("f", 1, 1, "", "w");
  warning.severity = Diagnostic::Severity::warning;
  EXPECT_EQ(RunConfigResolver::count({Diagnostic("f", 1, 1, "", "e"), warning, warning, warning}), "1 error.");
  EXPECT_EQ(RunConfigResolver::count({}), "0 errors.");
}

}  // namespace
}  // namespace nimbar::config
