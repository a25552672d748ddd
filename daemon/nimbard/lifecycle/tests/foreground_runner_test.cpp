#include "daemon/nimbard/lifecycle/foreground_runner.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <fstream>
#include <sstream>

#include "daemon/nimbard/datafolder/data_folder_lock.h"
#include "daemon/nimbard/services/interim_run_control.h"
#include "daemon/nimbard/services/stored_readers.h"
#include "kit/foundation/testing.h"
#include "storage/folder/testing.h"

namespace nimbar::daemon {
namespace {

// A definition with an id and a name only; the rest stays empty.
AgentDefinition agentNamed(std::string id, std::string name) {
  AgentDefinition d;
  d.id = std::move(id);
  d.name = std::move(name);
  return d;
}


using storage::testing::TempFolder;
using Lines = std::vector<std::string>;
using Code = NimbarError::Code;

Image image(std::string id, std::int64_t version, std::optional<std::string> digest = std::nullopt) {
  Image i;
  i.id = std::move(id);
  i.version = version;
  i.digest = std::move(digest);
  return i;
}

struct FakeServices : ForegroundServices {
  Lines vms, builds, staging;
  std::optional<NimbarError> recoveryFailure, buildFailure;
  GoldenBuildOutcome golden{GoldenBuildOutcome::UsesBase{image("base_1", 1)}};
  BaseBuildOutcome base;
  std::function<void()> onSweep;
  Lines calls;

  asio::awaitable<Lines> recoverVMs() override {
    calls.push_back("recoverVMs");
    if (recoveryFailure) throw *recoveryFailure;
    co_return vms;
  }
  asio::awaitable<Lines> recoverBuilds() override {
    calls.push_back("recoverBuilds");
    co_return builds;
  }
  asio::awaitable<Lines> sweepStaging() override {
    calls.push_back("sweepStaging");
    if (onSweep) onSweep();
    co_return staging;
  }
  asio::awaitable<GoldenBuildOutcome> buildGolden(GoldenBuildRequest request) override {
    calls.push_back("buildGolden " + request.projectId + " " + request.agent.id);
    if (buildFailure) throw *buildFailure;
    co_return golden;
  }
  asio::awaitable<BaseBuildOutcome> buildBase(BaseBuildRequest request) override {
    calls.push_back("buildBase " + request.agent.id);
    if (buildFailure) throw *buildFailure;
    co_return base;
  }
  asio::awaitable<void> close() override {
    calls.push_back("close");
    co_return;
  }
};

class ForegroundRunnerTest : public ::testing::Test {
 protected:
  ForegroundRunner runner(std::optional<std::filesystem::path> appContents = std::filesystem::path("/opt/nimbar")) {
    DaemonEnvironment env{temp_.path().string(), temp_.path().string(), 1 << 30, appContents,
                          DaemonOutput([this](std::string_view b) { out_.emplace_back(b); },
                                       [this](std::string_view b) { err_.emplace_back(b); }),
                          std::nullopt};
    ForegroundRunner r(std::move(env), [this](const ForegroundSetup& setup) -> asio::awaitable<std::shared_ptr<ForegroundServices>> {
      made_ = setup.folder.root().string();
      if (startFailure_) throw *startFailure_;
      co_return services_;
    });
    r.configurationLoader = [this](const ForegroundRunner&, const ForegroundOptions&,
                                   const std::optional<std::string>& folder) {
      asked_ = folder;
      if (configFailure_) throw *configFailure_;
      ResolvedConfiguration resolved;
      if (folder) resolved.project = ResolvedConfiguration::ProjectFile{"prj_1", std::nullopt, true, false, std::nullopt};
      return resolved;
    };
    r.agentLoader = [](const std::string& id, const BaseImageResources&) { return agentNamed(id, id); };
    r.logClock = [] { return std::int64_t{0}; };
    return r;
  }

  std::int32_t run(const ForegroundRunner& r, std::vector<std::string> words, asio::cancellation_signal* cancel = nullptr) {
    asio::io_context io;
    std::int32_t status = -1;
    asio::cancellation_signal unused;
    asio::co_spawn(io, r.run(std::move(words)),
                   asio::bind_cancellation_slot((cancel ? cancel : &unused)->slot(),
                                                [&](std::exception_ptr e, std::int32_t s) { status = e ? -2 : s; }));
    io.run();
    return status;
  }

