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
#include <future>
#include <mutex>

#include "kit/log/capturing_sink.h"
#include "kit/memory/memory_limits.h"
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
std::ostream& operator<<(std::ostream& os, const Received& r) {
  os << r.selector;
  for (const auto& a : r.args) os << " [" << a << "]";
  return os;
}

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
    if (r.selector == "helloWithClientVersion:reply:") {
      reply.values(XPCEnvelope::reply(XPCOutcome<DaemonInfo>(DaemonInfo{ProtocolVersion::current, "fake"})));
      return;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
      try {
        r.args.push_back("t:" + args.text(i));
        continue;
      } catch (const std::bad_variant_access&) {
      }
      try {
        r.args.push_back("d:" + args.data(i));
        continue;
      } catch (const std::bad_variant_access&) {
      }
      try {
        r.args.push_back("n:" + std::to_string(args.wholeNumber(i)));
        continue;
      } catch (const std::bad_variant_access&) {
      }
      auto files = args.takeFiles(i);
      r.args.push_back("f:" + std::to_string(files.size()));
      for (auto& fd : files) {
        char buf[64];
        const ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
        texts.emplace_back(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      }
    }
    {
      std::lock_guard l(s_->mu);
      s_->calls.push_back(r);
      s_->fileTexts = texts;
    }
    if (r.selector.rfind("openShell", 0) == 0 || r.selector.rfind("openImageSessionShell", 0) == 0) {
      std::optional<UniqueFd> terminal;
      if (script.terminal) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
        UniqueFd ours(sv[0]);
        if (::write(ours.get(), "shell", 5) != 5) std::abort();
        terminal.emplace(sv[1]);
      }
      reply.terminalError(std::move(terminal), script.error);
    } else {
      reply.payloadError(script.payload, script.error);
    }
  }

 private:
  std::shared_ptr<DaemonState> s_;
};

using xpctest::TempFolder;

using Conn = std::shared_ptr<DaemonConnection>;

// Runs a typed call and compares its result with what the fake daemon was told to send back.
template <class Reply>
std::function<asio::awaitable<bool>(Conn)> expecting(std::function<asio::awaitable<Reply>(Conn)> fn, Reply want) {
  return [fn, want](Conn c) -> asio::awaitable<bool> {
    auto awaitable = fn(c);
    Reply got = co_await std::move(awaitable);
    co_return got == want;
  };
}
std::function<asio::awaitable<bool>(Conn)> expectingNothing(std::function<asio::awaitable<void>(Conn)> fn) {
  return [fn](Conn c) -> asio::awaitable<bool> {
    auto awaitable = fn(c);
    co_await std::move(awaitable);
    co_return true;
  };
}

// One row per call: the call, the daemon's reply payload, the expected request.
struct CallRow {
  std::string name;
  std::function<asio::awaitable<bool>(Conn)> call;
  XPCData payload;
  Received sent;
};

