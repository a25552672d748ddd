// The typed daemon calls against a scripted fake daemon over real sockets: what each call sends,
// how its reply is read, and which requests never leave the app.
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <future>
#include <mutex>

#include "kit/access/credential.h"
#include "kit/access/file_import.h"
#include "kit/access/mcp_server.h"
#include "kit/access/rule.h"
#include "kit/access/run_policy.h"
#include "kit/access/run_policy_edit.h"
#include "kit/access/secret.h"
#include "kit/access/sign_in_way.h"
#include "kit/activity/all_events_page.h"
#include "kit/activity/all_events_request.h"
#include "kit/activity/events_page.h"
#include "kit/activity/network_coverage.h"
#include "kit/activity/network_hosts.h"
#include "kit/changes/apply_messages.h"
#include "kit/changes/change_set_listing.h"
#include "kit/changes/file_diff.h"
#include "kit/changes/file_history.h"
#include "kit/changes/undo_resume.h"
#include "kit/foundation/error_json.h"
#include "kit/foundation/identifiers.h"
#include "kit/guidance/advice_messages.h"
#include "kit/guidance/context_command.h"
#include "kit/guidance/context_files.h"
#include "kit/image/build_messages.h"
#include "kit/image/custom_image_messages.h"
#include "kit/image/image_status.h"
#include "kit/log/capturing_sink.h"
#include "kit/memory/memory_limits.h"
#include "kit/memory/memory_link.h"
#include "kit/memory/memory_overview.h"
#include "kit/memory/memory_proposal.h"
#include "kit/run/project_settings.h"
#include "kit/run/run_settings.h"
#include "kit/run/run_summary.h"
#include "kit/run/start_run_reply.h"
#include "kit/xpc/daemon_calls.h"
#include "kit/xpc/daemon_connection.h"
#include "kit/xpc/daemon_listener.h"
#include "kit/xpc/tests/daemon_test_support.h"

namespace nimbar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using xpctest::openFdCount;

// What the daemon received, one text per argument: "t:<text>", "d:<bytes>", "n:<number>",
// "f:<count>" (an array of handles, each read from its start).
struct Received {
  std::string selector;
  std::vector<std::string> args;
  bool operator==(const Received&) const = default;
};

// The next answer of the fake daemon, to every call.
struct Script {
  std::optional<XPCData> payload;
  std::optional<XPCData> error;
  bool terminal = false;
};

struct DaemonState {
  std::mutex mu;
  Script script;
  std::vector<Received> calls;
  std::vector<std::string> fileTexts;
};

class FakeDaemon final : public NimbarDaemonProtocol {
 public:
  explicit FakeDaemon(std::shared_ptr<DaemonState> s) : s_(std::move(s)) {}
  void receive(const XPCMethod& method, XPCArguments args, XPCReply reply) override {
    Received r{std::string(method.selector), {}};
    Script script;
    std::vector<std::string> texts;
    {
      std::lock_guard l(s_->mu);
      script = s_->script;
    }
    for (std::size_t i = 0; i < args.size(); ++i) r.args.push_back(describe(args, i, texts));
    {
      std::lock_guard l(s_->mu);
      s_->calls.push_back(r);
      s_->fileTexts = texts;
    }
    if (method.id == DaemonMethod::hello) {
      reply.values(XPCEnvelope::reply(XPCOutcome<DaemonInfo>(DaemonInfo{ProtocolVersion::current, "fake"})));
      return;
    }
    std::optional<UniqueFd> terminal;
    if (script.terminal) {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
      UniqueFd ours(sv[0]);
      if (::write(ours.get(), "shell", 5) != 5) std::abort();
      terminal.emplace(sv[1]);
    }
    // Answered in the shape the method's row gives; an answer of another shape would be refused.
    switch (method.reply) {
      case XPCReplyKind::payloadError: reply.payloadError(script.payload, script.error); break;
      case XPCReplyKind::terminalError: reply.terminalError(std::move(terminal), script.error); break;
      case XPCReplyKind::payloadTerminalError:
        reply.payloadTerminalError(script.payload, std::move(terminal), script.error);
        break;
    }
  }

