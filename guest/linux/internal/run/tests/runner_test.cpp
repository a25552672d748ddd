#include "guest/linux/internal/run/runner.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guest/linux/internal/proto/bulk.h"
#include "guest/linux/internal/proto/tests/memory_stream.h"
#include "guest/linux/internal/run/tests/fake_flush.h"
#include "guest/linux/internal/run/tests/runner_access.h"
#include "guest/linux/internal/run/tests/temp_root.h"

namespace nimbar::guest::run {

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeOps;
using testing::TempRoot;

TEST(Runner, NewFillsTheDefaults) {
  auto r = New(Config{});
  const Config& c = r->config();
  EXPECT_TRUE(c.Spawner && c.Sessions && c.Flush && c.Kill && c.Log);
  EXPECT_EQ(c.GroupFile, "/etc/group");
  EXPECT_EQ(c.InputQueue, 1 << 20);
  EXPECT_EQ(c.HeldOutput, 1 << 20);
  EXPECT_EQ(c.DrainWait, 3s);
  EXPECT_EQ(c.ExitWait, 10s);
  EXPECT_EQ(c.ShellHangupWait, 2s);
  EXPECT_EQ(c.ForwardDialWait, 5s);
  EXPECT_EQ(c.Root, "/");
  EXPECT_EQ(c.ContextWait, 0s) << "not filled: zero means 5 s";
  EXPECT_FALSE(c.Host);
}

TEST(Runner, StateGateForSavedState) {
  struct Case {
    state st;
    bool restore;
    std::string want;  // empty: admitted
  } cases[] = {
      {stateNew, true, "refused: before a configureRun that worked"},
      {stateConfiguring, false, "refused: before a configureRun that worked"},
      {stateConfigured, true, ""},
      {stateConfigured, false, ""},
      {stateStarted, true, "refused: restoreState after startAgent"},
      {stateEnded, true, "refused: restoreState after startAgent"},
      {stateStarted, false, "refused: collectState while the agent runs"},
      {stateEnded, false, ""},
  };
  for (const auto& c : cases) {
    auto r = New(Config{});
    RunnerTestAccess::set(*r, c.st);
    auto conf = r->stateConf(c.restore);
    if (c.want.empty()) {
      ASSERT_TRUE(conf.ok()) << conf.error().text();
      EXPECT_EQ(conf->mountPath, "/work/proj");
    } else {
      ASSERT_FALSE(conf.ok());
      EXPECT_EQ(conf.error().text(), c.want);
      EXPECT_TRUE(conf.error().is(result::ErrRefused()));
    }
  }
  auto r = New(Config{});
  RunnerTestAccess::set(*r, stateEnded);
  RunnerTestAccess::markRestoreFailed(*r);
  EXPECT_EQ(r->stateConf(false).error().text(),
            "refused: the saved state was not restored completely; the host keeps its copy");
}

class Sink : public link::Writer {
 public:
  result::Status write(std::string_view bytes, task::Clock::duration) override {
    data.append(bytes);
    return {};
  }
  std::string data;
};

std::string frames(const std::vector<BulkFrame>& list) {
  std::string out;
  for (const auto& f : list) out += *proto::marshalBulkFrame(f);
  return out;
}

TEST(RunnerState, TransfersOnlyWhenTheGateAdmitsAndAFailedRestoreKeepsTheHostsCopy) {
  TempRoot root;
  std::filesystem::create_directories(root / "home/agent");
  Config c;
  c.Root = root.path();
  auto r = New(c);
  ConfigureRun m;
  m.mountPath = "/work/proj";
  m.guestUser = {"agent", static_cast<std::int64_t>(::geteuid()), static_cast<std::int64_t>(::getegid()), "/home/agent"};
  m.persist = {"~/.agent"};
  RunnerTestAccess::setConf(*r, stateStarted, m);
  Sink refused;
  EXPECT_EQ(r->CollectState(refused).error().text(), "refused: collectState while the agent runs");
  EXPECT_EQ(refused.data, frames({BulkFrame(BulkFrame::Abort{})}));
  proto::testing::MemoryStream unread("anything");
  EXPECT_EQ(r->RestoreState(unread).error().text(), "refused: restoreState after startAgent");
  EXPECT_EQ(unread.reads, 0);
  EXPECT_FALSE(RunnerTestAccess::restoreFailed(*r)) << "a refusal is no failed restore";

  RunnerTestAccess::setConf(*r, stateConfigured, m);
  proto::testing::MemoryStream good(frames({BulkFrame(BulkFrame::File{".agent/a", 0600, 2}),
                                            BulkFrame(BulkFrame::Data{toBytes("hi")}), BulkFrame(BulkFrame::End{1, 2, 0})}));
  auto restored = r->RestoreState(good);
  ASSERT_TRUE(restored.ok()) << restored.error().text();
  EXPECT_TRUE(std::filesystem::exists(root / "home/agent/.agent/a"));
  RunnerTestAccess::setConf(*r, stateEnded, m);
  Sink collected;
  auto out = r->CollectState(collected);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(*out, (BulkResult{1, 2, 0}));

  auto again = New(c);
  RunnerTestAccess::setConf(*again, stateConfigured, m);
  proto::testing::MemoryStream cut(frames({BulkFrame(BulkFrame::File{".agent/b", 0600, 2})}));
  EXPECT_TRUE(again->RestoreState(cut).error().is(ErrStateIncomplete()));
  RunnerTestAccess::setConf(*again, stateEnded, m);
  Sink keep;
  EXPECT_EQ(again->CollectState(keep).error().text(),
            "refused: the saved state was not restored completely; the host keeps its copy");
  EXPECT_EQ(keep.data, frames({BulkFrame(BulkFrame::Abort{})}));
}

class RunnerFlush : public ::testing::Test {
 protected:
  RunnerFlush() {
    Config c;
    c.Flush = ops;
    c.Root = root.path();
    c.Log = [this](const std::string& l) { lines.push_back(l); };
    r = New(c);
  }
  TempRoot root;
  std::shared_ptr<FakeOps> ops = std::make_shared<FakeOps>();
  std::vector<std::string> lines;
  std::shared_ptr<Runner> r;
};

TEST_F(RunnerFlush, RefusesABadTokenAndAnUnconfiguredRun) {
  auto bad = r->Flush(nimbar::Flush{"no blanks"});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(result::ErrRefused()));
  EXPECT_THAT(bad.error().text(), ::testing::StartsWith("refused: refused a vsock message"));
  EXPECT_EQ(r->Flush(nimbar::Flush{"t-1"}).error().text(), "refused: no run is configured");
  EXPECT_FALSE(r->shellsClosed());
}