  std::vector<std::string> baseBuild(std::vector<std::string> more = {}) {
    std::vector<std::string> w{"base", "build", "--agent", "codex", "--data-root", data().string()};
    w.insert(w.end(), more.begin(), more.end());
    return w;
  }
  std::filesystem::path data() const { return temp_ / "data"; }

  // The log's lines without their time stamps.
  Lines logLines() const {
    std::ifstream in(data() / "logs" / "nimbard.log");
    Lines lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(28));
    return lines;
  }
  std::string startLine() const {
    return "nimbard 0.0.0 started in the foreground, process " + std::to_string(::getpid()) + ".";
  }

  TempFolder temp_;
  Lines out_, err_;
  std::shared_ptr<FakeServices> services_ = std::make_shared<FakeServices>();
  std::optional<NimbarError> startFailure_, configFailure_;
  std::optional<std::string> asked_;
  std::string made_;
};

TEST_F(ForegroundRunnerTest, VersionHelpAndUsage) {
  auto r = runner();
  EXPECT_EQ(run(r, {"--version"}), 0);
  EXPECT_EQ(out_, (Lines{"nimbard 0.0.0\n"}));
  EXPECT_TRUE(err_.empty());
  out_.clear();
  EXPECT_EQ(run(r, {"help"}), 0);
  EXPECT_EQ(out_, (Lines{ForegroundArguments::usage() + "\n" + std::string(ForegroundArguments::debugUsage) + "\n"}));
  out_.clear();
  EXPECT_EQ(run(r, {"image", "make"}), 64);
  EXPECT_EQ(err_, (Lines{"error: Unknown command \"image make\".\n", r.usageText() + "\n"}));
  r.allowsDebugOptions = false;
  EXPECT_EQ(r.usageText(), ForegroundArguments::usage());
}

TEST_F(ForegroundRunnerTest, BaseBuildRecoversThenBuildsAndReports) {
  services_->vms = {"vm-001", "vm-002"};
  services_->builds = {"build_A"};
  services_->staging = {"/s/1"};
  BuildReport built{"build_B", BuildReport::Outcome::built, image("base_X", 3, "d1"), {}, {}, {}};
  services_->base = BaseBuildOutcome{built, false, 1999, 123, true, true, {}};
  auto r = runner();
  EXPECT_EQ(run(r, baseBuild()), 0);

  const Lines notes = {"The VM vm-001, left by an nimbard that stopped, is marked stopped.",
                       "The VM vm-002, left by an nimbard that stopped, is marked stopped.",
                       "The build build_A, cut by an nimbard that stopped, is marked failed (interrupted: nimbard stopped)."};
  EXPECT_EQ(err_, (Lines{notes[0] + "\n", notes[1] + "\n", notes[2] + "\n"}));
  EXPECT_EQ(out_, (Lines{"Built version 3 (base_X), digest d1. It is current now.\n",
                         "The build took 1 s and uses 123 bytes of disk.\n"}));
  EXPECT_EQ(logLines(), (Lines{startLine(), notes[0], notes[1], notes[2], "Deleted the staging folder /s/1.",
                               "Base image build of codex requested.", "Build build_B ended: built.",
                               "nimbard ended with status 0."}));
  EXPECT_EQ(services_->calls, (Lines{"recoverVMs", "recoverBuilds", "sweepStaging", "buildBase codex", "close"}));
  EXPECT_EQ(made_, data().string());
  EXPECT_EQ(asked_, std::nullopt);
  // The lock is free again.
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<DataFolderLock>>(DataFolderLock::acquire(data())));
}

