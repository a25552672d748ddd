#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guest/linux/internal/link/conn.h"
#include "guest/linux/internal/proto/frame.h"
#include "guest/linux/internal/proto/terminal.h"
#include "guest/linux/internal/run/runner.h"
#include "guest/linux/internal/run/tests/fake_host.h"
#include "guest/linux/internal/run/tests/fake_spawn.h"
#include "guest/linux/internal/run/tests/runner_access.h"
#include "guest/linux/internal/run/tests/temp_root.h"

namespace nimbar::guest::run {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string text(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
Bytes bytes(std::string_view s) {
  return Bytes(reinterpret_cast<const std::byte*>(s.data()), reinterpret_cast<const std::byte*>(s.data()) + s.size());
}

struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  LogFunc func() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
      cv.notify_all();
    };
  }
  bool waitFor(const std::string& part, std::chrono::milliseconds wait = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, wait, [&] {
      for (auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }
};

// One shell connection served on a thread, with the host's end.
struct ShellConn {
  std::shared_ptr<link::Conn> guest, host;
  std::unique_ptr<proto::Reader> reader;
  std::thread served;
  ShellConn(std::shared_ptr<Runner> r) {
    auto pair = link::socketPair();
    guest = std::make_shared<link::Conn>(std::move(pair->first), link::PeerAddress{});
    host = std::make_shared<link::Conn>(std::move(pair->second), link::PeerAddress{});
    reader = std::make_unique<proto::Reader>(proto::Reader::terminal(*host));
    served = std::thread([r, g = guest] { r->Shell(task::Context(), g); });
  }
  ~ShellConn() {
    host->close();
    served.join();
  }
  void send(const TerminalFrame& f) {
    auto wire = proto::MarshalTerminalFrame(f, TerminalDirection::toGuest);
    ASSERT_TRUE(wire);
    ASSERT_TRUE(host->write(*wire, 5s));
  }
  struct Out {
    std::string data, err;
    std::optional<TerminalFrame::Exit> exit;
    bool ended = false;
  };
  Out read(const std::string& until = {}) {
    Out out;
    for (;;) {
      auto f = reader->readFrame();
      if (!f) {
        out.ended = true;
        return out;
      }
      auto t = proto::DecodeTerminalFrame(*f, TerminalDirection::fromGuest);
      if (!t) return out;
      if (auto* d = std::get_if<TerminalFrame::Data>(&t->value())) out.data += text(d->bytes);
      if (auto* e = std::get_if<TerminalFrame::Stderr>(&t->value())) out.err += text(e->bytes);
      if (auto* x = std::get_if<TerminalFrame::Exit>(&t->value())) out.exit = *x;
      if (!until.empty() && out.data.find(until) != std::string::npos) return out;
    }
  }
};

struct NoSessions : SessionKiller {
  result::Status KillSession(pid_t) override { return {}; }
};

class Shells : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(root.path().c_str(), 0755);
    std::filesystem::create_directories(root / "work/proj");
    std::filesystem::create_directories(root / "home/agent");
  }
  std::shared_ptr<Runner> runner(std::shared_ptr<testing::FakeSpawner> spawner = nullptr,
                                 std::shared_ptr<Terminals> terms = nullptr) {
    Config c;
    c.Root = root.path();
    c.Terminals = std::make_shared<ptys>();
    if (spawner) {
      // Fake processes have made-up ids: nothing may be signalled for real.
      c.Spawner = spawner;
      // SIGKILL ends the fake process with that signal.
      c.Kill = [spawner](pid_t pid, int sig) {
        if (sig == SIGKILL)
          for (std::size_t i = 0; auto p = spawner->started(i, 0ms); ++i)
            if (p->Pid() == pid) p->end(ExitStatus{0, SIGKILL});
        return result::Status{};
      };
      c.Sessions = std::make_shared<NoSessions>();
    }
    if (terms) c.Terminals = terms;
    c.Log = log.func();
    c.GroupFile = root / "group";
    c.ShellFirstFrameWait = 300ms;
    c.ShellHangupWait = 300ms;
    c.DrainWait = 1s;
    auto r = New(c);
    ConfigureRun m;
    m.mountPath = "/work/proj";
    m.workingFolder = "/work/proj";
    std::int64_t uid = ::getuid() == 0 ? 1000 : ::getuid();
    m.guestUser = {"agent", uid, uid, "/home/agent"};
    RunnerTestAccess::setConf(*r, stateConfigured, m);
    return r;
  }
  testing::TempRoot root;
  Log log;
};

