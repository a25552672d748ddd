#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "daemon/nimbard/services/interim_run_control.h"
#include "daemon/nimbard/services/serve_services.h"
#include "daemon/nimbard/services/serve_state.h"
#include "daemon/nimbard/services/stored_config.h"
#include "daemon/nimbard/services/stored_readers.h"
#include "storage/blobs/blob_store.h"
#include "storage/events/event_log.h"
#include "storage/stores/tests/store_fixture.h"

namespace nimbar::daemon {
namespace {

using storage::testing::runId;
using Code = NimbarError::Code;

template <class F>
NimbarError thrown(F f) {
  try {
    f();
  } catch (const NimbarError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return NimbarError(Code::internal, "");
}

TEST(ServeState, RefusesStartsOnceStoppingAndNeverCountsBelowZero) {
  ServeState s;
  EXPECT_TRUE(s.beginStart());
  EXPECT_EQ(s.startsInFlight(), 1);
  s.beginStop();
  EXPECT_FALSE(s.beginStart());
  EXPECT_EQ(s.startsInFlight(), 1);
  s.endStart();
  s.endStart();
  EXPECT_EQ(s.startsInFlight(), 0);
  EXPECT_TRUE(s.isStopping());
}

TEST(Fallbacks, AnswerTheirFixedSentencesAndDefaults) {
  const std::vector<std::pair<NimbarError, std::string>> table{
      {UnavailableImageBuilds::error(), "Image builds through the Nimbar daemon are not available in this build."},
      {UnavailableGoldenImages::error(), "Golden images are not available in this build of Nimbar."},
      {UnavailableCredentials::error(), "Credentials are not available in this build of Nimbar."},
      {UnavailableAllow::error(), "Allow is not available in this build of Nimbar."},
      {UnavailableAllow::settingsError(), "Run settings are not available in this build of Nimbar."},
      {UnavailableChanges::error(), "Changes are not available in this build of Nimbar."},
      {UnavailableAdvice::error(), "Advice is not available in this daemon."},
      {UnavailableEvents::error(), "Events are not available in this build of Nimbar."},
      {UnavailableMcp::error(), "This version of Nimbar cannot manage MCP servers yet."},
      {UnavailableMemory::error(), "This version of Nimbar cannot show memory yet."}};
  for (const auto& [error, message] : table) {
    EXPECT_EQ(error.code(), Code::invalidState);
    EXPECT_EQ(error.message(), message);
  }
  UnavailableEvents events;
  EXPECT_EQ(thrown([&] { events.allEvents({}); }).message(), UnavailableEvents::error().message());
  UnavailableAllow allow;
  nimbar::Run run;
  run.networkMode = NetworkMode::open;
  EXPECT_EQ(allow.networkMode(run), NetworkMode::open);

  ServeServices bundle;
  EXPECT_EQ(bundle.outputFolder(runId('1')), std::nullopt);
  EXPECT_FALSE(bundle.ending(runId('1')));
  const NimbarError label = thrown([&] { bundle.setRunLabel(runId('1'), std::nullopt, true); });
  EXPECT_EQ(label.code(), Code::internal);
  EXPECT_EQ(label.message(), "Run labels are not available.");
}

TEST(InterimRunControl, RefusesRunsAndOffersNoEndedRunForResumption) {
  bool recovered = false;
  InterimRunControl runs([&] {
    recovered = true;
    return std::vector<RunID>{runId('1')};
  });
  EXPECT_EQ(thrown([&] { runs.stop(runId('1')); }).message(), "Runs are not available in this build of Nimbar.");
  EXPECT_EQ(thrown([&] { runs.pause(runId('1')); }).message(),
            "The run " + runId('1').rawValue() + " cannot be paused.");
  EXPECT_TRUE(runs.activeRuns().empty());
  EXPECT_EQ(runs.recover().size(), 1u);
  EXPECT_TRUE(recovered);
  nimbar::Run ended;
  ended.id = runId('1');
  ended.state = RunState::completed;
  nimbar::Run live = ended;
  live.id = runId('2');
  live.state = RunState::running;
  const auto refusals = runs.resumeRefusals(std::vector<nimbar::Run>{ended, live});
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals.at(ended.id.rawValue()), "Runs are not available in this build of Nimbar.");
}

class StoredReaders : public storage::testing::StoreTest {
 protected:
  std::shared_ptr<storage::NimbarDatabase> shared{std::shared_ptr<storage::NimbarDatabase>(), &db};
};

TEST_F(StoredReaders, ListFiltersAndPagesInTheQuery) {
  for (int i = 0; i < 3; ++i) addRun(runId(static_cast<char>('A' + i)), RunState::completed, "p1");
  addRun(runId('M'), RunState::running, "p1");
  addRun(runId('N'), RunState::completed, "p2");
  StoredRunReader reader(shared);
  RunListRequest request;
  request.projectId = "p1";
  request.states = std::vector<RunState>{RunState::completed};
  request.limit = 2;
  request.offset = 1;
  const auto runs = reader.list(request);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].id, runId('B'));
  EXPECT_EQ(runs[1].id, runId('A'));
  request.states = std::vector<RunState>{};
  EXPECT_TRUE(reader.list(request).empty());
  EXPECT_EQ(reader.list(RunListRequest{}).size(), 5u);
  EXPECT_EQ(reader.get(runId('N'))->projectId, "p2");
  EXPECT_EQ(reader.get(runId('Z')), std::nullopt);
}