 private:
  // One argument as the daemon got it, found by trying each kind in turn.
  static std::string describe(XPCArguments& args, std::size_t i, std::vector<std::string>& texts) {
    try {
      return "t:" + args.text(i);
    } catch (const std::bad_variant_access&) {
    }
    try {
      return "d:" + args.data(i);
    } catch (const std::bad_variant_access&) {
    }
    try {
      return "n:" + std::to_string(args.wholeNumber(i));
    } catch (const std::bad_variant_access&) {
    }
    try {
      auto files = args.takeFiles(i);
      for (auto& fd : files) {
        char buf[64];
        const ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
        texts.emplace_back(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      }
      return "f:" + std::to_string(files.size());
    } catch (const std::bad_variant_access&) {
    }
    return args.progress() ? "progress" : "?";
  }

  std::shared_ptr<DaemonState> s_;
};

using xpctest::TempFolder;

using Calls = DaemonCalls;

// Runs a typed call and compares its result with what the fake daemon was told to send back.
template <class Reply>
std::function<asio::awaitable<bool>(Calls)> expecting(std::function<asio::awaitable<Reply>(Calls)> fn, Reply want) {
  return [fn, want](Calls c) -> asio::awaitable<bool> {
    auto awaitable = fn(c);
    Reply got = co_await std::move(awaitable);
    co_return got == want;
  };
}
std::function<asio::awaitable<bool>(Calls)> expectingNothing(std::function<asio::awaitable<void>(Calls)> fn) {
  return [fn](Calls c) -> asio::awaitable<bool> {
    auto awaitable = fn(c);
    co_await std::move(awaitable);
    co_return true;
  };
}
// A terminal call succeeds with a handle that reads what the fake daemon wrote into it.
std::function<asio::awaitable<bool>(Calls)> expectingShell(std::function<asio::awaitable<UniqueFd>(Calls)> fn) {
  return [fn](Calls c) -> asio::awaitable<bool> {
    auto awaitable = fn(c);
    UniqueFd shell = co_await std::move(awaitable);
    char buf[5];
    co_return ::read(shell.get(), buf, 5) == 5 && std::string_view(buf, 5) == "shell";
  };
}

// One row per call: the call, the daemon's answer, the arguments it must send. Which protocol
// method a call reaches is checked against the interface table, not written here.
struct CallRow {
  std::string name;
  std::function<asio::awaitable<bool>(Calls)> call;
  Script answer;
  std::vector<std::string> args;
};

template <class Reply, class Fn>
CallRow row(std::string name, Fn fn, std::vector<std::string> args, Reply reply = Reply{}) {
  std::function<asio::awaitable<Reply>(Calls)> f = fn;
  return CallRow{std::move(name), expecting<Reply>(f, reply), Script{XPCEnvelope::encode(reply), std::nullopt, false},
                 std::move(args)};
}
template <class Fn>
CallRow emptyRow(std::string name, Fn fn, std::vector<std::string> args) {
  std::function<asio::awaitable<void>(Calls)> f = fn;
  return CallRow{std::move(name), expectingNothing(f), Script{XPCData("{}"), std::nullopt, false}, std::move(args)};
}
template <class Fn>
CallRow shellRow(std::string name, Fn fn, std::vector<std::string> args) {
  std::function<asio::awaitable<UniqueFd>(Calls)> f = fn;
  return CallRow{std::move(name), expectingShell(f), Script{std::nullopt, std::nullopt, true}, std::move(args)};
}
template <class T>
std::string json(const T& request) {
  return "d:" + XPCEnvelope::encode(request);
}

class DaemonCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NIMBAR_SOCKET_DIR", (temp.path + "/sock").c_str(), 1);
    listener = std::make_unique<DaemonListener>(DaemonListener::Target::anonymous(), PeerPolicy::debug(), [s = state] {
      return std::make_shared<FakeDaemon>(s);
    });
    listener->resume();
    conn = DaemonConnection::create(listener->endpoint(), PeerPolicy::debug());
    calls = DaemonCalls(conn);
    run(conn->hello());  // connected before the counts that tests take
    std::lock_guard l(state->mu);
    state->calls.clear();
  }
  void TearDown() override {
    calls = DaemonCalls(nullptr);
    conn.reset();
    listener.reset();
    ::unsetenv("NIMBAR_SOCKET_DIR");
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return xpctest::runOn(pool, std::move(a));
  }
  template <class T>
  NimbarError failure(asio::awaitable<T> a) {
    return xpctest::failureOn(pool, std::move(a));
  }
  void answer(Script script) {
    std::lock_guard l(state->mu);
    state->script = std::move(script);
  }
  std::vector<Received> received() {
    std::lock_guard l(state->mu);
    return std::exchange(state->calls, {});
  }
  // The arguments of each call the daemon received since the last look.
  std::vector<std::vector<std::string>> receivedArguments() {
    std::vector<std::vector<std::string>> out;
    for (auto& r : received()) out.push_back(std::move(r.args));
    return out;
  }

  TempFolder temp;
  asio::thread_pool pool{2};
  std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>();
  std::unique_ptr<DaemonListener> listener;
  std::shared_ptr<DaemonConnection> conn;
  DaemonCalls calls{nullptr};
};