TEST_F(ForegroundRunnerTest, ReportsEveryOutcome) {
  struct Case {
    std::variant<GoldenBuildOutcome, BaseBuildOutcome> outcome;
    std::int32_t status;
    Lines out, err;
    std::optional<std::string> logged;
  };
  using O = BuildReport::Outcome;
  const auto base = [](BuildReport report, std::optional<std::int64_t> disk = std::nullopt) {
    return BaseBuildOutcome{std::move(report), false, 999, disk, true, false, {}};
  };
  const Case cases[] = {
      {GoldenBuildOutcome{GoldenBuildOutcome::UsesBase{image("base_1", 4)}}, 0,
       {"The project has no image section, so its VMs use the base image base_1 (version 4). Nothing was built.\n"}, {},
       std::nullopt},
      {GoldenBuildOutcome{GoldenBuildOutcome::Reused{image("img_1", 2)}}, 0,
       {"Version 2 (img_1) has the same image key and is current. Nothing was built.\n"}, {}, std::nullopt},
      {GoldenBuildOutcome{GoldenBuildOutcome::Built{BuildReport{"build_1", O::built, {}, {}, {}, {}}}}, 0,
       {"Built version ? (?), digest -. It is current now.\n"}, {}, "Build build_1 ended: built."},
      {GoldenBuildOutcome{GoldenBuildOutcome::Built{BuildReport{"build_1", O::reused, {}, {}, {}, {}}}}, 0,
       {"A version with the same key is current.\n"}, {}, "Build build_1 ended: reused."},
      {GoldenBuildOutcome{GoldenBuildOutcome::Built{BuildReport{"build_1", O::failed, {}, "start VM", "No memory.", {}}}},
       69, {},
       {"error: The build build_1 failed at step \"start VM\": No memory.\n",
        "The previous version stays current. Read the log with: nimbar image logs build_1\n"},
       "Build build_1 ended: failed."},
      {base(BuildReport{"build_2", O::failed, {}, {}, {}, {}}), 69, {},
       {"error: The build build_2 failed.\n",
        "The previous version stays current. Read the log with: nimbar image logs build_2\n"},
       "Build build_2 ended: failed."},
      {base(BuildReport{"build_3", O::cancelled, {}, {}, {}, {}}), 69, {},
       {"The build build_3 was cancelled. The previous version stays current.\n"}, "Build build_3 ended: cancelled."},
      {base(BuildReport{"build_4", O::reused, image("base_9", 9), {}, {}, {}}), 0,
       {"Version 9 (base_9) has the same image key and is current. Nothing was built.\n"}, {},
       "Build build_4 ended: reused."},
      {base(BuildReport{"build_5", O::built, image("base_5", 5, "dd"), {}, {}, {}}), 0,
       {"Built version 5 (base_5), digest dd. It is current now.\n", "The build took 0 s.\n"}, {},
       "Build build_5 ended: built."},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    services_ = std::make_shared<FakeServices>();
    out_.clear();
    err_.clear();
    std::vector<std::string> words;
    if (const auto* golden = std::get_if<GoldenBuildOutcome>(&c.outcome)) {
      services_->golden = *golden;
      words = {"image", "build", "--project", "p", "--data-root", data().string()};
    } else {
      services_->base = std::get<BaseBuildOutcome>(c.outcome);
      words = baseBuild();
    }
    auto r = runner();
    EXPECT_EQ(run(r, words), c.status);
    if (std::holds_alternative<GoldenBuildOutcome>(c.outcome)) {
      EXPECT_EQ(asked_, temp_.path().string() + "/p");  // the project folder made absolute
    }
    EXPECT_EQ(out_, c.out);
    EXPECT_EQ(err_, c.err);
    const Lines log = logLines();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[log.size() - 2] == c.logged, c.logged.has_value()) << log[log.size() - 2];
    EXPECT_EQ(log.back(), "nimbard ended with status " + std::to_string(c.status) + ".");
    std::filesystem::remove_all(data());
  }
}