template <class Reply, class Fn>
CallRow row(std::string name, Fn fn, std::string selector, std::vector<std::string> args, Reply reply = Reply{}) {
  std::function<asio::awaitable<Reply>(Conn)> f = fn;
  return CallRow{std::move(name), expecting<Reply>(f, reply), XPCEnvelope::encode(reply),
                 Received{std::move(selector), std::move(args)}};
}
template <class Fn>
CallRow emptyRow(std::string name, Fn fn, std::string selector, std::vector<std::string> args) {
  std::function<asio::awaitable<void>(Conn)> f = fn;
  return CallRow{std::move(name), expectingNothing(f), "{}", Received{std::move(selector), std::move(args)}};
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
    run(conn->hello());  // connected before the counts that tests take
    std::lock_guard l(state->mu);
    state->calls.clear();
  }
  void TearDown() override {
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
  std::vector<Received> calls() {
    std::lock_guard l(state->mu);
    return std::exchange(state->calls, {});
  }

  TempFolder temp;
  asio::thread_pool pool{2};
  std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>();
  std::unique_ptr<DaemonListener> listener;
  Conn conn;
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
      row<RunSummary>("stopRun", [](Conn c) { return c->stopRun(""); }, "stopRunWithRunId:reply:", {"t:"}),
      row<RunSummary>("pauseRun", [](Conn c) { return c->pauseRun("run_1"); }, "pauseRunWithRunId:reply:",
                      {"t:run_1"}),
      row<RunSummary>("setRunLabel", [](Conn c) { return c->setRunLabel(SetRunLabelRequest{}); },
                      "setRunLabel:reply:", {json(SetRunLabelRequest{})}),
      row<std::vector<RunSummary>>("listRuns default", [](Conn c) { return c->listRuns(); },
                                   "listRunsWithFilter:reply:", {R"(d:{"limit":50,"offset":0})"},
                                   std::vector<RunSummary>{RunSummary{}, RunSummary{}}),
      row<RunSummary>("getRun", [](Conn c) { return c->getRun("nope"); }, "getRunWithRunId:reply:", {"t:nope"}),
      // Images and builds
      row<ImageListReply>("imageList", [](Conn c) { return c->imageList(); }, "listImagesWithReply:", {},
                          ImageListReply{{image}, true}),
      row<std::vector<ImageSummary>>("listImages", [](Conn c) { return c->listImages(); }, "listImagesWithReply:",
                                     {}, std::vector<ImageSummary>{image}),
      row<ImageStatusReply>("imageStatus", [](Conn c) { return c->imageStatus(ImageRequest{}); },
                            "imageStatusWithRequest:reply:", {json(ImageRequest{})}),
      row<BuildStartReply>("buildImage", [](Conn c) { return c->buildImage(ImageRequest{}); },
                           "buildImageWithRequest:reply:", {json(ImageRequest{})}),
      row<BuildStartReply>("buildBase", [](Conn c) { return c->buildBase(BuildBaseRequest{}); },
                           "buildBaseWithRequest:reply:", {json(BuildBaseRequest{})}),
      row<BuildSummary>("cancelBuild", [](Conn c) { return c->cancelBuild("build_x"); },
                        "cancelBuildWithBuildId:reply:", {"t:build_x"}),
      row<std::vector<BuildSummary>>("listBuilds default", [](Conn c) { return c->listBuilds(); },
                                     "listBuildsWithFilter:reply:", {R"(d:{"activeOnly":false,"limit":50,"offset":0})"}),
      row<BuildLogChunk>("readBuildLog", [](Conn c) { return c->readBuildLog("b", -5); },
                         "readBuildLogWithBuildId:offset:reply:", {"t:b", "n:-5"}),
      // Custom images
      row<std::vector<CustomImageSummary>>(
          "listCustomImages", [](Conn c) { return c->listCustomImages(listCustomImagesRequest()); },
          "listCustomImagesWithRequest:reply:", {json(listCustomImagesRequest())}),
      row<ImageSessionStarted>(
          "startImageSession", [](Conn c) { return c->startImageSession(startImageSessionRequest()); },
          "startImageSessionWithRequest:reply:", {json(startImageSessionRequest())}),
      row<ImageSessionStatusReply>("imageSessionStatus", [](Conn c) { return c->imageSessionStatus(kSession); },
                                   "imageSessionStatusWithSessionId:reply:", {"t:" + kSession.rawValue()}),
      row<CreateCustomImageReply>("createCustomImage",
                                  [](Conn c) { return c->createCustomImage(CreateCustomImageRequest{}); },
                                  "createCustomImageWithRequest:reply:", {json(CreateCustomImageRequest{})}),
      emptyRow("cancelImageSession", [](Conn c) { return c->cancelImageSession(kSession); },
               "cancelImageSessionWithSessionId:reply:", {"t:" + kSession.rawValue()}),
      emptyRow("renameCustomImageTag", [](Conn c) { return c->renameCustomImageTag(RenameCustomImageTagRequest{}); },
               "renameCustomImageTagWithRequest:reply:", {json(RenameCustomImageTagRequest{})}),
      emptyRow("deleteCustomImage", [](Conn c) { return c->deleteCustomImage(kImage); },
               "deleteCustomImageWithImageId:reply:", {"t:" + kImage.rawValue()}),
      emptyRow("setCustomImageChoice", [](Conn c) { return c->setCustomImageChoice(setCustomImageChoiceRequest()); },
               "setCustomImageChoiceWithRequest:reply:", {json(setCustomImageChoiceRequest())}),
      // MCP servers and memory
      row<McpServersReply>("mcpServers", [](Conn c) { return c->mcpServers(McpServersRequest{kRoot}); },
                           "mcpServersWithRequest:reply:", {json(McpServersRequest{kRoot})}),
      emptyRow("setMcpServerWay", [](Conn c) { return c->setMcpServerWay(setMcpServerWayRequest()); },
               "setMcpServerWayWithRequest:reply:", {json(setMcpServerWayRequest())}),
      row<MemoryOverviewReply>("memoryOverview", [](Conn c) { return c->memoryOverview(MemoryOverviewRequest{}); },
                               "memoryOverviewWithRequest:reply:", {json(MemoryOverviewRequest{})}),
      row<MemoryFileReply>("readMemoryFile", [](Conn c) { return c->readMemoryFile(readMemoryFileRequest()); },
                           "readMemoryFileWithRequest:reply:", {json(readMemoryFileRequest())},
                           MemoryFileReply{"notes", 5, false}),
      row<MemoryLinksReply>("memoryLinks", [](Conn c) { return c->memoryLinks(MemoryLinksRequest{}); },
                            "memoryLinksWithRequest:reply:", {"d:{}"}),
      row<MemoryProposalsReply>("memoryProposals",
                                [](Conn c) { return c->memoryProposals(MemoryProposalsRequest{}); },
                                "memoryProposalsWithRequest:reply:", {json(MemoryProposalsRequest{})}),
      row<MemoryProposalDone>("decideMemoryProposal",
                              [](Conn c) { return c->decideMemoryProposal(decideRequest()); },
                              "decideMemoryProposalWithRequest:reply:", {json(decideRequest())}),
      // Credentials
      row<CredentialRemoved>("removeCredential", [](Conn c) { return c->removeCredential("slot"); },
                             "removeCredentialWithSlot:reply:", {"t:slot"}),
      row<std::vector<CredentialSummary>>("listCredentials", [](Conn c) { return c->listCredentials(); },
                                          "listCredentialsWithReply:", {}),
      // Rules, policy, sign-in
      row<AllowRuleReply>("allowRule", [](Conn c) { return c->allowRule(AllowRuleRequest{}); },
                          "allowRuleWithRequest:reply:", {json(AllowRuleRequest{})}),
      row<RemoveRuleReply>("removeRule", [](Conn c) { return c->removeRule(RemoveRuleRequest{}); },
                           "removeRuleWithRequest:reply:", {json(RemoveRuleRequest{})}),
      row<RunPolicyReply>("runPolicy", [](Conn c) { return c->runPolicy(RunPolicyRequest{}); },
                          "runPolicyWithRequest:reply:", {json(RunPolicyRequest{})}),
      row<SetNetworkModeReply>("setNetworkMode", [](Conn c) { return c->setNetworkMode(SetNetworkModeRequest{}); },
                               "setNetworkModeWithRequest:reply:", {json(SetNetworkModeRequest{})}),
      row<SetAgentPermissionsReply>("setAgentPermissions",
                                    [](Conn c) { return c->setAgentPermissions(SetAgentPermissionsRequest{}); },
                                    "setAgentPermissionsWithRequest:reply:", {json(SetAgentPermissionsRequest{})}),
      row<SetAgentModelReply>("setAgentModel", [](Conn c) { return c->setAgentModel(SetAgentModelRequest{}); },
                              "setAgentModelWithRequest:reply:", {json(SetAgentModelRequest{})}),
      row<SignInWaysReply>("signInWays", [](Conn c) { return c->signInWays(SignInWaysRequest{}); },
                           "signInWaysWithRequest:reply:", {json(SignInWaysRequest{})}),
      // Settings, deletion, disk use
      row<RunSettingsReply>("runSettings", [](Conn c) { return c->runSettings(RunSettingsRequest{}); },
                            "runSettingsWithRequest:reply:", {json(RunSettingsRequest{})}),
      row<SetProjectSettingReply>("setProjectSetting",
                                  [](Conn c) { return c->setProjectSetting(SetProjectSettingRequest{}); },
                                  "setProjectSettingWithRequest:reply:", {json(SetProjectSettingRequest{})}),
      row<DeleteRunReply>("deleteRun", [](Conn c) { return c->deleteRun(DeleteRunRequest{}); },
                          "deleteRunWithRequest:reply:", {json(DeleteRunRequest{})}),
      row<RunDiskUseReply>("runDiskUse", [](Conn c) { return c->runDiskUse("run_2"); }, "runDiskUseWithRunId:reply:",
                           {"t:run_2"}),
      // Changes
      row<std::vector<ChangeSetSummary>>("changeSets", [](Conn c) { return c->changeSets(""); },
                                         "changeSetsWithRunId:reply:", {"t:"}),
      row<ChangeSetPage>("changeSet", [](Conn c) { return c->changeSet(ChangeSetRequest{}); },
                         "changeSetWithRequest:reply:", {json(ChangeSetRequest{})}),
      row<ApplyResult>("apply", [](Conn c) { return c->apply(ApplyChangesRequest{}); }, "applyWithRequest:reply:",
                       {json(ApplyChangesRequest{})}),
      row<ChangeSetSummary>("discard", [](Conn c) { return c->discard(ChangeSetRef{}); },
                            "discardWithRequest:reply:", {json(ChangeSetRef{})}),
      row<ApplyResult>("undo", [](Conn c) { return c->undo(ApplyRef{}); }, "undoWithRequest:reply:",
                       {json(ApplyRef{})}),
      row<ApplyResult>("resumeApply", [](Conn c) { return c->resumeApply(ResumeApplyRequest{}); },
                       "resumeApplyWithRequest:reply:", {json(ResumeApplyRequest{})}),
      row<FileDiffReply>("fileDiff", [](Conn c) { return c->fileDiff(FileDiffRequest{}); },
                         "fileDiffWithRequest:reply:", {json(FileDiffRequest{})}),
      row<FileHistoryReply>("fileHistory", [](Conn c) { return c->fileHistory(FileHistoryRequest{}); },
                            "fileHistoryWithRequest:reply:", {json(FileHistoryRequest{})}),
      row<FileDiffReply>("fileVersionDiff", [](Conn c) { return c->fileVersionDiff(FileVersionDiffRequest{}); },
                         "fileVersionDiffWithRequest:reply:", {json(FileVersionDiffRequest{})}),
      // Events
      row<EventsPage>("events", [](Conn c) { return c->events(EventsRequest{}); }, "eventsWithRequest:reply:",
                      {json(EventsRequest{})}),
      row<EventBlobReply>("eventBlob", [](Conn c) { return c->eventBlob(EventBlobRequest{}); },
                          "eventBlobWithRequest:reply:", {json(EventBlobRequest{})}),
      row<AllEventsPage>("allEvents", [](Conn c) { return c->allEvents(AllEventsRequest{}); },
                         "allEventsWithRequest:reply:", {json(AllEventsRequest{})}),
      row<NetworkHostsPage>("networkHosts", [](Conn c) { return c->networkHosts(NetworkHostsRequest{}); },
                            "networkHostsWithRequest:reply:", {json(NetworkHostsRequest{})}),
      row<NetworkCoverage>("networkCoverage", [](Conn c) { return c->networkCoverage("run_3"); },
                           "networkCoverageWithRunId:reply:", {"t:run_3"}),
      // Advice and context
      row<ReportAdviceStepReply>("reportAdviceStep",
                                 [](Conn c) { return c->reportAdviceStep(ReportAdviceStepRequest{}); },
                                 "reportAdviceStepWithRequest:reply:", {json(ReportAdviceStepRequest{})}),
      row<AdviceRecordsReply>("adviceRecords", [](Conn c) { return c->adviceRecords(AdviceRecordsRequest{}); },
                              "adviceRecordsWithRequest:reply:", {json(AdviceRecordsRequest{})}),
      row<RankAdviceReply>("rankAdvice", [](Conn c) { return c->rankAdvice(RankAdviceRequest{}); },
                           "rankAdviceWithRequest:reply:", {json(RankAdviceRequest{})}),
      row<UndoAdviceReply>("undoAdvice", [](Conn c) { return c->undoAdvice(UndoAdviceRequest{}); },
                           "undoAdviceWithRequest:reply:", {json(UndoAdviceRequest{})}),
      row<TypeContextCommandReply>("typeContextCommand",
                                   [](Conn c) { return c->typeContextCommand(TypeContextCommandRequest{}); },
                                   "typeContextCommandWithRequest:reply:", {json(TypeContextCommandRequest{})}),
      row<ContextFilesReply>("contextFiles", [](Conn c) { return c->contextFiles(ContextFilesRequest{}); },
                             "contextFilesWithRequest:reply:", {json(ContextFilesRequest{})}),
      row<ContextFileReply>("readContextFile", [](Conn c) { return c->readContextFile(ContextFileRequest{}); },
                            "readContextFileWithRequest:reply:", {json(ContextFileRequest{})}),
  };
}