// Requests that pass the client-side checks.
const std::string kRoot = "/Users/me/project";
ListCustomImagesRequest listCustomImagesRequest() { return ListCustomImagesRequest{kRoot, std::string("claude")}; }
StartImageSessionRequest startImageSessionRequest() {
  return StartImageSessionRequest{kRoot, "claude", ImageSessionMode::newSeries, std::nullopt, std::nullopt};
}
SetCustomImageChoiceRequest setCustomImageChoiceRequest() {
  return SetCustomImageChoiceRequest{kRoot, "claude", CustomImageChoice::newest()};
}
SetMcpServerWayRequest setMcpServerWayRequest() { return SetMcpServerWayRequest{"github", McpWay::off, kRoot}; }
ReadMemoryFileRequest readMemoryFileRequest() {
  return ReadMemoryFileRequest::agentFile(kRoot, "claude", "MEMORY.md");
}
SetMemoryLinkRequest setMemoryLinkRequest() {
  SetMemoryLinkRequest r;
  r.members = {MemoryLinkMemberRow{"/a", "claude"}, MemoryLinkMemberRow{"/b", "claude"}};
  r.confirmedProjects = {"/a", "/b"};
  return r;
}
DecideMemoryProposalRequest decideRequest() {
  DecideMemoryProposalRequest r;
  r.proposalId = MemoryProposalID().rawValue();
  r.textHash = std::string(64, 'a');
  r.baseHash = std::string(64, 'b');
  return r;
}

const BuildID kSession{};
const CustomImageID kImage{};