TEST_F(ForegroundRunnerTest, BuildCallErrorsMapToTheirStatus) {
  const std::pair<Code, std::int32_t> cases[] = {
      {Code::invalidState, 69}, {Code::capacity, 69}, {Code::imageMissing, 69}, {Code::imageBuildFailed, 69},
      {Code::notFound, 70},     {Code::conflict, 70}, {Code::internal, 70},
  };
  for (const auto& [code, status] : cases) {
    services_ = std::make_shared<FakeServices>();
    services_->buildFailure = NimbarError(code, "It broke.");
    err_.clear();
    auto r = runner();
    EXPECT_EQ(run(r, baseBuild()), status);
    EXPECT_EQ(err_, (Lines{"error: It broke.\n"}));
    const Lines log = logLines();
    EXPECT_EQ(Lines(log.end() - 2, log.end()),
              (Lines{"The build could not run: It broke.", "nimbard ended with status " + std::to_string(status) + "."}));
    std::filesystem::remove_all(data());
  }
  services_ = std::make_shared<FakeServices>();
  services_->buildFailure = NimbarError::configInvalid({}, "Bad settings.");
  err_.clear();
  auto r = runner();
  EXPECT_EQ(run(r, baseBuild()), 78);
}

TEST_F(ForegroundRunnerTest, RecoveryFailureEndsBeforeTheBuild) {
  services_->recoveryFailure = NimbarError(Code::internal, "The database is gone.");
  auto r = runner();
  EXPECT_EQ(run(r, baseBuild()), 70);
  EXPECT_EQ(err_, (Lines{"error: Nimbar could not recover after a stopped nimbard.\n", "error: The database is gone.\n"}));
  EXPECT_EQ(logLines(), (Lines{startLine(), "Recovery failed: The database is gone.", "nimbard ended with status 70."}));
  EXPECT_EQ(services_->calls, (Lines{"recoverVMs", "close"}));
}

TEST_F(ForegroundRunnerTest, CancelledBeforeTheStartBuildsNothing) {
  asio::cancellation_signal cancel;
  services_->onSweep = [&] { cancel.emit(asio::cancellation_type::terminal); };
  auto r = runner();
  EXPECT_EQ(run(r, baseBuild(), &cancel), 69);
  EXPECT_EQ(err_, (Lines{"The build was cancelled before it started.\n"}));
  EXPECT_EQ(services_->calls, (Lines{"recoverVMs", "recoverBuilds", "sweepStaging", "close"}));
  EXPECT_EQ(logLines(), (Lines{startLine(), "nimbard ended with status 69."}));
}

TEST_F(ForegroundRunnerTest, FailedStartWritesNoEndLineAndFreesTheLock) {
  startFailure_ = NimbarError(Code::internal, "The database could not be opened: disk full");
  auto r = runner();
  EXPECT_EQ(run(r, baseBuild()), 70);
  EXPECT_EQ(err_, (Lines{"error: The database could not be opened: disk full\n"}));
  EXPECT_EQ(logLines(), (Lines{startLine(), "Start-up failed: The database could not be opened: disk full"}));
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<DataFolderLock>>(DataFolderLock::acquire(data())));
}

TEST_F(ForegroundRunnerTest, HeldDataFolderEndsWith75AndNoLog) {
  std::filesystem::create_directories(data());
  auto held = DataFolderLock::acquire(data(), 4242);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<DataFolderLock>>(held));
  auto r = runner();
  EXPECT_EQ(run(r, baseBuild()), 75);
  EXPECT_EQ(err_, (Lines{"error: " + DataFolderLock::busyMessage(data(), 4242) + "\n"}));
  EXPECT_FALSE(std::filesystem::exists(data() / "logs" / "nimbard.log"));
  EXPECT_TRUE(services_->calls.empty());
}