TEST_F(StoredReaders, EventReaderNamesMissingRunsAndEvents) {
  addRun(runId('A'));
  StoredEvents events(shared);
  EXPECT_EQ(thrown([&] { events.networkCoverage(runId('B')); }).message(),
            "The run " + runId('B').rawValue() + " does not exist.");
  EXPECT_EQ(events.networkCoverage(runId('A')).connections, 0);
  EventBlobRequest blob;
  blob.eventId = 1;
  blob.name = "BODY";
  EXPECT_EQ(thrown([&] { events.eventBlob(blob, runId('A')); }).message(), "The event does not exist.");
  EventsRequest page;
  EXPECT_EQ(thrown([&] { events.events(page, runId('B')); }).code(), Code::notFound);
  EXPECT_TRUE(events.events(page, runId('A')).events.empty());

  InterimAllow allow(shared);
  nimbar::Run run = *StoredRunReader(shared).get(runId('A'));
  EXPECT_EQ(allow.networkMode(run), run.networkMode);

  storedSetRunLabel(db, runId('A'), std::optional<std::string>("Title"), true);
  EXPECT_EQ(StoredRunReader(shared).get(runId('A'))->title, "Title");
  EXPECT_EQ(thrown([&] { storedSetRunLabel(db, runId('B'), std::nullopt, true); }).code(), Code::notFound);
}