TEST_F(RunnerFlush, StopsTheRunEndsShellsAndForwardsAndSyncsTheShare) {
  RunnerTestAccess::set(*r, stateStarted, 50);
  ops->table = {{50, 50, 50, 1000, 'S', 1}, {51, 50, 50, 1000, 'R', 1}, {52, 70, 70, 1000, 'S', 1}};
  auto answer = r->Flush(nimbar::Flush{"t-1"});
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(*answer, (Flushed{"t-1", 3, true}));
  EXPECT_TRUE(r->shellsClosed());
  EXPECT_TRUE(r->forwardsClosed());
  EXPECT_THAT(ops->synced, ElementsAre(root.path() + "/mnt/share"));
  EXPECT_THAT(lines, ElementsAre("flush: 3 processes stopped, share synced: true"));

  ops->syncFails = true;
  lines.clear();
  EXPECT_EQ(*r->Flush(nimbar::Flush{"t-2"}), (Flushed{"t-2", 0, false}));
  EXPECT_THAT(lines, ElementsAre("flush: syncfs on /mnt/share failed: syncfs: input/output error",
                                 "flush: 0 processes stopped, share synced: false"));
}

TEST_F(RunnerFlush, FailsWhenProcessesStillRunAfterTheLimit) {
  RunnerTestAccess::set(*r, stateEnded, 0, 0);
  ops->table = {{60, 60, 60, 0, 'S', 1}};
  ops->stuck = {};
  RunnerTestAccess::set(*r, stateStarted, 60, 0);
  ops->table = {{60, 60, 60, 0, 'S', 1}, {61, 60, 60, 0, 'D', 1}};
  ops->stuck = {61};
  auto answer = r->Flush(nimbar::Flush{"t"});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text(), "flush: 1 processes of the run still run after 2s");
  EXPECT_EQ(lines.back(), "flush: 1 processes stopped, 1 still run after 2s");
}

void sendTo(const std::string& path, std::string_view text) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  ASSERT_EQ(::sendto(fd.get(), text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a),
            static_cast<ssize_t>(text.size()));
}

TEST(RunnerModes, ReportsReachTheCallbackWhileOpen) {
  TempRoot root;
  Config c;
  c.Root = root.path();
  c.ModeSocket = "/run/nimbar-guest/mode.sock";
  std::vector<std::string> logs;
  c.Log = [&](const std::string& l) { logs.push_back(l); };
  auto r = New(c);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<AgentLiveMode> modes;
  r->OnMode([&](const GuestPermissionMode& m) {
    std::lock_guard lock(mu);
    modes.push_back(m.mode);
    cv.notify_all();
  });
  r->openModeReports(::getuid(), ::getgid());
  std::string path = root.path() + "/run/nimbar-guest/mode.sock";
  ASSERT_TRUE(std::filesystem::exists(path));
  r->openModeReports(::getuid(), ::getgid());  // a second open keeps the first
  sendTo(path, "plan");
  sendTo(path, "bogus");
  sendTo(path, "acceptEdits");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return modes.size() >= 2; }));
    EXPECT_THAT(modes, ElementsAre(AgentLiveMode::plan, AgentLiveMode::acceptEdits));
  }
  r->closeModeReports();
  EXPECT_FALSE(std::filesystem::exists(path));
  r->closeModeReports();

  Config bad = c;
  bad.ModeSocket = "/run/nimbar-guest/" + std::string(200, 'x');
  auto r2 = New(bad);
  r2->openModeReports(::getuid(), ::getgid());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], ::testing::StartsWith("no permission mode reports: "));
}

}  // namespace
}  // namespace nimbar::guest::run