TEST_F(ForegroundRunnerTest, StartUpStepFailuresTouchNeitherLockNorLog) {
  // An unrecorded project: the short sentence with the absolute folder, whatever the resolver said.
  configFailure_ = NimbarError(Code::notFound, "No project is recorded for this folder or any above it.");
  auto r = runner();
  EXPECT_EQ(run(r, {"image", "build", "--project", "a/../b", "--data-root", data().string()}), 64);
  EXPECT_EQ(err_, (Lines{"error: No project is recorded for " + temp_.path().string() + "/b.\n"}));
  // The same error for a base build is an ordinary failure.
  err_.clear();
  EXPECT_EQ(run(r, baseBuild()), 70);
  configFailure_.reset();

  // A golden request refused (no project id behind the folder) ends before the data folder.
  r.configurationLoader = [](const ForegroundRunner&, const ForegroundOptions&, const std::optional<std::string>&) {
    return ResolvedConfiguration{};
  };
  err_.clear();
  EXPECT_EQ(run(r, {"image", "build", "--project", "/p", "--data-root", data().string()}), 70);
  EXPECT_EQ(err_, (Lines{"error: No project is recorded for /p.\n"}));

  // Outside the install folder, without --app-contents.
  auto outside = runner(std::nullopt);
  err_.clear();
  EXPECT_EQ(run(outside, baseBuild()), 70);
  EXPECT_EQ(err_, (Lines{"error: nimbard runs outside the Nimbar app, so it cannot find the guest binary and the agent "
                         "definitions.\n"}));
  EXPECT_FALSE(std::filesystem::exists(data()));

  // A configuration failure with diagnostics: the message, then the rendered diagnostics.
  const Diagnostic d((temp_ / "cfg" / "config.yaml").string(), 3, 5, "vm.memory", "bad value");
  configFailure_ = NimbarError::configInvalid({d}, "The Global settings file is not valid, so no run can start.");
  err_.clear();
  EXPECT_EQ(run(r = runner(), baseBuild()), 78);
  ASSERT_EQ(err_.size(), 2u);
  EXPECT_EQ(err_[0], "error: The Global settings file is not valid, so no run can start.\n");
  EXPECT_EQ(err_[1], d.render(temp_.path().string()) + "\n");
  EXPECT_TRUE(services_->calls.empty());
}

TEST_F(ForegroundRunnerTest, ResolvesOptionPathsAgainstTheEnvironment) {
  auto r = runner(std::nullopt);
  ForegroundOptions options;
  options.appContents = "~/inst";
  options.guestBinary = "g/./bin";
  const auto found = r.resources(options);
  EXPECT_EQ(found.agents, temp_ / "inst" / "resources" / "agents");
  EXPECT_EQ(found.guestBinary, temp_ / "g" / "bin");
  options.dataRoot = "d";
  EXPECT_EQ(r.openDataFolder(options, ResolvedConfiguration{}).root(), temp_ / "d");

  ResolvedConfiguration configured;
  configured.settings.storage = ConfigGlobal::Storage{};
  configured.settings.storage->root = "~/from-settings";
  EXPECT_EQ(r.openDataFolder(ForegroundOptions{}, configured).root(), temp_ / "from-settings");
  EXPECT_EQ(r.openDataFolder(ForegroundOptions{}, ResolvedConfiguration{}).root(),
            temp_ / ".local/share/nimbar-preview");
}

