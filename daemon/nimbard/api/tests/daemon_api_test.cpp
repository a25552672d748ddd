// The API over real sockets: a real listener exporting DaemonAPI, the app's real connection, and
// fake services that record their calls.
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "daemon/nimbard/api/daemon_api.h"
#include "daemon/nimbard/api/frame/request_checks.h"
#include "daemon/nimbard/services/interim_run_control.h"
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
  std::shared_ptr<ServeState> state = std::make_shared<ServeState>();
  std::mutex apisMutex;
  std::vector<std::shared_ptr<DaemonAPI>> apis;
  std::unique_ptr<DaemonListener> listener;
  std::shared_ptr<DaemonConnection> conn;
  asio::thread_pool pool{4};

  void SetUp() override {
    ServeServices services;
    services.runs = runs;
    services.reader = reader;
    services.events = events;
    services.advice = advice;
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
  EXPECT_EQ(refusal("listBuildsWithFilter:reply:", argv(xpcJSONData("{}"))).message(),
            UnavailableImageBuilds::error().message());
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
  const std::vector<std::pair<DaemonMethod, std::string>> table{
      {DaemonMethod::listImages, UnavailableImageBuilds::error().message()},
      {DaemonMethod::readBuildLog, UnavailableImageBuilds::error().message()},
      {DaemonMethod::listCustomImages, UnavailableGoldenImages::error().message()},
      {DaemonMethod::listCredentials, UnavailableCredentials::error().message()},
      {DaemonMethod::signInWays, UnavailableCredentials::error().message()},
      {DaemonMethod::runPolicy, UnavailableAllow::error().message()},
      {DaemonMethod::runSettings, UnavailableAllow::settingsError().message()},
      {DaemonMethod::changeSets, UnavailableChanges::error().message()},
      {DaemonMethod::rankAdvice, UnavailableAdvice::error().message()},
      {DaemonMethod::mcpServers, UnavailableMcp::error().message()},
      {DaemonMethod::memoryLinks, UnavailableMemory::error().message()},
      {DaemonMethod::readConfigFile, DaemonAPI::settingsUnavailable().message()},
      {DaemonMethod::effectiveConfig, DaemonAPI::settingsUnavailable().message()},
      {DaemonMethod::importFiles, "Giving files to a run is not available."},
  };
  for (const auto& [id, message] : table) {
    const XPCMethod& m = kDaemonMethods[static_cast<std::size_t>(id)];
    EXPECT_EQ(refusal(m.selector, junk(m)).message(), message) << m.selector;
  }
  const XPCMethod& shell = kDaemonMethods[static_cast<std::size_t>(DaemonMethod::openImageSessionShell)];
  EXPECT_EQ(terminalRefusal(shell.selector, junk(shell)).message(), UnavailableGoldenImages::error().message());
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
  std::vector<std::string> seen;
  auto started = asio::co_spawn(pool, conn->startRun(base, [&](const RunProgress& p) { seen.push_back(p.text); }),
                                asio::use_future)
                     .get();
  EXPECT_EQ(seen, std::vector<std::string>{"booting"});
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

}  // namespace
}  // namespace nimbar::daemon
