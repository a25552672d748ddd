#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <latch>

#include "guest/linux/internal/agent/tests/harness.h"

namespace nimbar::guest::agent {
namespace {

using namespace testing;
using namespace std::chrono_literals;

Config base() { return Config{}; }

HostControlMessage msg(HostControlMessage::Case c) { return HostControlMessage{std::move(c)}; }

ProvisionStep step(std::int64_t index) {
  ProvisionStep s;
  s.index = index;
  s.name = "s" + std::to_string(index);
  s.script = "true";
  s.timeoutMs = 60000;
  return s;
}

ConfigureRun runMessage() {
  auto m = proto::decodeHostControl(
      R"({"argv":["claude"],"caCertificate":"","environment":{},"filesystemMode":"isolated","guestUser":{"gid":1000,"home":"/home/dev","name":"dev","uid":1000},"homeFiles":[],"mountPath":"/work/app","persist":[],"runId":"run_1","shareTag":"share","type":"configureRun","vmLocalFolders":[],"workingFolder":"/work/app","workspaceSubpath":"workspace"})");
  return std::get<ConfigureRun>(*m);
}

TEST(AgentNew, RefusesAConfigurationWithoutItsRequiredParts) {
  struct Case {
    std::function<void(Config&)> change;
    std::string text;
  } cases[] = {
      {[](Config& c) { c.IsHost = nullptr; c.Poweroff = nullptr; }, "agent: no host check"},
      {[](Config& c) { c.Clean = nullptr; }, "agent: a build action is missing"},
      {[](Config& c) { c.Version = ""; }, "agent: guest version \"\": "},
      {[](Config& c) { c.InstanceID = "not hex!"; }, "agent: guest instance id \"not hex!\": "},
  };
  for (const auto& tc : cases) {
    Config c;
    c.Version = "1.0";
    c.IsHost = [](const link::Conn&) { return true; };
    c.InstallCA = [](const task::Context&, const std::string&) { return result::Status(); };
    c.Manifest = [](const task::Context&) -> result::Result<GuestManifest> { return GuestManifest{}; };
    c.Clean = [](const task::Context&, const std::string&) { return result::Status(); };
    c.Poweroff = [](const task::Context&) { return result::Status(); };
    tc.change(c);
    auto a = Agent::New(std::move(c));
    ASSERT_FALSE(a.ok()) << tc.text;
    EXPECT_EQ(a.error().text().rfind(tc.text, 0), 0u) << a.error().text();
  }
  EXPECT_EQ(newInstanceID().size(), 32u);
  EXPECT_NE(newInstanceID(), newInstanceID());
}

TEST(AgentServe, ChecksItsListenerTableAndRunsOnce) {
  Service s(base());
  std::map<std::uint32_t, std::unique_ptr<link::Listener>> table;
  table[1020] = std::make_unique<TestListener>(1020);
  auto st = s.agent->Serve(s.context, std::move(table));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "agent: the control and events listeners are required");
  table.clear();
  table[1024] = std::make_unique<TestListener>(1024);
  EXPECT_EQ(s.agent->Serve(s.context, std::move(table)).error().text(), "agent: 1024 is not a guest port");
  s.stop();
  EXPECT_TRUE(s.served.ok());
  table.clear();
  table[1020] = std::make_unique<TestListener>(1020);
  table[1022] = std::make_unique<TestListener>(1022);
  EXPECT_EQ(s.agent->Serve(s.context, std::move(table)).error().text(), "agent: Serve runs once");
}

TEST(AgentPeers, CountsRefusedPeersAndLogsThemSparingly) {
  for (int n : {5, 10, 12}) {
    Service s(base());
    for (int i = 0; i < n; ++i) {
      auto c = s.connect(1020, strangerPeer());
      EXPECT_TRUE(c->closedByGuest());
    }
    ASSERT_TRUE(s.log.waitFor("not the host", static_cast<std::size_t>(std::min(n, 5))));
    s.stop();
    EXPECT_EQ(s.agent->refusedCount(), n);
    EXPECT_EQ(s.log.count("control channel: refused a connection from unix:vsock cid 3: not the host\n"), 4u);
    EXPECT_EQ(s.log.count("not the host; further ones are only counted"), 1u);
    EXPECT_EQ(s.log.count("refused 10 connections so far from peers that are not the host"), n >= 10 ? 1u : 0u);
    EXPECT_EQ(s.log.count("in all"), n == 12 ? 1u : 0u) << n;
    if (n == 12) {
      EXPECT_EQ(s.log.count("refused 12 connections in all from peers that are not the host"), 1u);
    }
  }
}

TEST(AgentControl, HelloCarriesTheGuestsFactsAndASecondConnectionIsRefused) {
  const auto root = std::filesystem::temp_directory_path() / ("agent-root-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "etc/nimbar");
  std::filesystem::create_directories(root / "proc");
  {
    std::ofstream(root / "etc/os-release") << "NAME=x\n  PRETTY_NAME=\"Debian \\\"12\\\"\"  \n";
    std::ofstream(root / "etc/nimbar/image.json") << R"({"other":1,"IMAGEID":"img_01"})";
    std::ofstream(root / "proc/stat") << "cpu 1 2 3\nbtime 1700000000\n";
  }
  Config cfg;
  cfg.Root = root.string();
  cfg.InstanceID = "0123456789abcdef0123456789abcdef";
  Service s(cfg);
  GuestHello h;
  auto first = s.control(&h);
  EXPECT_EQ(h.protocolNumber, 8);
  EXPECT_EQ(h.guestVersion, "1.2.3");
  EXPECT_EQ(h.os, "Debian \"12\"");
  EXPECT_EQ(h.imageId, "img_01");
  EXPECT_EQ(h.bootTime, 1700000000LL * 1000000);
  EXPECT_EQ(h.guestInstanceId, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(h.nextAnswer, 1);

  auto second = s.connect(1020);
  EXPECT_TRUE(second->closedByGuest());
  EXPECT_TRUE(s.log.waitFor("control channel: refused a second host connection"));
  // The first is unaffected, and once it has gone a new one is taken.
  first->send(msg(CollectManifest{}));
  EXPECT_TRUE(is<GuestManifest>(first->answer()));
  first->close();
  for (int i = 0; i < 100; ++i) {
    auto again = s.connect(1020);
    auto m = again->read(2000ms);
    if (is<GuestHello>(m)) {
      // The manifest was never confirmed: it comes again.
      EXPECT_EQ(is<GuestHello>(m)->nextAnswer, 1);
      EXPECT_NE(is<GuestManifest>(again->answer()), nullptr);
      break;
    }
    ASSERT_LT(i, 99) << "no new control connection was taken";
  }
  std::filesystem::remove_all(root);
}

TEST(AgentControl, KeepsSixteenAnswersWithoutAConnectionAndSendsThemAfterTheHello) {
  Service s(base());
  for (int i = 0; i < 20; ++i) s.agent->reply(GuestControlMessage{GuestStatus{"cleaned"}});
  EXPECT_EQ(s.log.count("control channel: dropped the kept status: more than 16 answers wait"), 4u);
  GuestHello h;
  auto c = s.control(&h);
  EXPECT_EQ(h.nextAnswer, 5);
  for (int i = 5; i <= 20; ++i) EXPECT_EQ(statusOf(c->answer()), "cleaned") << i;
}

TEST(AgentControl, AnswersCrossingAHostMessageAreSentAgainToTheSameHostSession) {
  Service s(base());
  GuestHello h;
  auto c = s.control(&h);
  s.agent->reply(GuestControlMessage{GuestStatus{"cleaned"}});  // answer 1
  ASSERT_EQ(statusOf(c->answer()), "cleaned");
  // A host message read after the answer went out: the answer counts as confirmed, but the host
  // may not have read it (they crossed), so the same host session gets it again.
  c->send(msg(CleanImage{}));  // answer 2
  ASSERT_EQ(statusOf(c->answer()), "cleaned");
  c->close();
  auto again = s.control(&h);
  EXPECT_EQ(h.nextAnswer, 1);
  EXPECT_EQ(statusOf(again->answer()), "cleaned");
  EXPECT_EQ(statusOf(again->answer()), "cleaned");
  again->close();
  // A new host session (a restarted daemon) gets only unconfirmed answers: answer 2 was
  // confirmed by nothing yet, answer 1 by the cleanImage.
  auto fresh = s.control(&h, hostPeer(2));
  EXPECT_EQ(h.nextAnswer, 2);
  EXPECT_EQ(statusOf(fresh->answer()), "cleaned");
  EXPECT_EQ(s.log.count("dropped the kept"), 0u);
}

TEST(AgentControl, HeartbeatNumbersContinueAcrossConnections) {
  Config cfg;
  cfg.Heartbeat = 20ms;
  Service s(cfg);
  auto a = s.control();
  std::int64_t last = 0;
  for (int i = 0; i < 3; ++i) {
    auto m = a->read();
    auto* hb = is<GuestHeartbeat>(m);
    ASSERT_NE(hb, nullptr);
    EXPECT_EQ(hb->sequence, last + 1);
    EXPECT_GT(hb->time, 1600000000000000);
    last = hb->sequence;
  }
  a->close();
  auto b = s.control();
  auto m = b->read();
  ASSERT_NE(is<GuestHeartbeat>(m), nullptr);
  EXPECT_GT(is<GuestHeartbeat>(m)->sequence, last);
  auto n = b->read();
  ASSERT_NE(is<GuestHeartbeat>(n), nullptr);
  EXPECT_EQ(is<GuestHeartbeat>(n)->sequence, is<GuestHeartbeat>(m)->sequence + 1);
}

TEST(AgentControl, RefusedFrameEndsTheConnectionWithoutAnAnswer) {
  Service s(base());
  auto c = s.control();
  c->sendBytes(HostConn::encode(Frame(MessageFrameType::json, toBytes(R"({"type":"hello"})"))));
  EXPECT_TRUE(c->closedByGuest());
  EXPECT_TRUE(s.log.waitFor("control channel: refused a message, connection closed: "));
}

// A step runner the test releases.
struct BlockingSteps {
  std::atomic<int> started{0};
  task::Context release;
  StepRunner runner() {
    return [this](const task::Context& ctx, const ProvisionStep&, const Environment&, const StepOutputFn&) {
      ++started;
      pollfd none{};
      (void)none;
      while (!ctx.done() && !release.done()) (void)release.poll({}, 5ms);
      StepRun r;
      r.Cancelled = ctx.done();
      r.ExitCode = r.Cancelled ? -1 : 0;
      return r;
    };
  }
};

TEST(AgentDispatch, TheSixtyFifthWaitingMessageClosesTheControlConnection) {
  BlockingSteps steps;
  Config cfg;
  cfg.Steps = steps.runner();
  Service s(cfg);
  auto c = s.control();
  c->send(msg(step(0)));
  for (int i = 0; i < 1000 && steps.started == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(steps.started, 1);
  for (int i = 1; i <= 65; ++i) c->send(msg(step(i)));
  EXPECT_TRUE(c->closedByGuest());
  EXPECT_TRUE(s.log.waitFor("control channel: more than 64 messages wait; connection closed"));
  steps.release.stop();
  // The 64 queued steps still run; their results wait for the next connection.
  EXPECT_TRUE(s.log.waitFor("step 64 (s64) ended with 0"));
  EXPECT_EQ(s.log.count("step 65"), 0u);
}

TEST(AgentDispatch, PoweroffDuringAStepCancelsItAnswersItAndDropsTheQueue) {
  BlockingSteps steps;
  Config cfg;
  cfg.Steps = steps.runner();
  Service s(cfg);
  auto c = s.control();
  c->send(msg(step(1)));
  c->send(msg(step(2)));
  for (int i = 0; i < 5000 && steps.started == 0; ++i) std::this_thread::sleep_for(1ms);
  c->send(msg(Poweroff{}));
  c->send(msg(Poweroff{}));
  c->send(msg(step(3)));
  auto m = c->answer();
  ASSERT_NE(is<StepResult>(m), nullptr) << statusOf(m);
  EXPECT_EQ(is<StepResult>(m)->exitCode, -1);
  ASSERT_TRUE(s.log.waitFor("dropped provisionStep: the guest is powering off"));
  for (int i = 0; i < 1000 && s.poweroffs == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(s.poweroffs, 1);
  EXPECT_EQ(s.log.count("nimbar-guest: powering off\n"), 1u);
  EXPECT_TRUE(s.log.waitFor("ignored provisionStep: the guest is powering off"));
  EXPECT_EQ(s.run->stops, 1);
}

TEST(AgentDispatch, AStalledHostNeverHoldsThePoweroffBack) {
  BlockingSteps steps;
  Config cfg;
  cfg.Steps = steps.runner();
  cfg.WriteTimeout = 60s;  // far beyond the test: only the power-off may end the blocked write
  Service s(cfg);
  auto c = s.control();
  c->send(msg(step(1)));
  for (int i = 0; i < 1000 && steps.started == 0; ++i) std::this_thread::sleep_for(1ms);
  // One answer larger than the connection holds, which the host never reads: its write blocks.
  GuestManifest big;
  for (int i = 0; i < 2048; ++i) {
    std::string name = std::to_string(i) + std::string(64, 'p');
    name.resize(64);
    big.packages.push_back({name, std::string(64, 'v'), "amd64"});
  }
  std::thread replies([&] { s.agent->reply(GuestControlMessage{big}); });
  for (int i = 0; i < 5000; ++i) {
    int queued = 0;
    ::ioctl(c->conn().fd(), FIONREAD, &queued);
    if (queued > 100000) break;
    ASSERT_EQ(s.log.count("cannot encode"), 0u);
    std::this_thread::sleep_for(1ms);
  }
  const auto began = std::chrono::steady_clock::now();
  c->send(msg(Poweroff{}));
  for (int i = 0; i < 5000 && s.poweroffs == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(s.poweroffs, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  replies.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << s.log.all();
}

TEST(AgentDispatch, KindsDecideWhatIsServedAndWhatIsRefused) {
  {
    Service s(base());
    auto c = s.control();
    c->send(msg(CollectManifest{}));  // makes a build VM
    EXPECT_TRUE(is<GuestManifest>(c->answer()));
    c->send(msg(runMessage()));
    EXPECT_EQ(statusOf(c->answer()), "refused");
    EXPECT_TRUE(s.log.waitFor("refused configureRun: a configure message was received before"));
    c->send(msg(ConfigureSession{"/home/agent/p", "", 600}));
    EXPECT_EQ(statusOf(c->answer()), "refused");
    EXPECT_TRUE(s.log.waitFor("refused configureSession: a configure or build message was received before"));
    c->sendState(AgentStateRequest::collectState);
    EXPECT_EQ(statusOf(c->answer()), "refused");
    EXPECT_TRUE(s.log.waitFor("refused collectState: this is not a run VM"));
    c->send(msg(ContextList{9, "claude"}));
    auto l = c->answer();
    ASSERT_NE(is<ContextListed>(l), nullptr);
    EXPECT_EQ(is<ContextListed>(l)->status, ContextStatus::notFound);
    EXPECT_EQ(is<ContextListed>(l)->request, 9);
    auto t = s.connect(1021);
    EXPECT_TRUE(t->closedByGuest());
    EXPECT_TRUE(s.log.waitFor("terminal channel: this VM has no run; connection closed"));
    auto sh = s.connect(1019);
    EXPECT_TRUE(sh->closedByGuest());
    EXPECT_TRUE(s.log.waitFor("shell channel: this VM has no run; connection closed"));
  }
  {
    Service s(base());
    auto f = s.connect(1018);  // before any configure message: the forward handler
    auto c = s.control();
    c->send(msg(runMessage()));
    EXPECT_EQ(statusOf(c->answer()), "ready");
    EXPECT_TRUE(s.log.waitFor("configured run run_1"));
    c->send(msg(step(1)));
    EXPECT_EQ(statusOf(c->answer()), "refused");
    EXPECT_TRUE(s.log.waitFor("refused provisionStep: this is a run VM"));
    c->send(msg(runMessage()));
    EXPECT_EQ(statusOf(c->answer()), "refused");
    auto s1 = s.connect(1019), s2 = s.connect(1019), s3 = s.connect(1019);
    auto t = s.connect(1021);
    for (int i = 0; i < 2000; ++i) {
      std::lock_guard lock(s.run->mu);
      if (std::count(s.run->calls.begin(), s.run->calls.end(), "Shell") == 3 &&
          std::count(s.run->calls.begin(), s.run->calls.end(), "Terminal") == 1 &&
          std::count(s.run->calls.begin(), s.run->calls.end(), "Forward") == 1)
        break;
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(s.run->called("Forward"));
    EXPECT_TRUE(s.run->called("Terminal"));
    // The run layer reports the agent's end and its permission modes as answers.
    s.run->onExit(ExitReport{3, 0});
    auto e = c->answer();
    ASSERT_NE(is<AgentExited>(e), nullptr);
    EXPECT_EQ(is<AgentExited>(e)->code, 3);
    EXPECT_TRUE(s.log.waitFor("agent exited: code 3, signal 0"));
    s.run->onMode(AgentLiveMode::plan);
    auto p = c->answer();
    ASSERT_NE(is<GuestPermissionMode>(p), nullptr);
    EXPECT_EQ(is<GuestPermissionMode>(p)->mode, AgentLiveMode::plan);
  }
}

TEST(AgentRun, StartSignalFlushAndContextGoThroughTheRunLayer) {
  Service s(base());
  auto c = s.control();
  c->send(msg(StartAgent{80, 24, "xterm", AgentStream::tty, AgentStream::tty, AgentStream::tty}));
  EXPECT_EQ(statusOf(c->answer()), "refused");
  c->send(msg(runMessage()));
  EXPECT_EQ(statusOf(c->answer()), "ready");
  const StartAgent start{80, 24, "xterm", AgentStream::tty, AgentStream::tty, AgentStream::tty};
  c->send(msg(start));
  // A started agent is not answered: the context answer is the next one.
  c->send(msg(ContextList{1, "claude"}));
  EXPECT_NE(is<ContextListed>(c->answer()), nullptr);
  EXPECT_TRUE(s.run->called("Start"));
  s.run->start = result::Error::because(result::ErrRefused(), "the agent was already started");
  c->send(msg(start));
  EXPECT_EQ(statusOf(c->answer()), "refused");
  s.run->start = result::Error("fork/exec /usr/bin/claude: no such file or directory");
  c->send(msg(start));
  EXPECT_EQ(statusOf(c->answer()), "startAgentFailed");
  s.run->signal = result::Error("no agent is running");
  c->send(msg(SignalAgent{RunSignal::int_}));
  c->send(msg(Flush{"tok"}));
  auto f = c->answer();
  ASSERT_NE(is<Flushed>(f), nullptr) << statusOf(f) << s.log.all();
  EXPECT_EQ(is<Flushed>(f)->token, "tok");
  EXPECT_EQ(is<Flushed>(f)->frozen, 2);
  EXPECT_TRUE(s.log.waitFor("signal INT: no agent is running"));
  s.run->flush = result::Error::because(result::ErrRefused(), "flush before the agent started");
  c->send(msg(Flush{"tok"}));
  EXPECT_EQ(statusOf(c->answer()), "refused");
  EXPECT_TRUE(s.log.waitFor("refused flush: refused: flush before the agent started"));
  EXPECT_TRUE(s.run->called("Context"));
}

TEST(AgentRun, StateTransfersTakeTheHostsBulkConnection) {
  Config cfg;
  cfg.BulkWait = 300ms;
  Service s(cfg);
  auto c = s.control();
  c->send(msg(runMessage()));
  ASSERT_EQ(statusOf(c->answer()), "ready");

  // No bulk connection in time.
  c->sendState(AgentStateRequest::restoreState);
  EXPECT_EQ(statusOf(c->answer()), "restoreIncomplete");
  EXPECT_TRUE(s.log.waitFor("restoreState failed: no bulk connection came in 300ms"));

  // A second restore is refused and its bulk connection closed.
  auto b = s.bulk();
  c->sendState(AgentStateRequest::restoreState);
  EXPECT_EQ(statusOf(c->answer()), "refused");
  EXPECT_TRUE(s.log.waitFor("refused restoreState: the saved state was restored before"));
  EXPECT_TRUE(b->closedByGuest());

  // A collection sends what the run layer writes.
  auto b2 = s.bulk();
  c->sendState(AgentStateRequest::collectState);
  EXPECT_EQ(statusOf(c->answer()), "stateCollected");
  EXPECT_TRUE(s.log.waitFor("saved agent state sent: 1 files, 5 bytes, 0 skipped"));
  char got[16];
  std::size_t n = 0;
  EXPECT_TRUE(link::readFull(b2->conn(), {got, 5}, &n).ok());
  EXPECT_EQ(std::string(got, n), "state");
  EXPECT_TRUE(b2->closedByGuest());

  // The gate refuses (a failed restore, or the agent runs): refused with its reason, the waiting
  // bulk connection dropped.
  s.run->gateCollect = result::Error::because(result::ErrRefused(), "collectState while the agent runs");
  auto b3 = s.bulk();
  c->sendState(AgentStateRequest::collectState);
  EXPECT_EQ(statusOf(c->answer()), "refused");
  EXPECT_TRUE(s.log.waitFor("refused collectState: refused: collectState while the agent runs"));
  EXPECT_TRUE(b3->closedByGuest());
}

TEST(AgentRun, AStaleBulkConnectionFreesItsSlot) {
  Service s(base());
  auto c = s.control();
  c->send(msg(runMessage()));
  ASSERT_EQ(statusOf(c->answer()), "ready");
  {
    auto stale = s.bulk();
    stale->close();
  }
  // The host's next bulk connection is taken, not refused as a second one, and the transfer
  // gets it rather than the dead one.
  std::unique_ptr<HostConn> fresh;
  for (int i = 0; i < 200; ++i) {
    fresh = s.connect(1023);
    if (!fresh->closedByGuest(20ms)) break;
    fresh.reset();
  }
  ASSERT_TRUE(fresh);
  c->sendState(AgentStateRequest::restoreState);
  fresh->sendBytes("saved");
  ASSERT_TRUE(fresh->conn().shutdownWrite().ok());
  EXPECT_EQ(statusOf(c->answer()), "stateRestored");
  EXPECT_TRUE(s.log.waitFor("saved agent state restored: 1 files, 5 bytes"));
}

TEST(AgentSession, CleansOnlyItsOwnMountPathAndCutsTheFindings) {
  Config cfg;
  SessionFindings findings;
  for (int i = 0; i < 70; ++i) findings.FoundFiles.push_back("/home/agent/f" + std::to_string(i));
  for (int i = 0; i < 300; ++i) findings.PrivilegeFault += "\xc3\xa9";  // 600 bytes of two-byte characters
  cfg.SessionCheck = [&](const task::Context&) -> result::Result<SessionFindings> { return findings; };
  Service s(cfg);
  auto c = s.control();
  c->send(msg(ConfigureSession{"/home/agent/project", "", 600}));
  EXPECT_EQ(statusOf(c->answer()), "ready");
  EXPECT_TRUE(s.log.waitFor("configured image session at /home/agent/project"));
  c->send(msg(step(1)));
  EXPECT_EQ(statusOf(c->answer()), "refused");
  c->send(msg(CleanImage{"/home/agent/project/"}));
  EXPECT_EQ(statusOf(c->answer()), "cleanFailed");
  EXPECT_TRUE(s.log.waitFor(
      "cleanImage failed: the project path \"/home/agent/project/\" is not the session's mount path \"/home/agent/project\""));
  EXPECT_FALSE(s.run->called("EndSession"));
  c->send(msg(CleanImage{"/home/agent/project"}));
  auto m = c->answer();
  ASSERT_NE(is<SessionCleaned>(m), nullptr) << statusOf(m);
  EXPECT_EQ(is<SessionCleaned>(m)->foundFiles.size(), 64u);
  EXPECT_EQ(is<SessionCleaned>(m)->privilegeFault->size(), 512u);
  EXPECT_TRUE(s.log.waitFor("image session cleaned: 64 credential files found"));
}

TEST(AgentBuild, ConfigureBuildStepsAndManifestAnswers) {
  std::vector<Environment> seen;
  Config cfg;
  cfg.Steps = [&](const task::Context&, const ProvisionStep& st, const Environment& env, const StepOutputFn& out) {
    seen.push_back(env);
    if (st.index == 2) {
      out(StepOutputStream::stdout, "hello\n");
      out(StepOutputStream::stderr, "oops\n");
    }
    StepRun r;
    r.ExitCode = st.index == 2 ? 3 : 0;
    r.Duration = std::chrono::microseconds(1999900);
    return r;
  };
  cfg.WaitNetwork = [](const task::Context&) { return result::Status(result::Error("provision: no default route after 20s")); };
  int caInstalls = 0;
  cfg.InstallCA = [&](const task::Context&, const std::string& ca) {
    if (!ca.empty()) ++caInstalls;
    return result::Status();
  };
  GuestManifest tooBig;
  for (int i = 0; i < 2049; ++i) tooBig.packages.push_back({"p" + std::to_string(i), "1", "amd64"});
  bool big = false;
  cfg.Manifest = [&](const task::Context&) -> result::Result<GuestManifest> { return big ? tooBig : GuestManifest{}; };
  Service s(cfg);
  auto c = s.control();
  c->send(msg(ConfigureBuild{"build_1", "", {{"A", "1"}}}));
  EXPECT_EQ(statusOf(c->answer()), "ready");
  c->send(msg(ConfigureBuild{"build_2", "", {{"B", "2"}}}));
  EXPECT_EQ(statusOf(c->answer()), "ready");
  EXPECT_TRUE(s.log.waitFor("configureBuild build_1: the network is not up: provision: no default route after 20s"));
  EXPECT_TRUE(s.log.waitFor("configured build build_2"));
  EXPECT_EQ(caInstalls, 0);
  c->send(msg(step(1)));
  auto r1 = c->answer();
  ASSERT_NE(is<StepResult>(r1), nullptr);
  EXPECT_EQ(is<StepResult>(r1)->lastEventSequence, 0);
  EXPECT_EQ(is<StepResult>(r1)->durationMs, 1999);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(*seen[0], (std::map<std::string, std::string>{{"B", "2"}}));
  c->send(msg(step(2)));
  auto r2 = c->answer();
  ASSERT_NE(is<StepResult>(r2), nullptr);
  EXPECT_EQ(is<StepResult>(r2)->exitCode, 3);
  EXPECT_EQ(is<StepResult>(r2)->lastEventSequence, 2);
  EXPECT_TRUE(s.log.waitFor("step 2 (s2) ended with 3 after 1999 ms"));
  // The events reach the events channel, held until acknowledged.
  auto ev = s.connect(1022);
  for (std::int64_t want = 1; want <= 2; ++want) {
    auto f = ev->frame();
    ASSERT_TRUE(f);
    auto e = GuestEventMessage::decode(*f);
    EXPECT_EQ(e.sequence, want);
  }
  ev->sendBytes(HostConn::encode(EventAcknowledgement{2}.frame()));
  for (int i = 0; i < 2000 && s.agent->outbox()->pending() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(s.agent->outbox()->pending(), 0u);
  big = true;
  c->send(msg(CollectManifest{}));
  EXPECT_EQ(statusOf(c->answer()), "manifestFailed");
  EXPECT_TRUE(s.log.waitFor("collectManifest failed: the manifest of 2049 packages and 0 setuid or setgid files is beyond "
                            "the guest protocol's limits (at most 2048 packages, 128 setuid or setgid files): "));
}

TEST(AgentFacts, UnusableGuestFilesNeverFailTheHello) {
  const auto root = std::filesystem::temp_directory_path() / ("agent-facts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "etc/nimbar");
  std::filesystem::create_directories(root / "proc");
  std::ofstream(root / "etc/nimbar/image.json") << std::string(4097, ' ');
  std::ofstream(root / "etc/os-release") << "PRETTY_NAME=\"\"\n";
  std::ofstream(root / "proc/stat") << "btime -5\n";
  Config cfg;
  cfg.Root = root.string();
  Service s(cfg);
  GuestHello h;
  auto c = s.control(&h);
  EXPECT_EQ(h.imageId, "");
  EXPECT_EQ(h.os, "Linux");
  EXPECT_GT(h.bootTime, 1600000000000000);  // the service's start
  EXPECT_TRUE(s.log.waitFor("cannot read /etc/nimbar/image.json: "));
  EXPECT_TRUE(s.log.waitFor("is larger than 4096 bytes"));
  std::filesystem::remove_all(root);
}

TEST(AgentSession, AnswerCutsAtCharacterBoundaries) {
  SessionFindings f;
  f.PrivilegeFault = std::string(511, 'a') + "\xe2\x82\xac";  // 514 bytes, the last character three bytes
  EXPECT_EQ(sessionAnswer(f).PrivilegeFault, std::string(511, 'a'));
  f.PrivilegeFault = std::string(513, 'a') + "\xff";
  EXPECT_EQ(sessionAnswer(f).PrivilegeFault.size(), 512u);
}

}  // namespace
}  // namespace nimbar::guest::agent

namespace nimbar::guest::agent {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Real bash steps through the provisioning step runner, below a temporary root.
class AgentRealSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("agent-steps-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "root");
    cfg.Root = root.string();
    cfg.Steps = provisionSteps({root.string()});
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  static ProvisionStep bash(std::int64_t index, std::string script, std::int64_t timeoutMs = 20000) {
    ProvisionStep s;
    s.index = index;
    s.name = "bash";
    s.script = std::move(script);
    s.timeoutMs = timeoutMs;
    return s;
  }
  // The step output events on an events connection, acknowledged as they come, until `until`
  // appears in one of them.
  static std::string eventsUntil(HostConn& events, std::string_view until) {
    std::string all;
    while (all.find(until) == std::string::npos) {
      auto f = events.frame();
      if (!f) break;
      auto e = GuestEventMessage::decode(*f);
      all += std::string(asText(std::get<StepOutput>(e.body).data));
      events.sendBytes(HostConn::encode(EventAcknowledgement{e.sequence}.frame()));
    }
    return all;
  }

  std::filesystem::path root;
  Config cfg;
};

TEST_F(AgentRealSteps, TimeoutsBackgroundProcessesAndExitCodes) {
  Service s(cfg);
  auto c = s.control();
  auto ev = s.connect(1022);
  c->send(HostControlMessage{bash(1, "echo one\nfalse\necho never\n")});
  auto r1 = c->answer();
  ASSERT_NE(is<StepResult>(r1), nullptr);
  EXPECT_EQ(is<StepResult>(r1)->exitCode, 1);
  EXPECT_EQ(eventsUntil(*ev, "one\n"), "one\n");

  c->send(HostControlMessage{bash(2, "sleep 30\n", 300)});
  auto r2 = c->answer();
  ASSERT_NE(is<StepResult>(r2), nullptr);
  EXPECT_EQ(is<StepResult>(r2)->exitCode, -1);
  EXPECT_GE(is<StepResult>(r2)->durationMs, 300);
  EXPECT_NE(eventsUntil(*ev, "killed").find("nimbar-guest: step 2 timed out after 300 ms; its process group was killed\n"),
            std::string::npos);

  // A background process keeps the output pipe open; the step still ends with the shell.
  const auto began = std::chrono::steady_clock::now();
  c->send(HostControlMessage{bash(3, "sleep 30 &\necho started\nexit 0\n")});
  auto r3 = c->answer();
  ASSERT_NE(is<StepResult>(r3), nullptr);
  EXPECT_EQ(is<StepResult>(r3)->exitCode, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

TEST_F(AgentRealSteps, PoweroffStopsARunningStep) {
  Service s(cfg);
  auto c = s.control();
  auto ev = s.connect(1022);
  c->send(HostControlMessage{bash(1, "echo going\nsleep 30\n")});
  EXPECT_EQ(eventsUntil(*ev, "going\n"), "going\n");
  c->send(HostControlMessage{Poweroff{}});
  auto r = c->answer();
  ASSERT_NE(is<StepResult>(r), nullptr);
  EXPECT_EQ(is<StepResult>(r)->exitCode, -1);
  EXPECT_GE(is<StepResult>(r)->lastEventSequence, 2);
  EXPECT_NE(eventsUntil(*ev, "stopped").find("nimbar-guest: step 1 was stopped; its process group was killed\n"),
            std::string::npos);
  for (int i = 0; i < 5000 && s.poweroffs == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(s.poweroffs, 1);
}

}  // namespace
}  // namespace nimbar::guest::agent