std::vector<CallRow> callTable() {
  ImageSummary image;
  image.agentId = "claude";
  image.version = 3;
  return {
      // Runs
      row<RunSummary>("stopRun", [](Calls c) { return c.stopRun(""); }, {"t:"}),
      row<RunSummary>("pauseRun", [](Calls c) { return c.pauseRun("run_1"); }, {"t:run_1"}),
      row<RunSummary>("setRunLabel", [](Calls c) { return c.setRunLabel(SetRunLabelRequest{}); },
                      {json(SetRunLabelRequest{})}),
      row<std::vector<RunSummary>>("listRuns default", [](Calls c) { return c.listRuns(); },
                                   {R"(d:{"limit":50,"offset":0})"},
                                   std::vector<RunSummary>{RunSummary{}, RunSummary{}}),
      row<RunSummary>("getRun", [](Calls c) { return c.getRun("nope"); }, {"t:nope"}),
      // Images and builds
      row<ImageListReply>("imageList", [](Calls c) { return c.imageList(); }, {},
                          ImageListReply{{image}, true}),
      // listImages returns only the images of the list reply.
      CallRow{"listImages", expecting<std::vector<ImageSummary>>([](Calls c) { return c.listImages(); }, {image}),
              Script{XPCEnvelope::encode(ImageListReply{{image}, true}), std::nullopt, false}, {}},
      row<ImageStatusReply>("imageStatus", [](Calls c) { return c.imageStatus(ImageRequest{}); },
                            {json(ImageRequest{})}),
      row<BuildStartReply>("buildImage", [](Calls c) { return c.buildImage(ImageRequest{}); },
                           {json(ImageRequest{})}),
      row<BuildStartReply>("buildBase", [](Calls c) { return c.buildBase(BuildBaseRequest{}); },
                           {json(BuildBaseRequest{})}),
      row<BuildSummary>("cancelBuild", [](Calls c) { return c.cancelBuild("build_x"); },
                        {"t:build_x"}),
      row<std::vector<BuildSummary>>("listBuilds default", [](Calls c) { return c.listBuilds(); },
                                     {R"(d:{"activeOnly":false,"limit":50,"offset":0})"}),
      row<BuildLogChunk>("readBuildLog", [](Calls c) { return c.readBuildLog("b", -5); },
                         {"t:b", "n:-5"}),
      // Custom images
      row<std::vector<CustomImageSummary>>(
          "listCustomImages", [](Calls c) { return c.listCustomImages(listCustomImagesRequest()); },
          {json(listCustomImagesRequest())}),
      row<ImageSessionStarted>(
          "startImageSession", [](Calls c) { return c.startImageSession(startImageSessionRequest()); },
          {json(startImageSessionRequest())}),
      row<ImageSessionStatusReply>("imageSessionStatus", [](Calls c) { return c.imageSessionStatus(kSession); },
                                   {"t:" + kSession.rawValue()}),
      row<CreateCustomImageReply>("createCustomImage",
                                  [](Calls c) { return c.createCustomImage(CreateCustomImageRequest{}); },
                                  {json(CreateCustomImageRequest{})}),
      emptyRow("cancelImageSession", [](Calls c) { return c.cancelImageSession(kSession); },
               {"t:" + kSession.rawValue()}),
      emptyRow("renameCustomImageTag", [](Calls c) { return c.renameCustomImageTag(RenameCustomImageTagRequest{}); },
               {json(RenameCustomImageTagRequest{})}),
      emptyRow("deleteCustomImage", [](Calls c) { return c.deleteCustomImage(kImage); },
               {"t:" + kImage.rawValue()}),
      emptyRow("setCustomImageChoice", [](Calls c) { return c.setCustomImageChoice(setCustomImageChoiceRequest()); },
               {json(setCustomImageChoiceRequest())}),
      // MCP servers and memory
      row<McpServersReply>("mcpServers", [](Calls c) { return c.mcpServers(McpServersRequest{kRoot}); },
                           {json(McpServersRequest{kRoot})}),
      emptyRow("setMcpServerWay", [](Calls c) { return c.setMcpServerWay(setMcpServerWayRequest()); },
               {json(setMcpServerWayRequest())}),
      row<MemoryOverviewReply>("memoryOverview", [](Calls c) { return c.memoryOverview(MemoryOverviewRequest{}); },
                               {json(MemoryOverviewRequest{})}),
      row<MemoryFileReply>("readMemoryFile", [](Calls c) { return c.readMemoryFile(readMemoryFileRequest()); },
                           {json(readMemoryFileRequest())},
                           MemoryFileReply{"notes", 5, false}),
      row<MemoryLinksReply>("memoryLinks", [](Calls c) { return c.memoryLinks(MemoryLinksRequest{}); },
                            {"d:{}"}),
      row<MemoryLinkDone>("setMemoryLink", [](Calls c) { return c.setMemoryLink(setMemoryLinkRequest()); },
                          {json(setMemoryLinkRequest())}, MemoryLinkDone{std::string("mlink_x")}),
      row<MemoryProposalsReply>("memoryProposals",
                                [](Calls c) { return c.memoryProposals(MemoryProposalsRequest{}); },
                                {json(MemoryProposalsRequest{})}),
      row<MemoryProposalDone>("decideMemoryProposal",
                              [](Calls c) { return c.decideMemoryProposal(decideRequest()); },
                              {json(decideRequest())}),
      // Credentials
      row<CredentialRemoved>("removeCredential", [](Calls c) { return c.removeCredential("slot"); },
                             {"t:slot"}),
      row<std::vector<CredentialSummary>>("listCredentials", [](Calls c) { return c.listCredentials(); },
                                          {}),
      // Rules, policy, sign-in
      row<AllowRuleReply>("allowRule", [](Calls c) { return c.allowRule(AllowRuleRequest{}); },
                          {json(AllowRuleRequest{})}),
      row<RemoveRuleReply>("removeRule", [](Calls c) { return c.removeRule(RemoveRuleRequest{}); },
                           {json(RemoveRuleRequest{})}),
      row<RunPolicyReply>("runPolicy", [](Calls c) { return c.runPolicy(RunPolicyRequest{}); },
                          {json(RunPolicyRequest{})}),
      row<SetNetworkModeReply>("setNetworkMode", [](Calls c) { return c.setNetworkMode(SetNetworkModeRequest{}); },
                               {json(SetNetworkModeRequest{})}),
      row<SetAgentPermissionsReply>("setAgentPermissions",
                                    [](Calls c) { return c.setAgentPermissions(SetAgentPermissionsRequest{}); },
                                    {json(SetAgentPermissionsRequest{})}),
      row<SetAgentModelReply>("setAgentModel", [](Calls c) { return c.setAgentModel(SetAgentModelRequest{}); },
                              {json(SetAgentModelRequest{})}),
      row<SignInWaysReply>("signInWays", [](Calls c) { return c.signInWays(SignInWaysRequest{}); },
                           {json(SignInWaysRequest{})}),
      // Settings, deletion, disk use
      row<RunSettingsReply>("runSettings", [](Calls c) { return c.runSettings(RunSettingsRequest{}); },
                            {json(RunSettingsRequest{})}),
      row<SetProjectSettingReply>("setProjectSetting",
                                  [](Calls c) { return c.setProjectSetting(SetProjectSettingRequest{}); },
                                  {json(SetProjectSettingRequest{})}),
      row<DeleteRunReply>("deleteRun", [](Calls c) { return c.deleteRun(DeleteRunRequest{}); },
                          {json(DeleteRunRequest{})}),
      row<RunDiskUseReply>("runDiskUse", [](Calls c) { return c.runDiskUse("run_2"); }, {"t:run_2"}),
      // Changes
      row<std::vector<ChangeSetSummary>>("changeSets", [](Calls c) { return c.changeSets(""); },
                                         {"t:"}),
      row<ChangeSetPage>("changeSet", [](Calls c) { return c.changeSet(ChangeSetRequest{}); },
                         {json(ChangeSetRequest{})}),
      row<ApplyResult>("apply", [](Calls c) { return c.apply(ApplyChangesRequest{}); }, {json(ApplyChangesRequest{})}),
      row<ChangeSetSummary>("discard", [](Calls c) { return c.discard(ChangeSetRef{}); },
                            {json(ChangeSetRef{})}),
      row<ApplyResult>("undo", [](Calls c) { return c.undo(ApplyRef{}); }, {json(ApplyRef{})}),
      row<ApplyResult>("resumeApply", [](Calls c) { return c.resumeApply(ResumeApplyRequest{}); },
                       {json(ResumeApplyRequest{})}),
      row<FileDiffReply>("fileDiff", [](Calls c) { return c.fileDiff(FileDiffRequest{}); },
                         {json(FileDiffRequest{})}),
      row<FileHistoryReply>("fileHistory", [](Calls c) { return c.fileHistory(FileHistoryRequest{}); },
                            {json(FileHistoryRequest{})}),
      row<FileDiffReply>("fileVersionDiff", [](Calls c) { return c.fileVersionDiff(FileVersionDiffRequest{}); },
                         {json(FileVersionDiffRequest{})}),
      // Events
      row<EventsPage>("events", [](Calls c) { return c.events(EventsRequest{}); }, {json(EventsRequest{})}),
      row<EventBlobReply>("eventBlob", [](Calls c) { return c.eventBlob(EventBlobRequest{}); },
                          {json(EventBlobRequest{})}),
      row<AllEventsPage>("allEvents", [](Calls c) { return c.allEvents(AllEventsRequest{}); },
                         {json(AllEventsRequest{})}),
      row<NetworkHostsPage>("networkHosts", [](Calls c) { return c.networkHosts(NetworkHostsRequest{}); },
                            {json(NetworkHostsRequest{})}),
      row<NetworkCoverage>("networkCoverage", [](Calls c) { return c.networkCoverage("run_3"); },
                           {"t:run_3"}),
      // Advice and context
      row<ReportAdviceStepReply>("reportAdviceStep",
                                 [](Calls c) { return c.reportAdviceStep(ReportAdviceStepRequest{}); },
                                 {json(ReportAdviceStepRequest{})}),
      row<AdviceRecordsReply>("adviceRecords", [](Calls c) { return c.adviceRecords(AdviceRecordsRequest{}); },
                              {json(AdviceRecordsRequest{})}),
      row<RankAdviceReply>("rankAdvice", [](Calls c) { return c.rankAdvice(RankAdviceRequest{}); },
                           {json(RankAdviceRequest{})}),
      row<UndoAdviceReply>("undoAdvice", [](Calls c) { return c.undoAdvice(UndoAdviceRequest{}); },
                           {json(UndoAdviceRequest{})}),
      row<TypeContextCommandReply>("typeContextCommand",
                                   [](Calls c) { return c.typeContextCommand(TypeContextCommandRequest{}); },
                                   {json(TypeContextCommandRequest{})}),
      row<ContextFilesReply>("contextFiles", [](Calls c) { return c.contextFiles(ContextFilesRequest{}); },
                             {json(ContextFilesRequest{})}),
      row<ContextFileReply>("readContextFile", [](Calls c) { return c.readContextFile(ContextFileRequest{}); },
                            {json(ContextFileRequest{})}),
      // Shells, the secret and the handles
      shellRow("openShell", [](Calls c) { return c.openShell("run_1", 1, 1000); }, {"t:run_1", "n:1", "n:1000"}),
      shellRow("openImageSessionShell", [](Calls c) { return c.openImageSessionShell(kSession, 1000, 1); },
               {"t:" + kSession.rawValue(), "n:1000", "n:1"}),
      row<CredentialSummary>("setCredential",
                             [](Calls c) {
                               return c.setCredential(SetCredentialRequest{}, Secret(std::string_view("s")));
                             },
                             {json(SetCredentialRequest{}), "d:s"}),
      row<ImportFilesReply>("importFiles", [](Calls c) { return c.importFiles(ImportFilesRequest{}, {}); },
                            {json(ImportFilesRequest{}), "f:0"}),
  };
}