TEST_F(Shells, ExitWithABackgroundJobSendsTheShellsOwnStatus) {
  auto r = runner();
  ShellConn s(r);
  s.send(TerminalFrame::resize(5000, 1));
  ASSERT_TRUE(log.waitFor("shell started as pid"));
  EXPECT_TRUE(log.waitFor(", 1000 rows, 1 columns"));
  s.send(TerminalFrame::data(bytes("sleep 100 &\rexit 7\r")));
  auto out = s.read();
  ASSERT_TRUE(out.exit);
  EXPECT_EQ(out.exit->code, 7);
  EXPECT_TRUE(out.ended);
  EXPECT_TRUE(log.waitFor("ended: code 7, signal 0"));
}

TEST_F(Shells, RefusalsReachTheTerminal) {
  auto spawner = std::make_shared<testing::FakeSpawner>();
  auto r = runner(spawner, std::make_shared<testing::FakeTerminals>());
  std::vector<std::unique_ptr<ShellConn>> open;
  for (int i = 0; i < MaxShells; ++i) {
    open.push_back(std::make_unique<ShellConn>(r));
    open.back()->send(TerminalFrame::resize(24, 80));
    ASSERT_TRUE(spawner->started(static_cast<std::size_t>(i)));
  }
  {
    ShellConn ninth(r);
    auto out = ninth.read();
    EXPECT_EQ(out.err, "At most 8 shells can be open at once. Close one and try again.\r\n");
    EXPECT_TRUE(out.ended);
  }
  // One shell exits: its exit frame comes, and a slot is free again.
  spawner->started(MaxShells - 1)->end(ExitStatus{5, 0});
  auto last = open.back()->read();
  ASSERT_TRUE(last.exit);
  EXPECT_EQ(last.exit->code, 5);
  open.pop_back();
  {
    ShellConn silent(r);  // no first frame: closed without a shell
    EXPECT_TRUE(silent.read().ended);
    EXPECT_TRUE(log.waitFor("shell channel: no first frame in 300ms; connection closed"));
  }
  EXPECT_EQ(spawner->specs.size(), static_cast<std::size_t>(MaxShells));
  const Spec& spec = spawner->specs[0];
  EXPECT_EQ(spec.Path, "/bin/bash");
  EXPECT_THAT(spec.Argv, ::testing::ElementsAre("bash", "-l"));
  EXPECT_THAT(*spec.Env, ::testing::Contains("TERM=xterm-256color"));
  // The run's end: every open shell is ended, then none starts.
  r->endShells();
  open.clear();
  EXPECT_TRUE(log.waitFor("7 shells ended"));
  ShellConn late(r);
  EXPECT_EQ(late.read().err, "The run is ending, so no new shell can start.\r\n");
}

TEST_F(Shells, HostGoneAndSIGHUPIgnoredKilledAfterTheWait) {
  auto r = runner();
  {
    ShellConn s(r);
    s.send(TerminalFrame::resize(24, 80));
    s.send(TerminalFrame::data(bytes("trap '' HUP; echo ready\r")));
    ASSERT_THAT(s.read("ready\r\n").data, HasSubstr("ready"));
  }
  EXPECT_TRUE(log.waitFor("the connection ended; the shell was ended"));
}

}  // namespace
}  // namespace nimbar::guest::run