TEST_F(StoredReaders, EventBlobsComeFromTheBlobStoreCutAtFourMebibytes) {
  addRun(runId('A'));
  const storage::BlobStore blobs(folder);
  const std::string big(EventBlobRequest::maxBytes + 1, 'b');
  const std::string bigHash = blobs.put(big);
  const std::string smallHash = blobs.put("small");
  write([&](storage::Connection& c) {
    Event e;
    e.runId = runId('A');
    e.kind = EventKind::tool;
    e.source = EventSource::hostGateway;
    e.trust = Trust::host;
    e.summary = "s";
    e.blobs = RecordJSON(RecordJSON::Object{{"BODY", RecordJSON(bigHash)}, {"HEAD", RecordJSON(smallHash)},
                                            {"GONE", RecordJSON(std::string(64, 'c'))}});
    storage::appendEvent(c, e, std::nullopt);
  });
  StoredEvents events(shared, blobs);
  EventBlobRequest request;
  request.runId = runId('A').rawValue();
  request.eventId = 1;
  request.name = "BODY";
  const EventBlobReply cut = events.eventBlob(request, runId('A'));
  EXPECT_EQ(cut.data.size(), static_cast<std::size_t>(EventBlobRequest::maxBytes));
  EXPECT_EQ(cut.data.size(), 4'194'304u);
  EXPECT_TRUE(cut.cut);
  const auto text = [](const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); };
  EXPECT_EQ(text(cut.data), big.substr(0, cut.data.size()));
  request.name = "HEAD";
  const EventBlobReply whole = events.eventBlob(request, runId('A'));
  EXPECT_EQ(text(whole.data), "small");
  EXPECT_FALSE(whole.cut);
  request.name = "NONE";
  EXPECT_EQ(thrown([&] { events.eventBlob(request, runId('A')); }).message(), "The event has no blob of that name.");
  // A blob the event names but the store lost is a read failure, never an empty reply.
  request.name = "GONE";
  EXPECT_NE(thrown([&] { events.eventBlob(request, runId('A')); }).message(), "");
  request.name = "BODY";
  EXPECT_EQ(thrown([&] { StoredEvents(shared, std::nullopt).eventBlob(request, runId('B')); }).message(),
            "The run " + runId('B').rawValue() + " does not exist.");
}


class StoredConfigTest : public storage::testing::StoreTest {
 protected:
  std::string home = (tmp / "home").string();
  std::string root = home + "/.nimbar-preview";
  std::shared_ptr<config::ConfigStore> store;
  void SetUp() override {
    std::filesystem::create_directories(home);
    store = std::make_shared<config::ConfigStore>(home, std::nullopt,
                                                  std::make_shared<config::LocalConfigStoreFileSystem>(root),
                                                  8ULL << 30, [] { return config::ConfigSnapshot::Clock::now(); });
  }
};

TEST_F(StoredConfigTest, ReadsChecksAndSavesRealFilesRefusingLinksAndStaleBases) {
  StoredConfigFiles files(store);
  const std::string global = root + "/config.yaml";
  const ConfigFileText absent = files.read(global);
  EXPECT_FALSE(absent.exists);
  EXPECT_EQ(absent.hash, "");
  EXPECT_TRUE(files.validate(global, "schema: 1\nkind: Global\n").empty());
  EXPECT_FALSE(files.validate(global, "schema: 1\nkind: Global\nnope: 1\n").empty());
  const ConfigSaveResult saved = files.save(global, "schema: 1\nkind: Global\n", "");
  EXPECT_EQ(files.read(global).hash, saved.hash);
  // An empty base hash says "no file yet": with a file there it is a conflict, nothing written.
  EXPECT_EQ(thrown([&] { files.save(global, "schema: 1\nkind: Global\n# mine\n", ""); }).code(), Code::conflict);
  EXPECT_NE(files.save(global, "schema: 1\nkind: Global\n# mine\n", saved.hash).hash, saved.hash);
  // A link where the file should be is refused, never followed.
  std::filesystem::remove(global);
  std::ofstream((tmp / "elsewhere.yaml").string()) << "schema: 1\nkind: Global\n";
  std::filesystem::create_symlink(tmp / "elsewhere.yaml", global);
  EXPECT_NE(thrown([&] { files.read(global); }).message(), "");
}

TEST_F(StoredConfigTest, EffectiveConfigKnowsOnlyClaudeCodeAndStoredProjects) {
  EXPECT_EQ(thrown([&] { storedEffectiveConfig(db, *store, "", "codex"); }).message(), "The agent codex does not exist.");
  EXPECT_EQ(thrown([&] { storedEffectiveConfig(db, *store, "p9", "claude-code"); }).message(),
            "The project p9 does not exist.");
  const std::string json = storedEffectiveConfig(db, *store, "", "");
  EXPECT_TRUE(json.starts_with("{")) << json.substr(0, 40);
}

}  // namespace
}  // namespace nimbar::daemon