// The calls the connection makes itself.
std::vector<CallRow> connectionCallTable() {
  // The awaitable is kept and awaited later, after the temporary request is gone: the call must
  // hold its own copy.
  std::function<asio::awaitable<StartedRun>(Calls)> startRun = [](Calls c) {
    return c.connection()->startRun(StartRunRequest{});
  };
  return {
      row<DaemonInfo>("hello", [](Calls c) { return c.connection()->hello(); }, {"n:37"},
                      DaemonInfo{ProtocolVersion::current, "fake"}),
      CallRow{"startRun",
              [startRun](Calls c) -> asio::awaitable<bool> {
                auto awaitable = startRun(c);
                StartedRun started = co_await std::move(awaitable);
                co_return started.reply == StartRunReply{} && started.terminal && started.terminal->valid();
              },
              Script{XPCEnvelope::encode(StartRunReply{}), std::nullopt, true},
              {json(StartRunRequest{}), "progress"}},
      shellRow("attachRun", [](Calls c) { return c.connection()->attachRun("run_1"); }, {"t:run_1"}),
  };
}

TEST_F(DaemonCallsTest, EachCallSendsItsRequestAndDecodesItsReply) {
  for (const CallRow& r : callTable()) {
    SCOPED_TRACE(r.name);
    answer(r.answer);
    bool same = false;
    try {
      same = run(r.call(calls));
    } catch (const NimbarError& e) {
      ADD_FAILURE() << e.message();
    }
    EXPECT_TRUE(same);
    EXPECT_EQ(receivedArguments(), std::vector<std::vector<std::string>>{r.args});
  }
}

