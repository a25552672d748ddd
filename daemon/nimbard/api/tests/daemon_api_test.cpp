// The API over real sockets: a real listener exporting DaemonAPI, the app's real connection, and
// fake services that record their calls.
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <tuple>

#include "config/files/config_root.h"
#include "config/store/config_store.h"
#include "config/store/config_store_file_system.h"
#include "daemon/nimbard/api/credentials/credential_calls.h"
#include "daemon/nimbard/api/daemon_api.h"
#include "daemon/nimbard/api/files/import_call.h"
#include "daemon/nimbard/api/signin/signin_calls.h"
#include "daemon/nimbard/api/frame/request_checks.h"
#include "daemon/nimbard/services/interim_run_control.h"
#include "daemon/nimbard/services/stored_config.h"
#include "kit/log/capturing_sink.h"
#include "kit/run/daemon_stopping.h"
#include "kit/xpc/daemon_calls.h"
#include "kit/xpc/daemon_connection.h"
#include "kit/xpc/daemon_info.h"
#include "kit/xpc/daemon_listener.h"

namespace nimbar::daemon {
namespace {

using Code = NimbarError::Code;
using namespace std::chrono_literals;

template <class... A>
std::vector<XPCArgument> argv(A&&... a) {
  std::vector<XPCArgument> v;
  (v.push_back(std::forward<A>(a)), ...);
  return v;
}

RunID runId(char last) { return *RunID::fromRawValue("run_01HZX" + std::string(20, '0') + last); }

Run storedRun(char last, RunState state) {
  Run r;
  r.id = runId(last);
  r.projectId = "p1";
  r.agentId = "claude-code";
  r.state = state;
  r.cwd = "/work";
  return r;
}

// A gate a fake holds a call at until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void pass() {
    std::unique_lock l(m);
    ++waiting;
    cv.notify_all();
    cv.wait_for(l, 10s, [&] { return open; });
  }
  void waitForWaiter() {
    std::unique_lock l(m);
    cv.wait_for(l, 10s, [&] { return waiting > 0; });
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
};


// The calls the fakes saw, in order, as readable lines.
struct Seen {
  std::mutex m;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard l(m);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard l(m);
    return std::exchange(lines, {});
  }
};

class FakeImages : public UnavailableImageBuilds {
 public:
  explicit FakeImages(Seen& seen) : seen_(seen) {}
  std::size_t logBytes = 10;
  bool logEnded = true;
  ImageStatusReply status(const ImageRequest& r) override {
    seen_.add("status " + r.projectRoot + " " + r.agentId);
    return {};
  }
  BuildStartReply buildBase(const BuildBaseRequest& r) override {
    seen_.add("buildBase " + r.agentId + " " + r.baseDefinition.value_or("-"));
    return {};
  }
  std::vector<BuildSummary> list(const BuildListRequest& r) override {
    seen_.add("list " + std::to_string(r.limit) + " " + std::to_string(r.offset));
    return {};
  }
  BuildLogChunk readLog(const BuildID& b, std::int64_t offset, std::int64_t maxBytes) override {
    seen_.add("readLog " + b.rawValue() + " " + std::to_string(offset) + " " + std::to_string(maxBytes));
    BuildLogChunk chunk;
    chunk.buildId = "other";
    chunk.bytes.assign(logBytes, std::byte{'l'});
    chunk.nextOffset = 7;
    chunk.ended = logEnded;
    return chunk;
  }

 private:
  Seen& seen_;
};

class FakeGolden : public UnavailableGoldenImages {
 public:
  explicit FakeGolden(Seen& seen) : seen_(seen) {}
  UniqueFd shell;
  std::vector<CustomImageSummary> list(const std::optional<std::string>& root, const std::optional<std::string>& agent) override {
    seen_.add("list " + root.value_or("-") + " " + agent.value_or("-"));
    return {};
  }
  void cancelSession(const BuildID& id) override { seen_.add("cancel " + id.rawValue()); }
  UniqueFd openSessionShell(const BuildID& id, std::int64_t rows, std::int64_t columns) override {
    seen_.add("shell " + id.rawValue() + " " + std::to_string(rows) + "x" + std::to_string(columns));
    return std::move(shell);
  }

 private:
  Seen& seen_;
};

class FakeCredentials : public UnavailableCredentials {
 public:
  explicit FakeCredentials(Seen& seen) : seen_(seen) {}
  CredentialSummary set(const CheckedCredential& c, const Secret& secret) override {
    seen_.add("set " + c.slot.rawValue() + " " + c.label + " " + std::string(c.kind.name()) + " " +
              c.kind.headerName() + " " + c.kind.format() + " " + c.hosts.front() + " " + c.placeholderPrefix + " " +
              std::to_string(secret.size()));
    CredentialSummary s;
    s.slot = c.slot.rawValue();
    return s;
  }
  void remove(const SlotName& slot) override { seen_.add("remove " + slot.rawValue()); }
  std::optional<std::vector<CredentialSummary>> listed;
  std::vector<CredentialSummary> list() override {
    if (!listed) throw error();
    return *listed;
  }

 private:
  Seen& seen_;
};

class FakeChanges : public UnavailableChanges {
 public:
  explicit FakeChanges(Seen& seen) : seen_(seen) {}
  bool refuseDelete = false;
  ChangeSetPage changeSet(const ChangeSetRequest& r) override {
    seen_.add("changeSet " + r.changeSetId + " " + std::to_string(r.limit));
    return {};
  }
  std::vector<ChangeSetSummary> changeSets(const RunID& run) override {
    seen_.add("changeSets " + run.rawValue());
    return {};
  }
  DeleteRunReply deleteRun(const DeleteRunRequest& r) override {
    seen_.add("deleteRun " + r.runId);
    if (refuseDelete) throw NimbarError(Code::invalidState, "The run is still running.");
    return DeleteRunReply{r.runId};
  }

 private:
  Seen& seen_;
};

class FakeAllow : public UnavailableAllow {
 public:
  explicit FakeAllow(Seen& seen) : seen_(seen) {}
  SetNetworkModeReply setNetworkMode(NetworkMode, const Run& run) override {
    seen_.add("setNetworkMode " + run.id.rawValue());
    return {};
  }
  SetAgentPermissionsReply setAgentPermissions(AgentPermissionMode, const Run& run) override {
    seen_.add("setAgentPermissions " + run.id.rawValue());
    SetAgentPermissionsReply reply;
    reply.runId = run.id.rawValue();
    return reply;
  }

 private:
  Seen& seen_;
};

class FakeReader : public RunReading {
 public:
  std::mutex m;
  std::map<std::string, Run> runs;
  std::optional<RunListRequest> lastList;
  std::shared_ptr<Gate> holdGet;  // held for the run ending in 'A'
  std::vector<Run> list(const RunListRequest& request) override {
    std::lock_guard l(m);
    lastList = request;
    std::vector<Run> out;
    for (auto& [id, run] : runs) out.insert(out.begin(), run);
    return out;
  }
  std::optional<Run> get(const RunID& id) override {
    if (holdGet && id == runId('A')) holdGet->pass();
    std::lock_guard l(m);
    auto it = runs.find(id.rawValue());
    if (it == runs.end()) return std::nullopt;
    return it->second;
  }
};

class FakeRuns : public InterimRunControl {
 public:
  FakeRuns() : InterimRunControl({}) {}
  std::mutex m;
  std::vector<std::string> stops;
  std::shared_ptr<Gate> holdStart;
  std::function<RunLaunch(const Progress&)> onStart;
  std::function<UniqueFd()> onAttach;
  std::function<UniqueFd(std::int64_t, std::int64_t)> onShell;
  std::vector<std::string> typed;
  std::vector<RunID> active;
  Seen* seen = nullptr;
  std::vector<RunID> activeRuns() override {
    std::lock_guard l(m);
    return active;
  }
  LivePermissionChange setLivePermissionMode(const RunID& run, AgentLiveMode mode) override {
    if (seen) seen->add("live " + run.rawValue() + " " + std::string(enumText(mode)));
    return {mode, std::nullopt};
  }
  RunLaunch start(const StartRunRequest&, const Progress& progress) override {
    if (!onStart) throw unavailable();
    return onStart(progress);
  }
  UniqueFd attach(const RunID& run) override {
    if (onAttach) return onAttach();
    throw NimbarError(Code::notFound, "The run " + run.rawValue() + " does not exist.");
  }
  UniqueFd openShell(const RunID& run, std::int64_t rows, std::int64_t columns) override {
    if (onShell) return onShell(rows, columns);
    return InterimRunControl::openShell(run, rows, columns);
  }
  TypeContextCommandReply typeContextCommand(const RunID& run, ContextCommand command) override {
    std::lock_guard l(m);
    typed.push_back(run.rawValue() + " " + std::string(enumText(command)));
    return {true, std::nullopt};
  }
  ContextFileReply readContextFile(const RunID& run, const std::string& entry, std::int64_t index) override {
    return {run.rawValue() + " " + entry + " " + std::to_string(index), 1, false};
  }
  void stop(const RunID& run) override {
    std::lock_guard l(m);
    stops.push_back(run.rawValue());
  }
  std::vector<std::string> stopped() {
    std::lock_guard l(m);
    return stops;
  }
};

class FakeEvents : public EventReading {
 public:
  std::atomic<int> calls{0};
  EventsPage events(const EventsRequest&, const RunID&) override {
    ++calls;
    return {};
  }
  NetworkCoverage networkCoverage(const RunID& run) override {
    ++calls;
    throw NimbarError(Code::notFound, "The run " + run.rawValue() + " does not exist.");
  }
  EventBlobReply eventBlob(const EventBlobRequest&, const RunID&) override {
    ++calls;
    // The cut itself is the record's; a small blob keeps the test quick.
    return EventBlobReply::of("blob");
  }
  NetworkHostsPage networkHosts(const NetworkHostsRequest&) override {
    ++calls;
    return {};
  }
};