TEST_F(DaemonCallsTest, EachCallSendsItsRequestAndDecodesItsReply) {
  for (const CallRow& r : callTable()) {
    SCOPED_TRACE(r.name);
    // listImages returns only the images of the list reply.
    XPCData payload = r.payload;
    if (r.name == "listImages") {
      ImageListReply full;
      full.images.resize(1);
      full.images[0].agentId = "claude";
      full.images[0].version = 3;
      full.autoRebuild = true;
      payload = XPCEnvelope::encode(full);
    }
    answer(Script{payload, std::nullopt, false});
    bool same = false;
    try {
      same = run(r.call(conn));
    } catch (const NimbarError& e) {
      ADD_FAILURE() << e.message();
    }
    EXPECT_TRUE(same);
    EXPECT_EQ(calls(), std::vector<Received>{r.sent});
  }
}

TEST_F(DaemonCallsTest, EachCallPassesTheDaemonsErrorThrough) {
  const NimbarError daemonError(NimbarError::Code::notFound, "Nothing by that name.");
  answer(Script{std::nullopt, XPCEnvelope::encode(daemonError), false});
  for (const CallRow& r : callTable()) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(failure(r.call(conn)), daemonError);
  }
}

TEST_F(DaemonCallsTest, EmptyRepliesAcceptAnyJSONButNotNothing) {
  for (const char* payload : {"{}", "[1,2]", "\"text\""}) {
    answer(Script{XPCData(payload), std::nullopt, false});
    EXPECT_NO_THROW(run(conn->cancelImageSession(kSession))) << payload;
    EXPECT_NO_THROW(run(conn->setMcpServerWay(setMcpServerWayRequest()))) << payload;
  }
  answer(Script{});
  EXPECT_EQ(failure(conn->cancelImageSession(kSession)),
            NimbarError(NimbarError::Code::internal, "The daemon sent an empty reply."));
  answer(Script{XPCData("not json"), std::nullopt, false});
  EXPECT_EQ(failure(conn->deleteCustomImage(kImage)).code(), NimbarError::Code::internal);
}