// Each typed call against the interface table, two sources written apart: the method a call
// reached must be the one its logged call name names, and the calls together must reach every
// method but the four settings-file calls, which the app does not wrap.
TEST_F(DaemonCallsTest, EveryCallReachesTheMethodItIsNamedForAndTogetherTheyCoverTheTable) {
  std::vector<CallRow> rows = callTable();
  for (CallRow& r : connectionCallTable()) rows.push_back(std::move(r));
  std::map<DaemonMethod, std::set<std::string>> reachedBy;
  for (const CallRow& r : rows) {
    SCOPED_TRACE(r.name);
    answer(r.answer);
    log::ScopedCapture capture(log::Level::debug);
    EXPECT_TRUE(run(r.call(calls)));
    const auto got = received();
    ASSERT_EQ(got.size(), 1u);
    const XPCMethod* method = XPCInterface::daemon()->method(got[0].selector);
    ASSERT_NE(method, nullptr);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    // "app <call> ok <ms> ms"
    const std::string& line = records[0].message;
    ASSERT_EQ(line.rfind("app ", 0), 0u) << line;
    const std::string logged = line.substr(4, line.find(' ', 4) - 4);
    // imageList() is the one call named otherwise than its method, listImagesWithReply:.
    EXPECT_EQ(logged == "imageList" ? "listImages" : logged, method->logName()) << line;
    reachedBy[method->id].insert(logged);
  }
  const std::set<DaemonMethod> settingsFileCalls = {DaemonMethod::effectiveConfig, DaemonMethod::readConfigFile,
                                                    DaemonMethod::validateConfig, DaemonMethod::saveConfigFile};
  for (const XPCMethod& m : daemonMethods()) {
    EXPECT_EQ(reachedBy.contains(m.id), !settingsFileCalls.contains(m.id)) << m.selector;
  }
}

TEST_F(DaemonCallsTest, EachCallPassesTheDaemonsErrorThrough) {
  const NimbarError daemonError(NimbarError::Code::notFound, "Nothing by that name.");
  answer(Script{std::nullopt, XPCEnvelope::encode(daemonError), false});
  for (const CallRow& r : callTable()) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(failure(r.call(calls)), daemonError);
  }
}

TEST_F(DaemonCallsTest, EmptyRepliesAcceptAnyJSONButNotNothing) {
  for (const char* payload : {"{}", "[1,2]", "\"text\""}) {
    answer(Script{XPCData(payload), std::nullopt, false});
    EXPECT_NO_THROW(run(calls.cancelImageSession(kSession))) << payload;
    EXPECT_NO_THROW(run(calls.setMcpServerWay(setMcpServerWayRequest()))) << payload;
  }
  answer(Script{});
  EXPECT_EQ(failure(calls.cancelImageSession(kSession)),
            NimbarError(NimbarError::Code::internal, "The daemon sent an empty reply."));
  answer(Script{XPCData("not json"), std::nullopt, false});
  EXPECT_EQ(failure(calls.deleteCustomImage(kImage)).code(), NimbarError::Code::internal);
}

TEST_F(DaemonCallsTest, RepliesOverTheirReadLimitsAreRefused) {
  McpServersReply tooMany;
  tooMany.servers.resize(static_cast<std::size_t>(McpLimits::maxRows) + 1);
  for (std::size_t i = 0; i < tooMany.servers.size(); ++i) tooMany.servers[i].name = "s" + std::to_string(i);
  answer(Script{XPCEnvelope::encode(tooMany), std::nullopt, false});
  const NimbarError rows = failure(calls.mcpServers(McpServersRequest{kRoot}));
  EXPECT_EQ(rows.code(), NimbarError::Code::internal);
  EXPECT_EQ(rows.message().rfind("Could not read a message: ", 0), 0u) << rows.message();

  MemoryFileReply big{std::string(static_cast<std::size_t>(MemoryLimits::maxTextBytes) + 1, 'x'), 1, false};
  answer(Script{XPCEnvelope::encode(big), std::nullopt, false});
  const NimbarError text = failure(calls.readMemoryFile(readMemoryFileRequest()));
  EXPECT_EQ(text.code(), NimbarError::Code::internal);
  EXPECT_EQ(text.message().rfind("Could not read a message: ", 0), 0u) << text.message();
  // At the limit it is read.
  big.text.pop_back();
  answer(Script{XPCEnvelope::encode(big), std::nullopt, false});
  EXPECT_EQ(run(calls.readMemoryFile(readMemoryFileRequest())), big);
}