class FakeAdvice : public UnavailableAdvice {
 public:
  std::atomic<bool> ended{false};
  Seen* seen = nullptr;
  void forget(const RunID& run) override { seen->add("forget " + run.rawValue()); }
  void forgetIfGone(const RunID& run) override { seen->add("forgetIfGone " + run.rawValue()); }
  bool mainTurnEnded(const RunID& run) override {
    if (run == runId('Z')) throw NimbarError(Code::notFound, "The run " + run.rawValue() + " does not exist.");
    return ended.load();
  }
};

class DaemonAPITest : public ::testing::Test {
 protected:
  log::ScopedCapture quiet;  // the refusals' lines stay out of the test output
  std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>();
  std::shared_ptr<FakeRuns> runs = std::make_shared<FakeRuns>();
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  std::shared_ptr<FakeAdvice> advice = std::make_shared<FakeAdvice>();
  Seen seen;
  std::shared_ptr<FakeImages> images = std::make_shared<FakeImages>(seen);
  std::shared_ptr<FakeGolden> golden = std::make_shared<FakeGolden>(seen);
  std::shared_ptr<FakeCredentials> credentials = std::make_shared<FakeCredentials>(seen);
  std::shared_ptr<FakeChanges> changes = std::make_shared<FakeChanges>(seen);
  std::shared_ptr<FakeAllow> allow = std::make_shared<FakeAllow>(seen);
  std::shared_ptr<ServeState> state = std::make_shared<ServeState>();
  std::mutex apisMutex;
  std::vector<std::shared_ptr<DaemonAPI>> apis;
  std::unique_ptr<DaemonListener> listener;
  std::shared_ptr<DaemonConnection> conn;
  asio::thread_pool pool{4};

  std::function<std::optional<std::vector<AgentDefinition::SignInSlot>>(const std::string&)> agentSlots =
      [](const std::string&) -> std::optional<std::vector<AgentDefinition::SignInSlot>> {
    throw UnavailableAgentCredentials::error();
  };
  std::shared_ptr<HostKeychainLinking> keychain = std::make_shared<RefusingHostKeychainLinks>();
  std::shared_ptr<ConfigFileServing> configFiles = std::make_shared<UnavailableConfigFiles>();

  void SetUp() override {
    ServeServices services;
    services.agentCredentials = [this](const std::string& agent) { return agentSlots(agent); };
    services.hostKeychain = keychain;
    services.config = configFiles;
    services.runs = runs;
    services.reader = reader;
    services.events = events;
    services.advice = advice;
    services.images = images;
    services.goldenImages = golden;
    services.credentials = credentials;
    services.changes = changes;
    services.allow = allow;
    advice->seen = &seen;
    runs->seen = &seen;
    services.setRunLabel = [this](const RunID& id, const std::optional<std::optional<std::string>>& title,
                                  std::optional<bool> pinned) {
      std::lock_guard l(reader->m);
      nimbar::Run& r = reader->runs.at(id.rawValue());
      if (title) r.title = *title;
      if (pinned) r.pinned = *pinned;
    };
    listener = std::make_unique<DaemonListener>(DaemonListener::Target::anonymous(), PeerPolicy::debug(),
                                                [this, services] {
                                                  auto api = std::make_shared<DaemonAPI>(services, state);
                                                  std::lock_guard l(apisMutex);
                                                  apis.push_back(api);
                                                  return api;
                                                });
    listener->resume();
    conn = DaemonConnection::create(listener->endpoint(), PeerPolicy::debug());
  }
  void TearDown() override {
    conn->close();
    pool.join();
  }
  void addRun(char last, RunState s) {
    std::lock_guard l(reader->m);
    reader->runs[runId(last).rawValue()] = storedRun(last, s);
  }