TEST_F(ForegroundRunnerTest, SettingsComeFromTheSettingsFolder) {
  auto r = runner();
  ForegroundOptions options;
  options.configRoot = "cfg";
  // No settings files: the defaults, with their hash, and no project.
  const auto defaults = settingsConfiguration(r, options, std::nullopt);
  EXPECT_EQ(defaults.configHash.size(), 64u);
  EXPECT_EQ(defaults.project, std::nullopt);
  EXPECT_FALSE(defaults.settings.storage && defaults.settings.storage->root);  // XDG_DATA_HOME decides

  std::filesystem::create_directories(temp_ / "cfg" / "projects" / "web-3f9a2c");
  std::filesystem::create_directories(temp_ / "code" / "web");
  std::ofstream(temp_ / "cfg" / "config.yaml")
      << "schema: 1\nkind: Global\nvm:\n  memoryBudgetPercent: 40\nstorage:\n  root: ~/data\n";
  std::ofstream(temp_ / "cfg" / "projects" / "web-3f9a2c" / "config.yaml")
      << "schema: 1\nkind: Project\nproject:\n  id: web-3f9a2c\n  name: web\n  path: " << (temp_ / "code" / "web").string()
      << "\n";
  const auto global = settingsConfiguration(r, options, std::nullopt);
  ASSERT_TRUE(global.settings.vm && global.settings.vm->memoryBudgetPercent);
  EXPECT_EQ(*global.settings.vm->memoryBudgetPercent, 40);
  EXPECT_EQ(global.settings.storage->root, "~/data");
  EXPECT_NE(global.configHash, defaults.configHash);

  const auto project = settingsConfiguration(r, options, (temp_ / "code" / "web" / "src").string());
  ASSERT_TRUE(project.project.has_value());
  EXPECT_EQ(project.project->projectID, "web-3f9a2c");
  EXPECT_EQ(project.project->recordedProjectPath, (temp_ / "code" / "web").string());
  EXPECT_TRUE(project.project->parsed);
  EXPECT_FALSE(project.project->hasImageKey);
  EXPECT_EQ(project.project->schema, 1);

  // The project's image section reaches the folded image the golden request is made from.
  std::ofstream(temp_ / "cfg" / "projects" / "web-3f9a2c" / "config.yaml")
      << "schema: 1\nkind: Project\nproject:\n  id: web-3f9a2c\n  name: web\n  path: " << (temp_ / "code" / "web").string()
      << "\nimage:\n  disk: 20GB\n";
  const auto withImage = settingsConfiguration(r, options, (temp_ / "code" / "web").string());
  EXPECT_TRUE(withImage.project->hasImageKey);
  EXPECT_EQ(withImage.image.disk, "20GB");

  auto e = ::nimbar::testing::errorOf([&] { settingsConfiguration(r, options, "/elsewhere"); });
  EXPECT_EQ(e.code(), Code::notFound);
  EXPECT_EQ(e.message(), "No project is recorded for /elsewhere.");

  // A broken Global file refuses every command, and its findings are printed after the message.
  std::ofstream(temp_ / "cfg" / "config.yaml") << "schema: 1\nkind: Global\nvm: [\n";
  e = ::nimbar::testing::errorOf([&] { settingsConfiguration(r, options, std::nullopt); });
  EXPECT_EQ(e.code(), Code::configInvalid);
  EXPECT_EQ(e.message(), "The Global settings file is not valid, so no run can start. 1 error.");
  ASSERT_EQ(e.diagnostics().size(), 1u);
  r.fail(e);
  ASSERT_FALSE(err_.empty());
  EXPECT_NE(err_.back().find("~/cfg/config.yaml:4:1: error: YAML syntax error"), std::string::npos) << err_.back();
}

// Serve mode with a fake environment: each start-up failure, its lines and its status.
class ServeModeTest : public ForegroundRunnerTest {
 protected:
  ForegroundRunner serveRunner() {
    ForegroundRunner r = runner();
    ServeEnvironment env;
    env.makeServices = [this](const ServeSetup&) -> asio::awaitable<ServeGraph> {
      if (startFailure_) throw *startFailure_;
      ServeGraph graph;
      graph.core = services_;
      graph.services.runs = std::make_shared<InterimRunControl>([this] {
        if (runFailure) throw *runFailure;
        return recovered;
      });
      graph.services.reader = std::make_shared<StoredRunReader>(nullptr);
      co_return graph;
    };
    env.policy = [this] {
      if (teamIdentifier) return PeerPolicy::release(*teamIdentifier);
      return PeerPolicy::debug();
    };
    env.target = [this](const std::optional<std::string>& root) {
      targetRoot = root;
      return listenerTarget;
    };
    env.ready = [this](DaemonListener&) { readyCalls++; };
    r.serveEnvironment = env;
    return r;
  }
  std::vector<std::string> serveWords() { return {"serve", "--root", "settings", "--data-root", data().string()}; }
  Lines serveLog() {
    Lines lines = logLines();
    for (auto& l : lines) l = l.substr(0, l.find(", process"));
    return lines;
  }

  std::optional<std::string> teamIdentifier;
  std::optional<NimbarError> runFailure;
  std::vector<RunID> recovered;
  std::optional<std::string> targetRoot;
  DaemonListener::Target listenerTarget = DaemonListener::Target::anonymous();
  int readyCalls = 0;
};