TEST_F(DaemonCallsTest, RefusedRequestsSendNothingAndLogNothing) {
  const NimbarError shellSize(NimbarError::Code::invalidState,
                              "A shell terminal needs 1 to 1000 rows and 1 to 1000 columns.");
  SetMemoryLinkRequest unconfirmed;
  unconfirmed.members = {MemoryLinkMemberRow{"/a", "claude"}, MemoryLinkMemberRow{"/b", "claude"}};
  unconfirmed.confirmedProjects = {"/a"};
  StartImageSessionRequest editWithoutSource = startImageSessionRequest();
  editWithoutSource.mode = ImageSessionMode::edit;
  DecideMemoryProposalRequest badProposal = decideRequest();
  badProposal.proposalId = "x";
  // The checks throw in the caller's own task, before any awaitable exists.
  struct Refusal {
    std::string name;
    std::function<void(Calls)> call;
    std::optional<NimbarError> want;  // none: the check's own error
  };
  const std::vector<Refusal> table = {
      {"openShell rows 0", [](Calls c) { (void)c.openShell("r", 0, 1); }, shellSize},
      {"openShell rows 1001", [](Calls c) { (void)c.openShell("r", 1001, 1); }, shellSize},
      {"openShell columns 0", [](Calls c) { (void)c.openShell("r", 1, 0); }, shellSize},
      {"openShell columns 1001", [](Calls c) { (void)c.openShell("r", 1, 1001); }, shellSize},
      {"openImageSessionShell rows 1001", [](Calls c) { (void)c.openImageSessionShell(kSession, 1001, 80); },
       shellSize},
      {"openImageSessionShell columns 0", [](Calls c) { (void)c.openImageSessionShell(kSession, 24, 0); },
       shellSize},
      {"startImageSession edit without source", [=](Calls c) { (void)c.startImageSession(editWithoutSource); },
       NimbarError(NimbarError::Code::invalidState, "Edit needs a golden image to start from; New takes none.")},
      {"setMemoryLink unconfirmed", [=](Calls c) { (void)c.setMemoryLink(unconfirmed); },
       NimbarError(NimbarError::Code::shareRefused,
                   "A link between projects shares memory between them. Confirm every project it names.")},
      {"listCustomImages with empty root",
       [](Calls c) { (void)c.listCustomImages(ListCustomImagesRequest{std::string(), std::string("claude")}); },
       std::nullopt},
      {"setCustomImageChoice without root",
       [](Calls c) { (void)c.setCustomImageChoice(SetCustomImageChoiceRequest{}); }, std::nullopt},
      {"mcpServers with empty root", [](Calls c) { (void)c.mcpServers(McpServersRequest{std::string()}); },
       std::nullopt},
      {"setMcpServerWay without name", [](Calls c) { (void)c.setMcpServerWay(SetMcpServerWayRequest{}); },
       std::nullopt},
      {"memoryOverview with empty root",
       [](Calls c) { (void)c.memoryOverview(MemoryOverviewRequest{std::string()}); }, std::nullopt},
      {"readMemoryFile with no address", [](Calls c) { (void)c.readMemoryFile(ReadMemoryFileRequest{}); },
       std::nullopt},
      {"memoryProposals with a bad link id",
       [](Calls c) { (void)c.memoryProposals(MemoryProposalsRequest{std::string("x"), false}); }, std::nullopt},
      {"decideMemoryProposal with a bad id", [=](Calls c) { (void)c.decideMemoryProposal(badProposal); },
       std::nullopt},
  };
  answer(Script{XPCData("{}"), std::nullopt, true});
  for (const Refusal& r : table) {
    SCOPED_TRACE(r.name);
    log::ScopedCapture capture(log::Level::debug);
    try {
      r.call(calls);
      ADD_FAILURE() << "not refused";
    } catch (const NimbarError& e) {
      if (r.want) {
        EXPECT_EQ(e, *r.want);
      }
    }
    EXPECT_TRUE(capture.records().empty());
  }
  // Nothing reached the daemon: the next call is the first it sees.
  answer(Script{XPCEnvelope::encode(RunSummary{}), std::nullopt, false});
  run(calls.getRun("after"));
  EXPECT_EQ(receivedArguments(), (std::vector<std::vector<std::string>>{{"t:after"}}));
}