  template <class R>
  std::future<R> start(std::string_view selector, std::vector<XPCArgument> args) {
    return asio::co_spawn(pool, conn->send<R>("test", selector, std::move(args)), asio::use_future);
  }
  template <class R>
  R call(std::string_view selector, std::vector<XPCArgument> args) {
    return start<R>(selector, std::move(args)).get();
  }
  template <class R = DaemonInfo>
  NimbarError refusal(std::string_view selector, std::vector<XPCArgument> args) {
    try {
      call<R>(selector, std::move(args));
    } catch (const NimbarError& e) {
      return e;
    }
    ADD_FAILURE() << selector << " was answered";
    return NimbarError(Code::internal, "");
  }
  NimbarError terminalRefusal(std::string_view selector, std::vector<XPCArgument> args) {
    try {
      asio::co_spawn(pool, conn->sendForTerminal("test", selector, std::move(args), "no terminal"), asio::use_future)
          .get();
    } catch (const NimbarError& e) {
      return e;
    }
    ADD_FAILURE() << selector << " gave a terminal";
    return NimbarError(Code::internal, "");
  }
  std::shared_ptr<DaemonAPI> firstAPI() {
    std::lock_guard l(apisMutex);
    return apis.at(0);
  }
  static StartRunRequest startRequest() {
    StartRunRequest r;
    r.agentId = "claude-code";
    r.projectRoot = "/p";
    r.workingFolder = "/p";
    return r;
  }
  void waitForStops(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (runs->stopped().size() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  // Junk of each argument's kind.
  static std::vector<XPCArgument> junk(const XPCMethod& m) {
    std::vector<XPCArgument> args;
    for (XPCArgumentKind k : m.arguments()) {
      switch (k) {
        case XPCArgumentKind::text: args.push_back(xpcText("junk")); break;
        case XPCArgumentKind::wholeNumber: args.push_back(xpcNumber(-7)); break;
        case XPCArgumentKind::fileHandles: args.push_back(xpcFiles({})); break;
        default: args.push_back(xpcJSONData("{junk")); break;
      }
    }
    return args;
  }
};

TEST_F(DaemonAPITest, HelloAnswersTheProtocolAndVersionAndLogsAtDebug) {
  log::ScopedCapture capture;
  const DaemonInfo info = call<DaemonInfo>("helloWithClientVersion:reply:", argv(xpcNumber(1)));
  EXPECT_EQ(info.protocolVersion, 37);
  EXPECT_EQ(info.daemonVersion, "0.0.0");
  EXPECT_EQ(XPCEnvelope::encode(info), R"({"daemonVersion":"0.0.0","protocolVersion":37})");
  addRun('B', RunState::completed);
  call<RunSummary>("stopRunWithRunId:reply:", argv(xpcText(runId('B').rawValue())));
  refusal<std::vector<RunSummary>>("listRunsWithFilter:reply:", argv(xpcJSONData(R"({"limit":0,"offset":0})")));
  // The own-path calls write no line.
  terminalRefusal("attachRunWithRunId:reply:", argv(xpcText("x")));
  std::vector<log::Record> daemonLines;
  for (const auto& r : capture.records()) {
    if (r.message.starts_with("daemon ")) daemonLines.push_back(r);
  }
  ASSERT_EQ(daemonLines.size(), 3u);
  std::sort(daemonLines.begin(), daemonLines.end(), [](auto& a, auto& b) { return a.message < b.message; });
  EXPECT_TRUE(daemonLines[0].message.starts_with("daemon hello ok "));
  EXPECT_EQ(daemonLines[0].level, log::Level::debug);
  EXPECT_EQ(daemonLines[0].category, "api");
  EXPECT_TRUE(daemonLines[1].message.starts_with("daemon listRuns refused invalidState "));
  EXPECT_TRUE(daemonLines[1].message.ends_with(" ms: The page must hold 1 to 500 runs and start at 0 or more."));
  EXPECT_EQ(daemonLines[1].level, log::Level::error);
  EXPECT_TRUE(daemonLines[2].message.starts_with("daemon stopRun ok "));
  EXPECT_EQ(daemonLines[2].level, log::Level::defaultLevel);
}

TEST_F(DaemonAPITest, TheFiveOwnPathCallsWriteNoOutcomeLine) {
  log::ScopedCapture capture;
  try {
    asio::co_spawn(pool, conn->startRun(startRequest()), asio::use_future).get();
  } catch (const NimbarError&) {
  }
  terminalRefusal("attachRunWithRunId:reply:", argv(xpcText("x")));
  terminalRefusal("openShellWithRunId:rows:columns:reply:", argv(xpcText("x"), xpcNumber(1), xpcNumber(1)));
  terminalRefusal("openImageSessionShellWithSessionId:rows:columns:reply:", argv(xpcText("x"), xpcNumber(1), xpcNumber(1)));
  const XPCMethod& effective = kDaemonMethods[static_cast<std::size_t>(DaemonMethod::effectiveConfig)];
  refusal(effective.selector, junk(effective));
  // A logged call afterwards shows the capture works.
  call<DaemonInfo>("helloWithClientVersion:reply:", argv(xpcNumber(1)));
  std::vector<std::string> daemonLines;
  for (const auto& r : capture.records()) {
    if (r.message.starts_with("daemon ")) daemonLines.push_back(r.message);
  }
  ASSERT_EQ(daemonLines.size(), 1u);
  EXPECT_TRUE(daemonLines[0].starts_with("daemon hello ok "));
}

TEST_F(DaemonAPITest, CallsAreAnsweredInCompletionOrderOnceEach) {
  addRun('A', RunState::completed);
  addRun('B', RunState::completed);
  reader->holdGet = std::make_shared<Gate>();
  auto slow = start<RunSummary>("getRunWithRunId:reply:", argv(xpcText(runId('A').rawValue())));
  reader->holdGet->waitForWaiter();
  const RunSummary fast = call<RunSummary>("getRunWithRunId:reply:", argv(xpcText(runId('B').rawValue())));
  EXPECT_EQ(fast.id, runId('B').rawValue());
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  reader->holdGet->release();
  EXPECT_EQ(slow.get().id, runId('A').rawValue());
}

TEST_F(DaemonAPITest, WatchersRunOnceAndAtOnceAfterTheEnd) {
  call<DaemonInfo>("helloWithClientVersion:reply:", argv(xpcNumber(1)));
  std::shared_ptr<DaemonAPI> api;
  {
    std::lock_guard l(apisMutex);
    api = apis.at(0);
  }
  int first = 0, removed = 0, late = 0;
  api->watch([&] { ++first; });
  api->unwatch(api->watch([&] { ++removed; }));
  api->connectionEnded();
  api->connectionEnded();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(removed, 0);
  api->watch([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST_F(DaemonAPITest, StoppingRefusesMarkedCallsBeforeReadingThemAndServesReads) {
  addRun('B', RunState::completed);
  state->beginStop();
  int refused = 0;
  for (const XPCMethod& m : kDaemonMethods) {
    const bool marked = m.id == DaemonMethod::startRun ? false : [&] {
      switch (m.id) {
        case DaemonMethod::attachRun: case DaemonMethod::openShell: case DaemonMethod::pauseRun:
        case DaemonMethod::buildImage: case DaemonMethod::buildBase: case DaemonMethod::setNetworkMode:
        case DaemonMethod::setAgentPermissions: case DaemonMethod::setAgentModel:
        case DaemonMethod::setProjectSetting: case DaemonMethod::importFiles: case DaemonMethod::removeRule:
        case DaemonMethod::allowRule: case DaemonMethod::apply: case DaemonMethod::discard: case DaemonMethod::undo:
        case DaemonMethod::deleteRun: case DaemonMethod::reportAdviceStep: case DaemonMethod::rankAdvice:
        case DaemonMethod::undoAdvice: case DaemonMethod::listCustomImages: case DaemonMethod::startImageSession:
        case DaemonMethod::openImageSessionShell: case DaemonMethod::createCustomImage:
        case DaemonMethod::renameCustomImageTag: case DaemonMethod::deleteCustomImage:
        case DaemonMethod::setCustomImageChoice: case DaemonMethod::mcpServers: case DaemonMethod::setMcpServerWay:
        case DaemonMethod::memoryOverview: case DaemonMethod::readMemoryFile: case DaemonMethod::memoryLinks:
        case DaemonMethod::setMemoryLink: case DaemonMethod::memoryProposals:
        case DaemonMethod::decideMemoryProposal: case DaemonMethod::typeContextCommand:
        case DaemonMethod::contextFiles: case DaemonMethod::readContextFile: case DaemonMethod::runDiskUse:
        case DaemonMethod::resumeApply:
          return true;
        default:
          return false;
      }
    }();
    if (!marked) continue;
    const NimbarError e = m.reply == XPCReplyKind::terminalError ? terminalRefusal(m.selector, junk(m))
                                                                  : refusal(m.selector, junk(m));
    EXPECT_TRUE(isDaemonStopping(e)) << m.selector << ": " << e.message();
    ++refused;
  }
  EXPECT_EQ(refused, 39);
  // A start is refused through the start count.
  try {
    asio::co_spawn(pool, conn->startRun(StartRunRequest{}), asio::use_future).get();
    ADD_FAILURE();
  } catch (const NimbarError& e) {
    EXPECT_TRUE(isDaemonStopping(e));
  }
  // Stop, run and event reads and listBuilds still answer with their own results.
  EXPECT_EQ(call<RunSummary>("stopRunWithRunId:reply:", argv(xpcText(runId('B').rawValue()))).id, runId('B').rawValue());
  EXPECT_EQ(call<std::vector<RunSummary>>("listRunsWithFilter:reply:", argv(xpcJSONData(""))).size(), 1u);
  call<std::vector<BuildSummary>>("listBuildsWithFilter:reply:", argv(xpcJSONData("")));
  EXPECT_EQ(refusal("adviceRecordsWithRequest:reply:", argv(xpcJSONData("{}"))).message(),
            UnavailableAdvice::error().message());
  EventsRequest page;
  page.runId = runId('B').rawValue();
  call<EventsPage>("eventsWithRequest:reply:", argv(xpcRecord(page)));
}

TEST_F(DaemonAPITest, RunIdsAndListBoundsAreCheckedAtTheirLimits) {
  addRun('B', RunState::completed);
  const std::string good = runId('B').rawValue();
  const std::vector<std::pair<std::string, bool>> ids{
      {good, true}, {"", false}, {good + "0", false}, {"img_01HZX" + std::string(20, '0') + "B", false},
      {"run_!", false}, {std::string(129, 'r'), false}};
  for (const auto& [id, ok] : ids) {
    if (ok) {
      EXPECT_EQ(call<RunSummary>("getRunWithRunId:reply:", argv(xpcText(id))).id, id);
    } else {
      const NimbarError e = refusal<RunSummary>("getRunWithRunId:reply:", argv(xpcText(id)));
      EXPECT_EQ(e.code(), Code::notFound);
      EXPECT_EQ(e.message(), "The run does not exist.");
    }
  }
  const std::string missing = runId('C').rawValue();
  EXPECT_EQ(refusal<RunSummary>("getRunWithRunId:reply:", argv(xpcText(missing))).message(),
            "The run " + missing + " does not exist.");

  const std::string page = "The page must hold 1 to 500 runs and start at 0 or more.";
  const std::vector<std::pair<std::string, std::string>> filters{
      {R"({"limit":0,"offset":0})", page},       {R"({"limit":501,"offset":0})", page},
      {R"({"limit":500,"offset":1000000})", ""}, {R"({"limit":1,"offset":-1})", page},
      {R"({"limit":1,"offset":1000001})", page}, {R"({"limit":1,"offset":0,"projectId":")" + std::string(129, 'p') + "\"}",
                                                  "The project id is too large."},
      {R"({"limit":1,"offset":0,"projectId":")" + std::string(128, 'p') + "\"}", ""}};
  for (const auto& [filter, message] : filters) {
    if (message.empty()) {
      EXPECT_NO_THROW(call<std::vector<RunSummary>>("listRunsWithFilter:reply:", argv(xpcJSONData(filter)))) << filter;
    } else {
      EXPECT_EQ(refusal<std::vector<RunSummary>>("listRunsWithFilter:reply:", argv(xpcJSONData(filter))).message(), message);
    }
  }
  const NimbarError empty = refusal<std::vector<RunSummary>>("listRunsWithFilter:reply:", argv(xpcJSONData("{}")));
  EXPECT_EQ(empty.code(), Code::internal);
  EXPECT_TRUE(empty.message().starts_with("Could not read a message: ")) << empty.message();
  call<std::vector<RunSummary>>("listRunsWithFilter:reply:", argv(xpcJSONData("")));
  EXPECT_EQ(reader->lastList->limit, 50);
  EXPECT_EQ(refusal<std::vector<RunSummary>>("listRunsWithFilter:reply:",
                                             argv(xpcJSONData(std::string(Limit::requestBytes + 1, ' '))))
                .message(),
            "The filter is too large.");
  // One byte under the limit is decoded (and fails decoding, not the size check).
  const std::string padded = R"({"limit":1,"offset":0})";
  EXPECT_NO_THROW(call<std::vector<RunSummary>>(
      "listRunsWithFilter:reply:", argv(xpcJSONData(padded + std::string(Limit::requestBytes - padded.size(), ' ')))));
}

TEST_F(DaemonAPITest, SummariesDependOnTheRunsState) {
  addRun('R', RunState::running);
  addRun('P', RunState::paused);
  addRun('C', RunState::completed);
  const auto get = [&](char c) { return call<RunSummary>("getRunWithRunId:reply:", argv(xpcText(runId(c).rawValue()))); };
  const RunSummary running = get('R'), paused = get('P'), completed = get('C');
  EXPECT_EQ(running.ending, false);
  EXPECT_EQ(running.standby, std::nullopt);
  EXPECT_EQ(paused.standby, false);
  EXPECT_EQ(paused.ending, false);
  EXPECT_EQ(completed.ending, std::nullopt);
  EXPECT_EQ(completed.resumeRefusal, "Runs are not available in this build of Nimbar.");
  EXPECT_EQ(running.resumeRefusal, std::nullopt);
  EXPECT_EQ(completed.networkMode, NetworkMode::allowlist);
  const auto list = call<std::vector<RunSummary>>("listRunsWithFilter:reply:", argv(xpcJSONData("")));
  ASSERT_EQ(list.size(), 3u);
  for (const RunSummary& s : list) {
    EXPECT_EQ(s.ending, std::nullopt);
    EXPECT_EQ(s.networkMode, NetworkMode::allowlist);
  }

  const std::string label = R"({"runId":")" + runId('C').rawValue() + R"(","title":"  Fix it  ","clearTitle":false,"pinned":true})";
  const RunSummary labelled = call<RunSummary>("setRunLabel:reply:", argv(xpcJSONData(label)));
  EXPECT_EQ(labelled.title, "Fix it");
  EXPECT_EQ(labelled.pinned, true);
  const std::string lower = "run_01hzx" + std::string(20, '0') + "z";
  EXPECT_EQ(refusal<RunSummary>("setRunLabel:reply:", argv(xpcJSONData(R"({"runId":")" + lower + R"(","clearTitle":true})")))
                .message(),
            "The run " + lower + " does not exist.");
  // Attach to a completed run: stored but not live.
  EXPECT_EQ(terminalRefusal("attachRunWithRunId:reply:", argv(xpcText(runId('C').rawValue()))).message(),
            "The run " + runId('C').rawValue() + " is not Running. Only a Running run can be attached.");
  EXPECT_EQ(refusal<RunSummary>("pauseRunWithRunId:reply:", argv(xpcText(runId('C').rawValue()))).message(),
            "The run " + runId('C').rawValue() + " cannot be paused.");
  EXPECT_EQ(terminalRefusal("openShellWithRunId:rows:columns:reply:",
                            argv(xpcText(runId('R').rawValue()), xpcNumber(1001), xpcNumber(80)))
                .message(),
            "A shell terminal needs 1 to 1000 rows and 1 to 1000 columns.");
}

TEST_F(DaemonAPITest, EventCallsCheckInOrderBeforeTheReader) {
  const std::string run = runId('B').rawValue();
  const auto ev = [&](const std::string& json) { return refusal<EventsPage>("eventsWithRequest:reply:", argv(xpcJSONData(json))); };
  const auto eventsJSON = [](std::string id, std::int64_t limit, std::optional<std::int64_t> tail) {
    EventsRequest r;
    r.runId = std::move(id);
    r.limit = limit;
    r.tail = tail;
    return XPCEnvelope::encode(r);
  };
  EXPECT_EQ(ev(eventsJSON(run, 500, 2001)).message(), "tail must be from 1 to 2000.");
  EXPECT_EQ(ev(eventsJSON("bad", 0, std::nullopt)).message(), "The run does not exist.");
  call<EventsPage>("eventsWithRequest:reply:", argv(xpcJSONData(eventsJSON(run, 500, 2000))));
  EXPECT_TRUE(ev(R"({"limit":5})").message().starts_with("Could not read a message: "));
  EXPECT_EQ(ev(std::string(Limit::requestBytes + 1, ' ')).message(), "The request is too large.");
  EXPECT_EQ(refusal<NetworkHostsPage>("networkHostsWithRequest:reply:", argv(xpcJSONData(R"({"limit":101})"))).message(),
            "limit must be from 1 to 100.");
  EXPECT_EQ(events->calls.load(), 1);  // only the valid page reached the reader
  call<NetworkHostsPage>("networkHostsWithRequest:reply:", argv(xpcJSONData(R"({"limit":100})")));
  EXPECT_EQ(refusal<NetworkCoverage>("networkCoverageWithRunId:reply:", argv(xpcText(""))).message(),
            "The run does not exist.");
  EXPECT_EQ(refusal<NetworkCoverage>("networkCoverageWithRunId:reply:", argv(xpcText(run))).message(),
            "The run " + run + " does not exist.");
  const auto blob = call<EventBlobReply>("eventBlobWithRequest:reply:",
                                         argv(xpcJSONData(R"({"runId":")" + run + R"(","eventId":1,"name":"BODY"})")));
  EXPECT_EQ(blob.data.size(), 4u);
  EXPECT_FALSE(blob.cut);
  EXPECT_EQ(refusal<AllEventsPage>("allEventsWithRequest:reply:", argv(xpcRecord(AllEventsRequest{}))).message(),
            "Events are not available in this build of Nimbar.");
}

TEST_F(DaemonAPITest, WaitingCallsAnswerTheirFamilysSentenceAfterTheirChecks) {
  addRun('B', RunState::completed);
  const std::string run = runId('B').rawValue();
  const std::string runJSON = R"({"runId":")" + run + R"("})";
  const std::string session = "build_01HZX" + std::string(20, '0') + "S";
  const std::vector<std::tuple<std::string_view, std::function<std::vector<XPCArgument>()>, std::string>> table{
      {"listImagesWithReply:", [] { return std::vector<XPCArgument>{}; }, UnavailableImageBuilds::error().message()},
      {"cancelBuildWithBuildId:reply:", [=] { return argv(xpcText(session)); }, UnavailableImageBuilds::error().message()},
      {"imageSessionStatusWithSessionId:reply:", [=] { return argv(xpcText(session)); }, UnavailableGoldenImages::error().message()},
      {"listCredentialsWithReply:", [] { return std::vector<XPCArgument>{}; }, UnavailableCredentials::error().message()},
      {"runPolicyWithRequest:reply:", [=] { return argv(xpcJSONData(runJSON)); }, UnavailableAllow::error().message()},
      {"runSettingsWithRequest:reply:", [=] { return argv(xpcJSONData(runJSON)); }, UnavailableAllow::settingsError().message()},
      {"fileDiffWithRequest:reply:", [=] { return argv(xpcJSONData(R"({"runId":")" + run + R"(","path":"a","checkpoint":1})")); },
       UnavailableChanges::error().message()},
      {"rankAdviceWithRequest:reply:", [=] { return argv(xpcJSONData(runJSON)); }, UnavailableAdvice::error().message()},
      {"mcpServersWithRequest:reply:", [=] { return argv(xpcJSONData("{}")); }, UnavailableMcp::error().message()},
      {"memoryLinksWithRequest:reply:", [=] { return argv(xpcJSONData("{}")); }, UnavailableMemory::error().message()},
      {"readConfigFileWithPath:reply:", [=] { return argv(xpcText("/p")); }, DaemonAPI::settingsUnavailable().message()},
      {"effectiveConfigWithProjectId:agentId:overrides:reply:", [=] { return argv(xpcText(""), xpcText(""), xpcJSONData("")); },
       DaemonAPI::settingsUnavailable().message()},
      {"importFilesWithRequest:files:reply:", [=] { return argv(xpcJSONData(R"({"runId":")" + run + R"(","names":[]})"), xpcFiles({})); },
       "Giving files to a run is not available."},
      {"contextFilesWithRequest:reply:", [=] { return argv(xpcJSONData(runJSON)); }, "The run's context files cannot be read."},
  };
  for (const auto& [selector, args, message] : table) {
    EXPECT_EQ(refusal(selector, args()).message(), message) << selector;
  }
}

TEST_F(DaemonAPITest, StartChecksInOrderAndRelaysProgressBeforeTheReply) {
  StartRunRequest base;
  base.agentId = "claude-code";
  base.projectRoot = "/p";
  base.workingFolder = "/p";
  const auto startError = [&](StartRunRequest r) {
    try {
      asio::co_spawn(pool, conn->startRun(std::move(r)), asio::use_future).get();
    } catch (const NimbarError& e) {
      return e.message();
    }
    return std::string("started");
  };
  StartRunRequest wide = base;
  wide.columns = 10001;
  wide.arguments.assign(49, "a");
  EXPECT_EQ(startError(wide), "The request is not valid: the terminal size.");
  wide.columns = 10000;
  EXPECT_EQ(startError(wide), "The request is not valid: too many agent arguments (the most is 48).");
  wide.arguments.resize(48);
  wide.imageVersion = 3;
  wide.model = "-opus";
  EXPECT_EQ(startError(wide), "The request is not valid: the model.");
  wide.model = "claude-opus-4[1m]";
  wide.effort = std::string(65, 'e');
  EXPECT_EQ(startError(wide), "The request is not valid: the effort level.");
  wide.effort = "high";
  wide.ports = std::vector<std::string>{"3000"};
  wide.bypass = std::vector<std::string>{"api.example.org", "*.org"};
  EXPECT_EQ(startError(wide),
            "The request is not valid: bypass (run.network.tlsPassthrough): entry 2 (\"*.org\") would turn inspection "
            "off for every name under a public suffix. Name a base of two labels or more, such as *.example.com.");
  wide.deny = std::vector<std::string>{"bad host"};
  EXPECT_EQ(startError(wide), "The request is not valid: deny (run.network.deny): entry 1 (\"bad host\") is not a host "
                              "such as api.example.com or *.example.com.");
  wide.deny.reset();
  wide.bypass.reset();
  EXPECT_EQ(startError(wide), "A chosen image version: not in this version of Nimbar.");
  EXPECT_EQ(startError(base), "Runs are not available in this build of Nimbar.");
  EXPECT_EQ(state->startsInFlight(), 0);

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd daemonEnd(sv[0]), clientEnd(sv[1]);
  runs->onStart = [&](const RunControlling::Progress& progress) {
    progress(RunProgress{runId('S').rawValue(), "booting"});
    RunLaunch launch;
    launch.runId = runId('S');
    launch.banner = "hi";
    launch.terminal = std::move(clientEnd);
    return launch;
  };
  std::vector<std::string> progressSeen;
  auto started = asio::co_spawn(pool, conn->startRun(base, [&](const RunProgress& p) { progressSeen.push_back(p.text); }),
                                asio::use_future)
                     .get();
  EXPECT_EQ(progressSeen, std::vector<std::string>{"booting"});
  EXPECT_EQ(started.reply.runId, runId('S').rawValue());
  EXPECT_EQ(started.reply.terminalFilter, true);
  ASSERT_TRUE(started.terminal && started.terminal->valid());
  // The handle is the run's terminal, not some other descriptor that took its number.
  ASSERT_EQ(::write(started.terminal->get(), "x", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(daemonEnd.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
  EXPECT_TRUE(runs->stopped().empty());
  EXPECT_EQ(state->startsInFlight(), 0);
}

TEST_F(DaemonAPITest, AClientGoneDuringTheStartHasItsRunStopped) {
  StartRunRequest base;
  base.agentId = "claude-code";
  base.projectRoot = "/p";
  base.workingFolder = "/p";
  auto gate = std::make_shared<Gate>();
  runs->onStart = [&](const RunControlling::Progress& progress) {
    progress(RunProgress{runId('S').rawValue(), "booting"});
    gate->pass();
    RunLaunch launch;
    launch.runId = runId('S');
    return launch;
  };
  auto pending = asio::co_spawn(pool, conn->startRun(base), asio::use_future);
  gate->waitForWaiter();
  std::shared_ptr<DaemonAPI> api;
  {
    std::lock_guard l(apisMutex);
    api = apis.at(0);
  }
  // The end after the run id was noted stops it at once; the start body stops it again.
  api->connectionEnded();
  gate->release();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (runs->stopped().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(runs->stopped(), (std::vector<std::string>{runId('S').rawValue(), runId('S').rawValue()}));
  conn->close();
  EXPECT_THROW(pending.get(), NimbarError);
}

// The four moments a client can leave a start, each with who stops the run.
TEST_F(DaemonAPITest, AConnectionEndStopsTheStartedRunUntilTheReplyIsOnItsWay) {
  auto gate = std::make_shared<Gate>();
  bool noteId = false;
  runs->onStart = [&](const RunControlling::Progress& progress) {
    if (noteId) progress(RunProgress{runId('S').rawValue(), "booting"});
    gate->pass();
    RunLaunch launch;
    launch.runId = runId('S');
    return launch;
  };
  // 1. Gone before any progress named the run: the start body stops it once the start returns.
  {
    log::ScopedCapture capture;
    auto pending = asio::co_spawn(pool, conn->startRun(startRequest()), asio::use_future);
    gate->waitForWaiter();
    firstAPI()->connectionEnded();
    EXPECT_TRUE(runs->stopped().empty());
    gate->release();
    waitForStops(1);
    EXPECT_EQ(runs->stopped(), std::vector<std::string>{runId('S').rawValue()});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool logged = false;
    while (!logged && std::chrono::steady_clock::now() < deadline) {
      for (const auto& r : capture.records()) logged = logged || r.message == "the client of a start went away; stopping the run";
      std::this_thread::yield();
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(state->startsInFlight(), 0);
    conn->close();
    EXPECT_THROW(pending.get(), NimbarError);
  }
}

TEST_F(DaemonAPITest, AConnectionEndAfterTheRunIsKnownStopsItAtOnce) {
  // 3. Gone after the start returned, while the reply is being made (the terminal filter read):
  // the watcher stops the run, and the body sends no reply.
  addRun('A', RunState::running);
  runs->onStart = [&](const RunControlling::Progress&) {
    RunLaunch launch;
    launch.runId = runId('A');
    return launch;
  };
  reader->holdGet = std::make_shared<Gate>();
  auto pending = asio::co_spawn(pool, conn->startRun(startRequest()), asio::use_future);
  reader->holdGet->waitForWaiter();
  firstAPI()->connectionEnded();
  waitForStops(1);
  EXPECT_EQ(runs->stopped().size(), 1u);  // by the watcher, while the body still waits
  reader->holdGet->release();
  waitForStops(2);
  EXPECT_EQ(runs->stopped(), (std::vector<std::string>{runId('A').rawValue(), runId('A').rawValue()}));
  conn->close();
  EXPECT_THROW(pending.get(), NimbarError);
}

TEST_F(DaemonAPITest, AConnectionEndAfterTheReplyLeavesTheRunAlone) {
  // 4. Gone after the reply: a detached start keeps its run.
  runs->onStart = [&](const RunControlling::Progress& progress) {
    progress(RunProgress{runId('S').rawValue(), "booting"});
    RunLaunch launch;
    launch.runId = runId('S');
    return launch;
  };
  const auto started = asio::co_spawn(pool, conn->startRun(startRequest()), asio::use_future).get();
  EXPECT_EQ(started.reply.runId, runId('S').rawValue());
  firstAPI()->connectionEnded();
  call<DaemonInfo>("helloWithClientVersion:reply:", argv(xpcNumber(1)));  // any stop would have been queued by now
  EXPECT_TRUE(runs->stopped().empty());
}

TEST_F(DaemonAPITest, AShellTerminalIsTheRunsOwnAfterItsSizeCheck) {
  addRun('R', RunState::running);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd daemonEnd(sv[0]);
  auto clientEnd = std::make_shared<UniqueFd>(sv[1]);
  std::pair<std::int64_t, std::int64_t> asked;
  runs->onShell = [&asked, clientEnd](std::int64_t rows, std::int64_t columns) {
    asked = {rows, columns};
    return std::move(*clientEnd);
  };
  const XPCMethod& shell = kDaemonMethods[static_cast<std::size_t>(DaemonMethod::openShell)];
  EXPECT_EQ(terminalRefusal(shell.selector, argv(xpcText(runId('R').rawValue()), xpcNumber(0), xpcNumber(80))).message(),
            "A shell terminal needs 1 to 1000 rows and 1 to 1000 columns.");
  UniqueFd got = asio::co_spawn(pool, DaemonCalls(conn).openShell(runId('R').rawValue(), 1000, 1), asio::use_future).get();
  EXPECT_EQ(asked, (std::pair<std::int64_t, std::int64_t>{1000, 1}));
  ASSERT_TRUE(got.valid());
  ASSERT_EQ(::write(got.get(), "s", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(daemonEnd.get(), &c, 1), 1);
  EXPECT_EQ(c, 's');
  // The client's copy is the only one left: closing it ends the daemon end's stream.
  got.reset();
  EXPECT_EQ(::read(daemonEnd.get(), &c, 1), 0);
}

TEST_F(DaemonAPITest, ContextCallsDecodeLenientlyAndAskTheTurnFirst) {
  const std::string run = runId('R').rawValue();
  const auto type = [&](const std::string& json) {
    return call<TypeContextCommandReply>("typeContextCommandWithRequest:reply:", argv(xpcJSONData(json)));
  };
  const auto typeRefusal = [&](const std::string& json) {
    return refusal<TypeContextCommandReply>("typeContextCommandWithRequest:reply:", argv(xpcJSONData(json)));
  };
  EXPECT_EQ(typeRefusal(R"({"runId":")" + run + R"(","command":"reset"})").message(), "The request is not valid.");
  EXPECT_EQ(typeRefusal(R"({"command":"clear"})").message(), "The request is not valid.");
  EXPECT_EQ(typeRefusal(R"({"runId":"nope","command":"clear"})").message(), "The run does not exist.");
  const std::string missing = runId('Z').rawValue();
  EXPECT_EQ(typeRefusal(R"({"runId":")" + missing + R"(","command":"clear"})").message(),
            "The run " + missing + " does not exist.");
  const TypeContextCommandReply open = type(R"({"runId":")" + run + R"(","command":"clear"})");
  EXPECT_FALSE(open.typed);
  EXPECT_EQ(open.reason, "The agent's turn has not ended.");
  EXPECT_TRUE(runs->typed.empty());
  advice->ended = true;
  EXPECT_TRUE(type(R"({"runId":")" + run + R"(","command":"compact"})").typed);
  EXPECT_EQ(runs->typed, std::vector<std::string>{run + " compact"});

  EXPECT_EQ(refusal<ContextFileReply>("readContextFileWithRequest:reply:",
                                      argv(xpcJSONData(R"({"runId":")" + run + R"(","entry":"e","index":"1"})")))
                .message(),
            "The request is not valid.");
  // The entry and the file number reach the run control unchecked.
  EXPECT_EQ(call<ContextFileReply>("readContextFileWithRequest:reply:",
                                   argv(xpcJSONData(R"({"runId":")" + run + R"(","entry":"e","index":64})")))
                .text,
            run + " e 64");
  EXPECT_EQ(refusal<ContextFilesReply>("contextFilesWithRequest:reply:", argv(xpcJSONData(R"({"runId":")" + run + "\"}")))
                .message(),
            "The run's context files cannot be read.");
}

TEST_F(DaemonAPITest, AnAttachedTerminalIsTheRunsOwnEvenWhenNumbersAreReused) {
  addRun('R', RunState::running);
  std::vector<UniqueFd> daemonEnds;
  std::mutex m;
  runs->onAttach = [&] {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) throw NimbarError(Code::internal, "socketpair");
    std::lock_guard l(m);
    daemonEnds.emplace_back(sv[0]);
    return UniqueFd(sv[1]);
  };
  // Several attaches at once: a number closed too early would be reused by the next pair.
  std::vector<std::future<UniqueFd>> pending;
  for (int i = 0; i < 8; ++i) {
    pending.push_back(asio::co_spawn(pool, conn->attachRun(runId('R').rawValue()), asio::use_future));
  }
  std::vector<UniqueFd> clientEnds;
  for (auto& f : pending) clientEnds.push_back(f.get());
  ASSERT_EQ(daemonEnds.size(), 8u);
  // Each client end reaches exactly one daemon end: a distinct byte through each, read without
  // blocking (a socket pair delivers a write before it returns).
  for (std::size_t i = 0; i < clientEnds.size(); ++i) {
    const char c = static_cast<char>('a' + i);
    ASSERT_EQ(::write(clientEnds[i].get(), &c, 1), 1);
  }
  std::string got;
  for (UniqueFd& end : daemonEnds) {
    char c = 0;
    ASSERT_EQ(::read(end.get(), &c, 1), 1);
    got.push_back(c);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, "abcdefgh");
}


TEST_F(DaemonAPITest, ImageCallsCheckInOrderAndBoundTheLogChunk) {
  const auto ask = [&](std::string_view selector, std::vector<XPCArgument> args) {
    return refusal(selector, std::move(args)).message();
  };
  const std::string agent = R"(,"agentId":"claude-code"})";
  EXPECT_EQ(ask("imageStatusWithRequest:reply:", argv(xpcJSONData(std::string(Limit::requestBytes + 1, ' ')))),
            "The request is too large.");
  EXPECT_TRUE(ask("imageStatusWithRequest:reply:", argv(xpcJSONData("{}"))).starts_with("Could not read a message: "));
  EXPECT_EQ(ask("imageStatusWithRequest:reply:", argv(xpcJSONData(R"({"projectRoot":"p")" + agent))),
            "The request is not valid: the project root.");
  EXPECT_EQ(ask("imageStatusWithRequest:reply:",
                argv(xpcJSONData(R"({"projectRoot":"/p","agentId":")" + std::string(129, 'a') + "\"}"))),
            "The request is not valid: the agent id.");
  EXPECT_EQ(ask("imageStatusWithRequest:reply:", argv(xpcJSONData(R"({"projectRoot":"/p","agentId":"a\tb"})"))),
            "The request is not valid: the agent id.");
  call<ImageStatusReply>("imageStatusWithRequest:reply:",
                         argv(xpcJSONData(R"({"projectRoot":"/","agentId":")" + std::string(128, 'a') + "\"}")));
  EXPECT_EQ(ask("buildBaseWithRequest:reply:", argv(xpcJSONData(R"({"agentId":"a","baseDefinition":""})"))),
            "The request is not valid: the base definition.");
  call<BuildStartReply>("buildBaseWithRequest:reply:", argv(xpcJSONData(R"({"agentId":"a"})")));
  const std::string page = "The page must hold 1 to 500 builds and start at 0 or more.";
  EXPECT_TRUE(ask("listBuildsWithFilter:reply:", argv(xpcJSONData("{}"))).starts_with("Could not read a message: "));
  EXPECT_EQ(ask("listBuildsWithFilter:reply:", argv(xpcJSONData(R"({"activeOnly":false,"limit":501,"offset":0})"))), page);
  EXPECT_EQ(ask("listBuildsWithFilter:reply:", argv(xpcJSONData(R"({"activeOnly":false,"limit":1,"offset":-1})"))), page);
  call<std::vector<BuildSummary>>("listBuildsWithFilter:reply:", argv(xpcJSONData("")));
  const std::string build = "build_01HZX" + std::string(20, '0') + "A";
  for (const std::string& bad : {std::string("build_x"), runId('A').rawValue(), std::string(129, 'b')}) {
    EXPECT_EQ(ask("cancelBuildWithBuildId:reply:", argv(xpcText(bad))), "No build with this id exists.");
  }
  const std::int64_t tib = 1'099'511'627'776;
  EXPECT_EQ(ask("readBuildLogWithBuildId:offset:reply:", argv(xpcText(build), xpcNumber(tib + 1))),
            "The log offset must be 0 or more and in range.");
  EXPECT_EQ(ask("readBuildLogWithBuildId:offset:reply:", argv(xpcText("bad"), xpcNumber(-1))),
            "No build with this id exists.");
  EXPECT_EQ(seen.take(), (std::vector<std::string>{"status / " + std::string(128, 'a'), "buildBase a -", "list 50 0"}));

  images->logBytes = 70'000;
  images->logEnded = true;
  const auto big = call<BuildLogChunk>("readBuildLogWithBuildId:offset:reply:", argv(xpcText(build), xpcNumber(tib)));
  EXPECT_EQ(big.bytes.size(), 65'536u);
  EXPECT_FALSE(big.ended);
  EXPECT_EQ(big.nextOffset, tib + 65'536);
  EXPECT_EQ(big.buildId, build);
  images->logBytes = 10;
  const auto small = call<BuildLogChunk>("readBuildLogWithBuildId:offset:reply:", argv(xpcText(build), xpcNumber(5)));
  EXPECT_TRUE(small.ended);
  EXPECT_EQ(small.nextOffset, 15);
  EXPECT_EQ(seen.take(), (std::vector<std::string>{"readLog " + build + " " + std::to_string(tib) + " 65536",
                                                   "readLog " + build + " 5 65536"}));
  // No image list is made up: without the listing the image fallback's sentence comes back.
  EXPECT_EQ(ask("listImagesWithReply:", {}), UnavailableImageBuilds::error().message());
}

TEST_F(DaemonAPITest, GoldenImageCallsDecodeLenientlyAndTellIdKindsApart) {
  const auto ask = [&](std::string_view selector, std::vector<XPCArgument> args) {
    return refusal(selector, std::move(args)).message();
  };
  for (const std::string& bad : {std::string(R"({"projectRoot":"rel"})"), std::string(R"({"agentId":"Claude"})"),
                                 std::string("{junk")}) {
    EXPECT_EQ(ask("listCustomImagesWithRequest:reply:", argv(xpcJSONData(bad))), "The request is not valid.") << bad;
  }
  EXPECT_EQ(ask("startImageSessionWithRequest:reply:",
                argv(xpcJSONData(R"({"projectRoot":"/p","agentId":"a","mode":"edit"})"))),
            "The request is not valid.");
  call<std::vector<CustomImageSummary>>("listCustomImagesWithRequest:reply:", argv(xpcJSONData("{}")));
  const std::string session = "build_01HZX" + std::string(20, '0') + "S";
  const std::string image = "cimg_01HZX" + std::string(20, '0') + "I";
  EXPECT_EQ(ask("imageSessionStatusWithSessionId:reply:", argv(xpcText(image))), "Not a build_ id.");
  EXPECT_EQ(ask("deleteCustomImageWithImageId:reply:", argv(xpcText(session))), "Not a cimg_ id.");
  EXPECT_EQ(XPCEnvelope::encode(call<CustomImageDone>("cancelImageSessionWithSessionId:reply:", argv(xpcText(session)))),
            "{}");
  const XPCMethod& shell = kDaemonMethods[static_cast<std::size_t>(DaemonMethod::openImageSessionShell)];
  EXPECT_EQ(terminalRefusal(shell.selector, argv(xpcText(session), xpcNumber(1001), xpcNumber(80))).message(),
            "A shell terminal needs 1 to 1000 rows and 1 to 1000 columns.");
  EXPECT_EQ(terminalRefusal(shell.selector, argv(xpcText("bad"), xpcNumber(0), xpcNumber(80))).message(),
            "Not a build_ id.");
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd sessionEnd(sv[0]);
  golden->shell = UniqueFd(sv[1]);
  UniqueFd got = asio::co_spawn(pool, DaemonCalls(conn).openImageSessionShell(*BuildID::fromRawValue(session), 1000, 1000),
                                asio::use_future)
                     .get();
  ASSERT_EQ(::write(got.get(), "g", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(sessionEnd.get(), &c, 1), 1);
  EXPECT_EQ(c, 'g');
  EXPECT_EQ(seen.take(), (std::vector<std::string>{"list - -", "cancel " + session, "shell " + session + " 1000x1000"}));
}

TEST_F(DaemonAPITest, CredentialCallsTakeTheSecretFirstAndCheckTheRequestInOrder) {
  const auto store = [&](const std::string& request, std::string secret) {
    try {
      call<CredentialSummary>("setCredentialWithRequest:secret:reply:", argv(xpcJSONData(request), xpcSecret(std::move(secret))));
    } catch (const NimbarError& e) {
      return e.message();
    }
    return std::string("stored");
  };
  const auto json = [](std::string slot, std::string rest) {
    return R"({"slot":")" + slot + R"(","label":"GitHub","hosts":["api.github.com"])" + rest + "}";
  };
  const std::string header = R"(,"kind":"header","header":"x-api-key")";
  const std::string ok = json("github", header);
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> table{
      {{std::string(Limit::credentialRequestBytes + 1, ' '), ""}, "The credential is empty."},
      {{ok, std::string(16'385, 'k')}, "The credential is longer than 16384 bytes."},
      {{ok, "a\tb"}, "The credential holds a character that is not printable ASCII."},
      {{ok, "utdnif-cvrg:jnhb-rhuyqmyf"}, "This value is reserved by Nimbar and cannot be stored as a secret."},
      {{std::string(Limit::credentialRequestBytes + 1, ' '), "s"}, "The request is too large."},
      {{json("root-x", header), "s"}, "A credential slot name may not start with root-."},
      {{json(std::string(65, 'a'), header), "s"}, "The slot name is too long."},
      {{json("GitHub", header), "s"},
       "A credential slot name uses lowercase letters, digits and hyphens, starts with a letter or digit and has at "
       "most 64 characters."},
      {{json("g", R"(,"kind":"header","header":"TE")"), "s"},
       "The request is not valid: the header name is one the gateway sets itself."},
      {{json("g", R"(,"kind":"header","header":"Host")"), "s"},
       "The request is not valid: the header name is one the gateway sets itself."},
      {{json("g", R"(,"kind":"header","header":"proxy-x")"), "s"},
       "The request is not valid: the header name is one the gateway sets itself."},
      {{json("g", R"(,"kind":"basic","header":"x")"), "s"},
       "The request is not valid: a basic auth credential takes no header and no format."},
      {{R"({"slot":"g","label":"L","hosts":[],"kind":"basic"})", "s"},
       "The request is not valid: a credential names at least one host."},
      {{json("g", R"(,"kind":"header","header":"Authorization","format":"Basic {secret}")"), "s"},
       "Use the basic auth kind for an Authorization Basic header."},
      {{ok, std::string(16'384, ' ')}, "stored"},
      {{ok, "utdnif-cvrg:jnhb-rhuyqmyf "}, "stored"},
  };
  for (const auto& [in, message] : table) EXPECT_EQ(store(in.first, in.second), message) << in.first.substr(0, 60);
  EXPECT_EQ(seen.take(), (std::vector<std::string>{"set github GitHub header x-api-key {secret} api.github.com nbx_ph_ 16384",
                                                   "set github GitHub header x-api-key {secret} api.github.com nbx_ph_ 26"}));
  EXPECT_EQ(refusal<CredentialRemoved>("removeCredentialWithSlot:reply:", argv(xpcText("root-a"))).message(),
            "A credential slot name may not start with root-.");
  EXPECT_EQ(call<CredentialRemoved>("removeCredentialWithSlot:reply:", argv(xpcText("gh-2"))).slot, "gh-2");
  EXPECT_EQ(seen.take(), std::vector<std::string>{"remove gh-2"});
}

TEST(XPCArgumentsSecret, IsHandedOutOnceAndLeavesNoCopyBehind) {
  const auto values = [](std::string secret) {
    std::vector<ipc::Value> v;
    v.emplace_back(ipc::Data{"{}"});
    v.emplace_back(ipc::Data{std::move(secret)});
    return v;
  };
  XPCArguments arguments(values("hunter2-secret"), nullptr);
  const Secret secret = arguments.takeSecret(1);
  EXPECT_EQ(secret.exposeText(), "hunter2-secret");
  EXPECT_TRUE(arguments.data(1).empty());
  const ReceivedSecret refused = [&] {
    XPCArguments a(values("bad\tsecret"), nullptr);
    ReceivedSecret r = CredentialRequests::receiveSecret(a, 1);
    EXPECT_TRUE(a.data(1).empty());
    return r;
  }();
  EXPECT_FALSE(refused.secret);
  ASSERT_TRUE(refused.refusal);
}

TEST_F(DaemonAPITest, ImportClosesEveryHandleAndLogsOneLine) {
  const auto openCount = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const auto folder = std::filesystem::path(::testing::TempDir()) / "import-files";
  std::filesystem::create_directories(folder);
  std::vector<UniqueFd> files;
  std::uint64_t total = 0;
  for (int i = 0; i < 21; ++i) {
    const auto path = folder / ("f" + std::to_string(i));
    std::ofstream(path) << std::string(static_cast<std::size_t>(i), 'x');
    total += static_cast<std::uint64_t>(i);
    files.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  std::vector<int> numbers;
  for (const UniqueFd& f : files) numbers.push_back(f.get());
  // Settle the connection's own descriptors before counting.
  call<DaemonInfo>("helloWithClientVersion:reply:", argv(xpcNumber(1)));
  const std::size_t before = openCount();
  log::ScopedCapture capture;
  const NimbarError e = refusal<ImportFilesReply>(
      "importFilesWithRequest:files:reply:", argv(xpcJSONData(R"({"runId":"x","names":[]})"), xpcFiles(numbers)));
  EXPECT_EQ(e.code(), Code::capacity);
  EXPECT_EQ(e.message(), "At most 20 files can be given at once.");
  EXPECT_EQ(openCount(), before);  // the daemon's 21 copies are closed again
  bool logged = false;
  for (const auto& r : capture.records()) {
    logged = logged || r.message == "importFiles run none files 21 bytes " + std::to_string(total) + " outcome capacity";
  }
  EXPECT_TRUE(logged);
  const std::span<const int> two(numbers.data(), 2);
  const std::string run = runId('R').rawValue();
  EXPECT_EQ(refusal<ImportFilesReply>("importFilesWithRequest:files:reply:",
                                      argv(xpcJSONData(R"({"runId":")" + run + R"(","names":["a"]})"), xpcFiles(two)))
                .message(),
            "Each file needs exactly one name.");
  EXPECT_EQ(openCount(), before);
}

TEST_F(DaemonAPITest, SettingsCallsSizeTheirArgumentsAndGateTheOverrides) {
  EXPECT_EQ(refusal<ConfigFileText>("readConfigFileWithPath:reply:", argv(xpcText(std::string(4097, 'p')))).message(),
            "The path is too large.");
  EXPECT_EQ(refusal<ConfigFileText>("readConfigFileWithPath:reply:", argv(xpcText(std::string(4096, 'p')))).message(),
            DaemonAPI::settingsUnavailable().message());
  EXPECT_EQ(refusal<ConfigSaveResult>("saveConfigFileWithPath:text:baseHash:reply:",
                                      argv(xpcText("/p"), xpcText("a: 1"), xpcText(std::string(129, 'h'))))
                .message(),
            "The base hash is too large.");
  const auto effective = [&](std::string overrides) {
    return refusal("effectiveConfigWithProjectId:agentId:overrides:reply:",
                   argv(xpcText(""), xpcText(""), xpcJSONData(std::move(overrides))))
        .message();
  };
  EXPECT_EQ(effective("  {}\n"), DaemonAPI::settingsUnavailable().message());
  EXPECT_EQ(effective("null"), DaemonAPI::settingsUnavailable().message());
  EXPECT_EQ(effective("{ }"), "Run-level overrides are not in this version of Nimbar.");
  EXPECT_EQ(effective("[]"), "Run-level overrides are not in this version of Nimbar.");
  EXPECT_EQ(refusal("effectiveConfigWithProjectId:agentId:overrides:reply:",
                    argv(xpcText(std::string(129, 'p')), xpcText(""), xpcJSONData("")))
                .message(),
            "The project id is too large.");
}

TEST_F(DaemonAPITest, ChangeCallsRefuseMalformedIdsAsAbsentThings) {
  const std::string run = runId('R').rawValue();
  std::string lower = run;
  for (std::size_t i = 4; i < lower.size(); ++i) lower[i] = static_cast<char>(std::tolower(lower[i]));
  const auto ask = [&](std::string_view selector, const std::string& json) {
    return refusal(selector, argv(xpcJSONData(json))).message();
  };
  const auto page = [](const std::string& r, const std::string& set, std::int64_t limit) {
    return R"({"runId":")" + r + R"(","changeSetId":")" + set + R"(","limit":)" + std::to_string(limit) + "}";
  };
  EXPECT_EQ(ask("changeSetWithRequest:reply:", page(lower, "live-" + lower, 10)), "This run has no such change set.");
  EXPECT_EQ(ask("changeSetWithRequest:reply:", page(run, "live-" + runId('S').rawValue(), 10)),
            "This run has no such change set.");
  EXPECT_EQ(ask("changeSetWithRequest:reply:", page(run, "Set_1", 10)), "This run has no such change set.");
  EXPECT_EQ(ask("changeSetWithRequest:reply:", page(run, "set-1", 5001)), "A page holds 1 to 5000 changes.");
  call<ChangeSetPage>("changeSetWithRequest:reply:", argv(xpcJSONData(page(run, "live-" + run, 5000))));
  EXPECT_EQ(ask("applyWithRequest:reply:",
                R"({"runId":")" + run + R"(","changeSetId":"s","selections":["a","b","c"],"resolutions":{"a":"keepMine","b":"keepMine","c":"keepMine","d":"keepMine"}})"),
            "An apply selects at most 200000 changes.");
  EXPECT_EQ(ask("applyWithRequest:reply:",
                R"({"runId":")" + run + R"(","changeSetId":"s","selections":["","/abs"],"resolutions":{}})"),
            "A path must be the path of a change in the change set.");
  EXPECT_EQ(ask("fileVersionDiffWithRequest:reply:", R"({"runId":")" + run + R"(","path":"a/b","seq":0})"),
            "This path has no such version.");
  EXPECT_EQ(ask("fileHistoryWithRequest:reply:", R"({"runId":")" + run + R"(","path":"a//b"})"),
            "A path must be the path of a file in the workspace.");
  EXPECT_EQ(ask("undoWithRequest:reply:", R"({"runId":")" + run + R"(","applyId":"Apply-1"})"),
            "This run has no such apply.");
  EXPECT_EQ(ask("deleteRunWithRequest:reply:", R"({"runId":")" + lower + R"("})"), "The run does not exist.");
  EXPECT_EQ(refusal("runDiskUseWithRunId:reply:", argv(xpcText(lower))).message(), "The run does not exist.");
  call<std::vector<ChangeSetSummary>>("changeSetsWithRunId:reply:", argv(xpcText(lower)));  // parses: reaches the service
  EXPECT_EQ(seen.take(), (std::vector<std::string>{"changeSet live-" + run + " 5000", "changeSets " + lower}));

  // A deletion drops the run's advice; a refused one drops it only when the run is gone.
  call<DeleteRunReply>("deleteRunWithRequest:reply:", argv(xpcJSONData(R"({"runId":")" + run + R"("})")));
  changes->refuseDelete = true;
  EXPECT_EQ(ask("deleteRunWithRequest:reply:", R"({"runId":")" + run + R"("})"), "The run is still running.");
  EXPECT_EQ(seen.take(), (std::vector<std::string>{"deleteRun " + run, "forget " + run, "deleteRun " + run,
                                                   "forgetIfGone " + run}));
}

TEST_F(DaemonAPITest, PolicyCallsCheckFieldsThenTheRunThenThatItRuns) {
  addRun('R', RunState::running);
  addRun('P', RunState::paused);
  const std::string running = runId('R').rawValue(), paused = runId('P').rawValue(), missing = runId('M').rawValue();
  const auto ask = [&](std::string_view selector, const std::string& json) {
    return refusal(selector, argv(xpcJSONData(json))).message();
  };
  EXPECT_EQ(ask("removeRuleWithRequest:reply:", R"({"runId":")" + missing + R"(","ruleId":"-bad"})"),
            "The rule id is not valid.");
  EXPECT_EQ(ask("removeRuleWithRequest:reply:", R"({"runId":")" + missing + R"(","ruleId":"r1"})"),
            "The run " + missing + " does not exist.");
  EXPECT_EQ(ask("setProjectSettingWithRequest:reply:", R"({"runId":")" + missing + R"(","key":"run.ports"})"),
            "The run does not exist.");
  EXPECT_EQ(ask("setNetworkModeWithRequest:reply:", R"({"runId":")" + paused + R"(","mode":"open"})"),
            "The run " + paused + " is not Running. The network mode of a run can only change while it runs.");
  // Stored as running but not driven by the run control.
  EXPECT_EQ(ask("setNetworkModeWithRequest:reply:", R"({"runId":")" + running + R"(","mode":"open"})"),
            "The run " + running + " is not Running. The network mode of a run can only change while it runs.");
  EXPECT_EQ(ask("allowRuleWithRequest:reply:", R"({"runId":")" + running + R"(","rule":{"host":"a.example"}})"),
            UnavailableAllow::error().message());
  EXPECT_EQ(ask("runSettingsWithRequest:reply:", R"({"runId":")" + running + R"("})"),
            UnavailableAllow::settingsError().message());
  EXPECT_EQ(ask("setNetworkModeWithRequest:reply:", std::string(Limit::allowRequestBytes + 1, ' ')),
            "The request is too large.");
  runs->active = {runId('R')};
  call<SetNetworkModeReply>("setNetworkModeWithRequest:reply:",
                            argv(xpcJSONData(R"({"runId":")" + running + R"(","mode":"open"})")));
  const auto live = call<SetAgentPermissionsReply>("setAgentPermissionsWithRequest:reply:",
                                                   argv(xpcJSONData(R"({"runId":")" + running + R"(","mode":"skip"})")));
  EXPECT_EQ(live.liveAsked, AgentLiveMode::bypassPermissions);
  const auto later = call<SetAgentPermissionsReply>("setAgentPermissionsWithRequest:reply:",
                                                    argv(xpcJSONData(R"({"runId":")" + paused + R"(","mode":"ask"})")));
  EXPECT_EQ(later.liveAsked, std::nullopt);
  EXPECT_EQ(later.liveRefusal, std::nullopt);
  EXPECT_EQ(seen.take(), (std::vector<std::string>{"setNetworkMode " + running, "setAgentPermissions " + running,
                                                   "live " + running + " bypassPermissions",
                                                   "setAgentPermissions " + paused}));
}

TEST_F(DaemonAPITest, AdviceMcpMemoryAndSignInDecodeWithTheirOwnRefusals) {
  EXPECT_EQ(refusal("reportAdviceStepWithRequest:reply:", argv(xpcJSONData("not json"))).message(),
            "The advice step is not valid.");
  EXPECT_EQ(refusal("rankAdviceWithRequest:reply:", argv(xpcJSONData("not json"))).message(), "The request is not valid.");
  EXPECT_EQ(refusal("mcpServersWithRequest:reply:", argv(xpcJSONData(R"({"projectRoot":"rel"})"))).message(),
            "The MCP request is not valid.");
  EXPECT_EQ(refusal("mcpServersWithRequest:reply:", argv(xpcJSONData("{}"))).message(), UnavailableMcp::error().message());
  EXPECT_EQ(refusal("memoryLinksWithRequest:reply:", argv(xpcJSONData("{}"))).message(),
            UnavailableMemory::error().message());
  EXPECT_EQ(refusal("signInWaysWithRequest:reply:", argv(xpcJSONData(R"({"link":"x"})"))).message(),
            "The request is not valid.");
  EXPECT_EQ(refusal("signInWaysWithRequest:reply:", argv(xpcJSONData(R"({"agentId":"claude-code"})"))).message(),
            "Sign-in ways are not available in this build of Nimbar: they need the agent definitions and the "
            "credential store.");
  EXPECT_EQ(refusal("adviceRecordsWithRequest:reply:", argv(xpcJSONData("{}"))).message(),
            UnavailableAdvice::error().message());
}

// The agent credential "main" with hosts h1 and h2 and the ways a and b (header and format x) and
// the link way k.
std::vector<AgentDefinition::SignInSlot> mainCredential() {
  const auto way = [](std::string id, AgentDefinition::SignInSetup setup) {
    AgentDefinition::SignInChoice w;
    w.id = id;
    w.title = "Way " + id;
    w.env = "TOKEN";
    w.header = "x-key";
    w.format = "{secret}";
    w.setup = std::move(setup);
    return w;
  };
  AgentDefinition::SignInSlot slot;
  slot.slot = "main";
  slot.hosts = {"h1.example", "h2.example"};
  slot.choices = {way("a", {AgentDefinition::SignInSetup::Paste{}}), way("b", {AgentDefinition::SignInSetup::Paste{}}),
                  way("k", {AgentDefinition::SignInSetup::HostKeychain{AgentDefinition::allowedHostKeychainItems().front(),
                                                                       "sk-"}})};
  return {slot};
}

CredentialSummary held(std::string slot, bool fitting = true, std::vector<std::string> hosts = {"h1.example"}) {
  CredentialSummary s;
  s.slot = std::move(slot);
  s.kind = CredentialKindName::header;
  s.header = fitting ? "X-Key" : "other";
  s.formatPrefix = "";
  s.hosts = std::move(hosts);
  s.hasSecret = true;
  return s;
}

TEST(SignInWayList, StatesAndTheWayARunWouldUse) {
  const auto credentials = mainCredential();
  const auto none = [](const std::string&) { return std::optional<std::string>(); };
  const auto states = [&](const std::vector<CredentialSummary>& stored) {
    const SignInWaysReply r = SignInWayList::reply(credentials, stored, none);
    std::string out;
    for (const SignInWay& w : r.ways) out += w.id + "=" + std::string(enumText(w.state)) + " ";
    return out + "current=" + r.current.value_or("-");
  };
  EXPECT_EQ(states({held("main-b")}), "a=empty b=stored k=empty current=b");
  EXPECT_EQ(states({held("main")}), "a=storedInOldSlot b=empty k=empty current=a");
  EXPECT_EQ(states({held("main"), held("main-a")}), "a=stored b=empty k=empty current=a");
  EXPECT_EQ(states({held("main-b", false)}), "a=empty b=stored k=empty current=-");  // does not fit: not used
  EXPECT_EQ(states({held("main-b", true, {"h3.example"})}), "a=empty b=stored k=empty current=-");
  CredentialSummary noSecret = held("main-a");
  noSecret.hasSecret = false;
  EXPECT_EQ(states({noSecret}), "a=empty b=empty k=empty current=-");
  const SignInWaysReply r = SignInWayList::reply(credentials, {}, none);
  EXPECT_EQ(r.ways[0].slot, "main-a");
  EXPECT_EQ(r.ways[2].setup.value.index(), 1u);  // the link way shows its sign-in item's service
}

class FakeKeychain : public HostKeychainLinking {
 public:
  std::mutex m;
  bool signedIn = true;
  std::map<std::string, std::string> notes;
  int reads = 0;
  void read(const AgentDefinition::HostKeychainItem&, const std::string& prefix, const std::string& slot) override {
    std::lock_guard l(m);
    ++reads;
    if (!signedIn) {
      notes[slot] = "Claude Code is not signed in on this computer.";
      throw NimbarError(Code::credentialMissing, notes[slot]);
    }
    EXPECT_EQ(prefix, "sk-");
    notes.erase(slot);
  }
  std::optional<std::string> note(const std::string& slot) override {
    std::lock_guard l(m);
    const auto it = notes.find(slot);
    return it == notes.end() ? std::nullopt : std::optional(it->second);
  }
};

TEST_F(DaemonAPITest, SignInWaysListAndLinkThroughTheHostSignIn) {
  EXPECT_EQ(refusal("signInWaysWithRequest:reply:", argv(xpcJSONData(R"({"agentId":"claude-code"})"))).message(),
            UnavailableAgentCredentials::error().message());
}

TEST(SignInWaysLink, StoresTheMarkerOnlyAfterARead) {
  Seen seen;
  auto credentials = std::make_shared<FakeCredentials>(seen);
  auto keychain = std::make_shared<FakeKeychain>();
  ServeServices services;
  services.credentials = credentials;
  services.hostKeychain = keychain;
  services.agentCredentials = [](const std::string& agent) -> std::optional<std::vector<AgentDefinition::SignInSlot>> {
    if (agent != "claude-code") return std::nullopt;
    return mainCredential();
  };
  const auto ask = [&](const std::string& json) {
    try {
      signInWaysCall(services, json);
    } catch (const NimbarError& e) {
      return e.message();
    }
    return std::string("listed");
  };
  EXPECT_EQ(ask(R"({"link":"k"})"), "The request is not valid.");
  EXPECT_EQ(ask(R"({"agentId":"codex"})"), "The agent does not exist.");
  EXPECT_EQ(ask(R"({"agentId":"claude-code"})"), UnavailableCredentials::error().message());
  credentials->listed = std::vector<CredentialSummary>{};
  EXPECT_EQ(ask(R"({"agentId":"claude-code","link":"a"})"), "The way to link is not a link way of this agent.");
  EXPECT_EQ(ask(R"({"agentId":"claude-code","link":"zz"})"), "The way to link is not a link way of this agent.");
  EXPECT_EQ(keychain->reads, 0);
  keychain->signedIn = false;
  EXPECT_EQ(ask(R"({"agentId":"claude-code","link":"k"})"), "Claude Code is not signed in on this computer.");
  EXPECT_TRUE(seen.take().empty());  // nothing stored after a failed read
  const SignInWaysReply noted = signInWaysCall(services, R"({"agentId":"claude-code"})");
  EXPECT_EQ(noted.ways[2].note, "Claude Code is not signed in on this computer.");
  EXPECT_EQ(noted.ways[0].note, std::nullopt);
  keychain->signedIn = true;
  credentials->listed = std::vector<CredentialSummary>{held("main-k")};
  const SignInWaysReply linked = signInWaysCall(services, R"({"agentId":"claude-code","link":"k"})");
  EXPECT_EQ(seen.take(), std::vector<std::string>{"set main-k Way k header x-key {secret} h1.example nbx_ph_ 25"});
  EXPECT_EQ(linked.ways[2].state, SignInWayState::stored);
  EXPECT_EQ(linked.ways[2].note, std::nullopt);
}

// The settings-file calls over a real configuration store in a temporary settings root.
class ConfigAPITest : public DaemonAPITest {
 protected:
  std::filesystem::path base = [] {
    std::string t = ::testing::TempDir() + "api-config-XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return std::filesystem::path(t);
  }();
  std::string root = (base / "settings").string();
  ConfigAPITest() {
    std::filesystem::create_directories(base / "home");
    configFiles = std::make_shared<StoredConfigFiles>(std::make_shared<config::ConfigStore>(
        (base / "home").string(), config::ConfigRoot(root), std::make_shared<config::LocalConfigStoreFileSystem>(root),
        8ULL << 30, [] { return config::ConfigSnapshot::Clock::now(); }));
  }
  ~ConfigAPITest() override { std::filesystem::remove_all(base); }
};

TEST_F(ConfigAPITest, ReadsChecksAndSavesThroughTheStore) {
  const std::string global = root + "/config.yaml";
  const std::string text = "schema: 1\nkind: Global\n";
  EXPECT_FALSE(call<ConfigFileText>("readConfigFileWithPath:reply:", argv(xpcText(global))).exists);
  EXPECT_TRUE(call<std::vector<Diagnostic>>("validateConfigWithPath:text:reply:", argv(xpcText(global), xpcText(text)))
                  .empty());
  const auto saved = call<ConfigSaveResult>("saveConfigFileWithPath:text:baseHash:reply:",
                                            argv(xpcText(global), xpcText(text), xpcText("")));
  EXPECT_EQ(call<ConfigFileText>("readConfigFileWithPath:reply:", argv(xpcText(global))).hash, saved.hash);
  const NimbarError stale = refusal<ConfigSaveResult>("saveConfigFileWithPath:text:baseHash:reply:",
                                                      argv(xpcText(global), xpcText(text + "# mine\n"), xpcText("")));
  EXPECT_EQ(stale.code(), Code::conflict);
  std::filesystem::remove(global);
  std::ofstream(base / "elsewhere.yaml") << text;
  std::filesystem::create_symlink(base / "elsewhere.yaml", global);
  EXPECT_NE(refusal<ConfigFileText>("readConfigFileWithPath:reply:", argv(xpcText(global))).code(), Code::notFound);
}

}  // namespace
}  // namespace nimbar::daemon