TEST_F(DaemonCallsTest, RepliesOverTheirReadLimitsAreRefused) {
  McpServersReply tooMany;
  tooMany.servers.resize(static_cast<std::size_t>(McpLimits::maxRows) + 1);
  for (std::size_t i = 0; i < tooMany.servers.size(); ++i) tooMany.servers[i].name = "s" + std::to_string(i);
  answer(Script{XPCEnvelope::encode(tooMany), std::nullopt, false});
  const NimbarError rows = failure(conn->mcpServers(McpServersRequest{kRoot}));
  EXPECT_EQ(rows.code(), NimbarError::Code::internal);
  EXPECT_EQ(rows.message().rfind("Could not read a message: ", 0), 0u) << rows.message();

  MemoryFileReply big{std::string(static_cast<std::size_t>(MemoryLimits::maxTextBytes) + 1, 'x'), 1, false};
  answer(Script{XPCEnvelope::encode(big), std::nullopt, false});
  const NimbarError text = failure(conn->readMemoryFile(readMemoryFileRequest()));
  EXPECT_EQ(text.code(), NimbarError::Code::internal);
  EXPECT_EQ(text.message().rfind("Could not read a message: ", 0), 0u) << text.message();
  // At the limit it is read.
  big.text.pop_back();
  answer(Script{XPCEnvelope::encode(big), std::nullopt, false});
  EXPECT_EQ(run(conn->readMemoryFile(readMemoryFileRequest())), big);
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
    std::function<void(Conn)> call;
    std::optional<NimbarError> want;  // none: the check's own error
  };
  const std::vector<Refusal> table = {
      {"openShell rows 0", [](Conn c) { (void)c->openShell("r", 0, 1); }, shellSize},
      {"openShell rows 1001", [](Conn c) { (void)c->openShell("r", 1001, 1); }, shellSize},
      {"openShell columns 0", [](Conn c) { (void)c->openShell("r", 1, 0); }, shellSize},
      {"openShell columns 1001", [](Conn c) { (void)c->openShell("r", 1, 1001); }, shellSize},
      {"openImageSessionShell rows 1001", [](Conn c) { (void)c->openImageSessionShell(kSession, 1001, 80); },
       shellSize},
      {"openImageSessionShell columns 0", [](Conn c) { (void)c->openImageSessionShell(kSession, 24, 0); },
       shellSize},
      {"startImageSession edit without source", [=](Conn c) { (void)c->startImageSession(editWithoutSource); },
       NimbarError(NimbarError::Code::invalidState, "Edit needs a golden image to start from; New takes none.")},
      {"setMemoryLink unconfirmed", [=](Conn c) { (void)c->setMemoryLink(unconfirmed); },
       NimbarError(NimbarError::Code::shareRefused,
                   "A link between projects shares memory between them. Confirm every project it names.")},
      {"listCustomImages with empty root",
       [](Conn c) { (void)c->listCustomImages(ListCustomImagesRequest{std::string(), std::string("claude")}); },
       std::nullopt},
      {"setCustomImageChoice without root",
       [](Conn c) { (void)c->setCustomImageChoice(SetCustomImageChoiceRequest{}); }, std::nullopt},
      {"mcpServers with empty root", [](Conn c) { (void)c->mcpServers(McpServersRequest{std::string()}); },
       std::nullopt},
      {"setMcpServerWay without name", [](Conn c) { (void)c->setMcpServerWay(SetMcpServerWayRequest{}); },
       std::nullopt},
      {"memoryOverview with empty root",
       [](Conn c) { (void)c->memoryOverview(MemoryOverviewRequest{std::string()}); }, std::nullopt},
      {"readMemoryFile with no address", [](Conn c) { (void)c->readMemoryFile(ReadMemoryFileRequest{}); },
       std::nullopt},
      {"memoryProposals with a bad link id",
       [](Conn c) { (void)c->memoryProposals(MemoryProposalsRequest{std::string("x"), false}); }, std::nullopt},
      {"decideMemoryProposal with a bad id", [=](Conn c) { (void)c->decideMemoryProposal(badProposal); },
       std::nullopt},
  };
  answer(Script{XPCData("{}"), std::nullopt, true});
  for (const Refusal& r : table) {
    SCOPED_TRACE(r.name);
    log::ScopedCapture capture(log::Level::debug);
    try {
      r.call(conn);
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
  run(conn->getRun("after"));
  EXPECT_EQ(calls(), (std::vector<Received>{{"getRunWithRunId:reply:", {"t:after"}}}));
}

TEST_F(DaemonCallsTest, ShellCallsReturnTheTerminalAndLetErrorsWin) {
  const std::size_t before = openFdCount();
  answer(Script{std::nullopt, std::nullopt, true});
  {
    UniqueFd shell = run(conn->openShell("run_1", 1, 1000));
    char buf[5];
    ASSERT_EQ(::read(shell.get(), buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "shell");
    UniqueFd other = run(conn->openImageSessionShell(kSession, 1000, 1));
    EXPECT_TRUE(other.valid());
  }
  EXPECT_EQ(calls(), (std::vector<Received>{
                         {"openShellWithRunId:rows:columns:reply:", {"t:run_1", "n:1", "n:1000"}},
                         {"openImageSessionShellWithSessionId:rows:columns:reply:",
                          {"t:" + kSession.rawValue(), "n:1000", "n:1"}},
                     }));
  const NimbarError ended(NimbarError::Code::invalidState, "The run has ended.");
  answer(Script{std::nullopt, XPCEnvelope::encode(ended), true});
  EXPECT_EQ(failure(conn->openShell("run_1", 24, 80)), ended);
  EXPECT_EQ(failure(conn->openImageSessionShell(kSession, 24, 80)), ended);
  answer(Script{std::nullopt, XPCData("garbage"), true});
  const NimbarError unreadable = failure(conn->openShell("run_1", 24, 80));
  EXPECT_EQ(unreadable.code(), NimbarError::Code::internal);
  EXPECT_EQ(unreadable.message().rfind("Could not read a message: ", 0), 0u) << unreadable.message();
  answer(Script{});
  EXPECT_EQ(failure(conn->openShell("run_1", 24, 80)),
            NimbarError(NimbarError::Code::internal, "The daemon sent no shell."));
  EXPECT_EQ(failure(conn->openImageSessionShell(kSession, 24, 80)),
            NimbarError(NimbarError::Code::internal, "The daemon sent no shell."));
  // Handles that came with an error were closed, not kept.
  EXPECT_EQ(openFdCount(), before);
}

TEST_F(DaemonCallsTest, SetCredentialSendsTheSecretBesideTheRequestAndLogsOnlyTheName) {
  SetCredentialRequest request;
  answer(Script{XPCEnvelope::encode(CredentialSummary{}), std::nullopt, false});
  log::ScopedCapture capture(log::Level::debug);
  EXPECT_EQ(run(conn->setCredential(request, Secret(std::string_view("s3cr3t-value")))), CredentialSummary{});
  EXPECT_EQ(run(conn->setCredential(request, Secret())), CredentialSummary{});
  EXPECT_EQ(calls(), (std::vector<Received>{
                         {"setCredentialWithRequest:secret:reply:", {json(request), "d:s3cr3t-value"}},
                         {"setCredentialWithRequest:secret:reply:", {json(request), "d:"}},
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
  EXPECT_EQ(run(conn->importFiles(request, raw)), ImportFilesReply{});
  EXPECT_EQ(run(conn->importFiles(ImportFilesRequest{}, {})), ImportFilesReply{});
  EXPECT_EQ(calls(), (std::vector<Received>{
                         {"importFilesWithRequest:files:reply:", {json(request), "f:2"}},
                         {"importFilesWithRequest:files:reply:", {json(ImportFilesRequest{}), "f:0"}},
                     }));
  for (int fd : raw) EXPECT_NE(::fcntl(fd, F_GETFD), -1);
}

TEST_F(DaemonCallsTest, ListImagesLogsOnceUnderImageList) {
  answer(Script{XPCEnvelope::encode(ImageListReply{}), std::nullopt, false});
  log::ScopedCapture capture(log::Level::debug);
  EXPECT_TRUE(run(conn->listImages()).empty());
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message.rfind("app imageList ok ", 0), 0u) << records[0].message;
}

}  // namespace
}  // namespace nimbar