TEST_F(DaemonCallsTest, ShellCallsReturnTheTerminalAndLetErrorsWin) {
  const std::size_t before = openFdCount();
  answer(Script{std::nullopt, std::nullopt, true});
  {
    UniqueFd shell = run(calls.openShell("run_1", 1, 1000));
    char buf[5];
    ASSERT_EQ(::read(shell.get(), buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "shell");
    UniqueFd other = run(calls.openImageSessionShell(kSession, 1000, 1));
    EXPECT_TRUE(other.valid());
  }
  EXPECT_EQ(receivedArguments(), (std::vector<std::vector<std::string>>{
                                     {"t:run_1", "n:1", "n:1000"},
                                     {"t:" + kSession.rawValue(), "n:1000", "n:1"},
                                 }));
  const NimbarError ended(NimbarError::Code::invalidState, "The run has ended.");
  answer(Script{std::nullopt, XPCEnvelope::encode(ended), true});
  EXPECT_EQ(failure(calls.openShell("run_1", 24, 80)), ended);
  EXPECT_EQ(failure(calls.openImageSessionShell(kSession, 24, 80)), ended);
  answer(Script{std::nullopt, XPCData("garbage"), true});
  const NimbarError unreadable = failure(calls.openShell("run_1", 24, 80));
  EXPECT_EQ(unreadable.code(), NimbarError::Code::internal);
  EXPECT_EQ(unreadable.message().rfind("Could not read a message: ", 0), 0u) << unreadable.message();
  answer(Script{});
  EXPECT_EQ(failure(calls.openShell("run_1", 24, 80)),
            NimbarError(NimbarError::Code::internal, "The daemon sent no shell."));
  EXPECT_EQ(failure(calls.openImageSessionShell(kSession, 24, 80)),
            NimbarError(NimbarError::Code::internal, "The daemon sent no shell."));
  // Handles that came with an error were closed, not kept.
  EXPECT_EQ(openFdCount(), before);
}

TEST_F(DaemonCallsTest, SetCredentialSendsTheSecretBesideTheRequestAndLogsOnlyTheName) {
  SetCredentialRequest request;
  answer(Script{XPCEnvelope::encode(CredentialSummary{}), std::nullopt, false});
  log::ScopedCapture capture(log::Level::debug);
  EXPECT_EQ(run(calls.setCredential(request, Secret(std::string_view("s3cr3t-value")))), CredentialSummary{});
  EXPECT_EQ(run(calls.setCredential(request, Secret())), CredentialSummary{});
  EXPECT_EQ(receivedArguments(), (std::vector<std::vector<std::string>>{
                                     {json(request), "d:s3cr3t-value"},
                                     {json(request), "d:"},
                                 }));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.message.rfind("app setCredential ok ", 0), 0u) << r.message;
    EXPECT_EQ(r.message.find("s3cr3t"), std::string::npos);
  }
}

TEST_F(DaemonCallsTest, ImportFilesSendsTheHandlesInOrderAndTheCallerKeepsThem) {
  std::vector<UniqueFd> files;
  std::vector<int> raw;
  for (const char* text : {"one", "two"}) {
    UniqueFd f(::open((temp.path + "/" + text).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
    ASSERT_EQ(::write(f.get(), text, 3), 3);
    raw.push_back(f.get());
    files.push_back(std::move(f));
  }
  ImportFilesRequest request;
  request.names = {"one", "two", "three"};  // a count mismatch is the daemon's to refuse
  answer(Script{XPCEnvelope::encode(ImportFilesReply{}), std::nullopt, false});
  EXPECT_EQ(run(calls.importFiles(request, raw)), ImportFilesReply{});
  EXPECT_EQ(run(calls.importFiles(ImportFilesRequest{}, {})), ImportFilesReply{});
  EXPECT_EQ(receivedArguments(), (std::vector<std::vector<std::string>>{
                                     {json(request), "f:2"},
                                     {json(ImportFilesRequest{}), "f:0"},
                                 }));
  for (int fd : raw) EXPECT_NE(::fcntl(fd, F_GETFD), -1);
}

TEST_F(DaemonCallsTest, ListImagesLogsOnceUnderImageList) {
  answer(Script{XPCEnvelope::encode(ImageListReply{}), std::nullopt, false});
  log::ScopedCapture capture(log::Level::debug);
  EXPECT_TRUE(run(calls.listImages()).empty());
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message.rfind("app imageList ok ", 0), 0u) << records[0].message;
}

}  // namespace
}  // namespace nimbar