TEST_F(ServeModeTest, StartUpFailuresEndWithTheirLinesAndStatuses) {
  const std::string started = "nimbard 0.0.0 started as a service";
  {
    SCOPED_TRACE("an empty team identifier");
    teamIdentifier = "";
    auto r = serveRunner();
    EXPECT_EQ(run(r, serveWords()), 70);
    EXPECT_EQ(serveLog(), (Lines{started, "Start-up failed: This build has no valid team identifier, so Nimbar will not connect."}));
    EXPECT_EQ(err_, (Lines{"error: This build has no valid team identifier, so Nimbar will not connect.\n"}));
    teamIdentifier.reset();
  }
  std::filesystem::remove(data() / "logs" / "nimbard.log");
  err_.clear();
  {
    SCOPED_TRACE("the service graph");
    startFailure_ = NimbarError(Code::configInvalid, "no graph");
    auto r = serveRunner();
    EXPECT_EQ(run(r, serveWords()), 78);
    EXPECT_EQ(serveLog(), (Lines{started, "Start-up failed: no graph"}));
    startFailure_.reset();
  }
  std::filesystem::remove(data() / "logs" / "nimbard.log");
  err_.clear();
  {
    SCOPED_TRACE("run recovery");
    runFailure = NimbarError(Code::invalidState, "cannot recover");
    auto r = serveRunner();
    EXPECT_EQ(run(r, serveWords()), 69);
    EXPECT_EQ(serveLog(), (Lines{started, "Recovery failed: cannot recover"}));
    EXPECT_EQ(err_, (Lines{"error: Nimbar could not recover after a stopped nimbard.\n", "error: cannot recover\n"}));
    EXPECT_EQ(services_->calls, (Lines{"close"}));
    runFailure.reset();
  }
  std::filesystem::remove(data() / "logs" / "nimbard.log");
  err_.clear();
  services_->calls.clear();
  {
    SCOPED_TRACE("the listener: a signed policy without a requirement");
    auto r = serveRunner();
    r.serveEnvironment.policy = [] { return PeerPolicy(PeerPolicy::Signed{""}); };
    EXPECT_EQ(run(r, serveWords()), 70);
    const Lines log = serveLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].rfind("The listener could not open: ", 0), 0u);
    EXPECT_EQ(services_->calls, (Lines{"recoverBuilds", "sweepStaging", "close"}));
  }
  // Every path released the lock.
  auto attempt = DataFolderLock::acquire(data(), 1);
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<DataFolderLock>>(attempt));
}

TEST_F(ServeModeTest, RecoversListensAndStopsOnCancellation) {
  recovered = {*RunID::fromRawValue("run_01HZX" + std::string(20, '0') + "B")};
  services_->builds = {"build_1"};
  services_->staging = {"/data/staging/x"};
  auto r = serveRunner();
  // A signal during start-up, handed over as the process entry does (posted to the command's
  // thread): the stop follows as soon as serve waits.
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::int32_t status = -1;
  asio::co_spawn(io, r.run(serveWords()),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::int32_t s) { status = e ? -2 : s; }));
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(targetRoot, std::optional<std::string>((temp_ / "settings").string()));
  EXPECT_EQ(readyCalls, 1);
  const std::string runLine = "The run " + recovered[0].rawValue() + ", left by an nimbard that stopped, is Interrupted.";
  const std::string buildLine =
      "The build build_1, cut by an nimbard that stopped, is marked failed (interrupted: nimbard stopped).";
  EXPECT_EQ(serveLog(), (Lines{"nimbard 0.0.0 started as a service", runLine, buildLine,
                               "Deleted the staging folder /data/staging/x.", "Listening on an anonymous listener.",
                               "Stopping: the signal arrived.", "nimbard ended with status 0."}));
  EXPECT_EQ(err_, (Lines{runLine + "\n", buildLine + "\n"}));
  EXPECT_EQ(services_->calls, (Lines{"recoverBuilds", "sweepStaging", "close"}));
}

TEST_F(ServeModeTest, ADebugServeWithoutARootOpensNothing) {
  auto r = serveRunner();
  EXPECT_EQ(run(r, {"serve", "--data-root", data().string()}), 64);
  EXPECT_EQ(err_.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(data() / "nimbard.lock"));
}
}  // namespace
}  // namespace nimbar::daemon
