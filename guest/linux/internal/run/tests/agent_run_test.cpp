#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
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
#include "guest/linux/internal/run/tests/temp_root.h"

namespace nimbar::guest::run {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::FakeHost;
using testing::TempRoot;

std::string text(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
Bytes bytes(std::string_view s) {
  return Bytes(reinterpret_cast<const std::byte*>(s.data()), reinterpret_cast<const std::byte*>(s.data()) + s.size());
}

// Log lines and the agent's exit, waited for with a deadline.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::optional<AgentExited> exited;
  std::chrono::steady_clock::time_point exitedAt;

  LogFunc log() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
      cv.notify_all();
    };
  }
  std::optional<AgentExited> waitExit(std::chrono::milliseconds wait = 10s) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, wait, [&] { return exited.has_value(); });
    return exited;
  }
  bool logged(const std::string& part) {
    std::lock_guard lock(mu);
    for (auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// The host's end of a terminal connection.
struct HostEnd {
  std::shared_ptr<link::Conn> guest, host;
  std::unique_ptr<proto::Reader> reader;
  HostEnd() {
    auto pair = link::socketPair();
    guest = std::make_shared<link::Conn>(std::move(pair->first), link::PeerAddress{});
    host = std::make_shared<link::Conn>(std::move(pair->second), link::PeerAddress{});
    reader = std::make_unique<proto::Reader>(proto::Reader::terminal(*host));
  }
  void send(const TerminalFrame& f) {
    auto wire = proto::MarshalTerminalFrame(f, TerminalDirection::toGuest);
    ASSERT_TRUE(wire) << wire.error().text();
    ASSERT_TRUE(host->write(*wire, 5s));
  }
  void sendRaw(std::string_view raw) { ASSERT_TRUE(host->write(raw, 5s)); }
  // Output until the exit frame (or the end of the stream): data, stderr and the exit.
  struct Out {
    std::string data, err;
    std::optional<TerminalFrame::Exit> exit;
  };
  Out readToExit(const std::string& until = {}) {
    Out out;
    for (;;) {
      auto f = reader->readFrame();
      if (!f) return out;
      auto t = proto::DecodeTerminalFrame(*f, TerminalDirection::fromGuest);
      if (!t) return out;
      if (auto* d = std::get_if<TerminalFrame::Data>(&t->value())) out.data += text(d->bytes);
      if (auto* e = std::get_if<TerminalFrame::Stderr>(&t->value())) out.err += text(e->bytes);
      if (auto* x = std::get_if<TerminalFrame::Exit>(&t->value())) {
        out.exit = *x;
        return out;
      }
      if (!until.empty() && out.data.find(until) != std::string::npos) return out;
    }
  }
};

// Serves a terminal connection on a thread; the host's end is closed and the thread joined at the
// end of the scope, also when an assertion returns early.
struct Served {
  Served(std::shared_ptr<Runner> r, HostEnd& h) : h_(h), t_([r, &h] { r->Terminal(task::Context(), h.guest); }) {}
  ~Served() {
    h_.host->close();
    t_.join();
  }
  void join() { t_.join(); t_ = std::thread([] {}); }
  HostEnd& h_;
  std::thread t_;
};

std::string errorOf(const result::Status& s) { return s ? "" : s.error().text(); }

class AgentRun : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write("mnt/share/workspace/.keep", "");
    std::filesystem::create_directories(root / "home/agent");
    host = std::make_shared<FakeHost>(root.path());
    // As root the agent runs as another user, who must reach the programs and folders.
    ::chmod(root.path().c_str(), 0755);
  }
  Config config() {
    Config c;
    c.Host = host;
    c.Terminals = std::make_shared<ptys>();
    c.Root = root.path();
    c.Log = events.log();
    c.GroupFile = root / "group";
    c.DrainWait = 1s;
    c.ExitWait = 2s;
    return c;
  }
  ConfigureRun message(std::vector<std::string> argv) {
    ConfigureRun m;
    m.runId = "r1";
    m.mountPath = "/work/proj";
    m.workingFolder = "/work/proj";
    m.guestUser = {"agent", static_cast<std::int64_t>(::getuid() == 0 ? 1000 : ::getuid()),
                   static_cast<std::int64_t>(::getgid() == 0 ? 1000 : ::getgid()), "/home/agent"};
    m.argv = std::move(argv);
    return m;
  }
  std::shared_ptr<Runner> configured(Config c, const ConfigureRun& m) {
    auto r = New(std::move(c));
    r->OnExit([this](const AgentExited& e) {
      std::lock_guard lock(events.mu);
      events.exited = e;
      events.exitedAt = std::chrono::steady_clock::now();
      events.cv.notify_all();
    });
    Status s = r->Configure(m);
    EXPECT_TRUE(s) << s.error().text();
    return r;
  }
  static StartAgent startMessage(AgentStream in, AgentStream out, AgentStream err) {
    return StartAgent{80, 24, "xterm-test", in, out, err};
  }

  using Status = result::Status;
  TempRoot root;
  std::shared_ptr<FakeHost> host;
  Events events;
};

TEST_F(AgentRun, StreamsOnTerminalAndPipes) {
  struct Case {
    AgentStream in, out, err;
    std::string wantData, wantErr;
  } cases[] = {
      // stdin a pipe, the rest on the terminal: descriptor 1 is the controlling terminal, TERM set,
      // and the end of input closes the pipe.
      {AgentStream::pipe, AgentStream::tty, AgentStream::tty, "tty1 TERM=xterm-test in=hello ctty", ""},
      // all pipes: no TERM, no terminal, stderr in stderr frames
      {AgentStream::pipe, AgentStream::pipe, AgentStream::pipe, "pipe TERM= in=hello", "to stderr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantData);
    events.exited.reset();
    root.write("t/agent.sh",
               "if [ -t 1 ]; then printf tty1; else printf pipe; fi; printf ' TERM=%s' \"$TERM\"; "
               "printf ' in=%s' \"$(cat)\"; if [ -t 1 ] && : >/dev/tty 2>/dev/null; then printf ' ctty'; fi; "
               "echo to stderr >&2; exit 3\n");
    auto m = message({"/bin/sh", root / "t/agent.sh"});
    auto r = configured(config(), m);
    HostEnd t;
    Served term(r, t);
    ASSERT_EQ(errorOf(r->Start(startMessage(c.in, c.out, c.err))), "");
    t.send(TerminalFrame::data(bytes("hello")));
    t.send(TerminalFrame::endOfInput());
    auto out = t.readToExit();
    ASSERT_TRUE(out.exit);
    EXPECT_EQ(out.exit->code, 3);
    EXPECT_THAT(out.data, HasSubstr(c.wantData));
    if (!c.wantErr.empty()) EXPECT_THAT(out.err, HasSubstr(c.wantErr));
    else EXPECT_THAT(out.data, HasSubstr("to stderr"));
    auto exited = events.waitExit();
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->code, 3);
    EXPECT_TRUE(r->Start(startMessage(c.in, c.out, c.err)).error().text() == "refused: the agent was already started");
  }
}

TEST_F(AgentRun, EndOfInputOnTerminalIsCtrlD) {
  auto r = configured(config(), message({"/bin/sh", "-c", "cat; echo done"}));
  HostEnd t;
  Served term(r, t);
  // typed before the start: held in the intake and delivered once the agent runs
  t.send(TerminalFrame::data(bytes("early\n")));
  ASSERT_EQ(errorOf(r->Start(startMessage(AgentStream::tty, AgentStream::tty, AgentStream::tty))), "");
  t.send(TerminalFrame::endOfInput());
  auto out = t.readToExit();
  ASSERT_TRUE(out.exit);
  EXPECT_EQ(out.exit->code, 0);
  EXPECT_THAT(out.data, HasSubstr("early"));
  EXPECT_THAT(out.data, HasSubstr("done"));
}

TEST_F(AgentRun, EnvironmentPathAndCAVariables) {
  auto spawner = std::make_shared<testing::FakeSpawner>();
  Config c = config();
  c.Spawner = spawner;
  c.ExitWait = 50ms;  // no terminal connection takes the exit frame
  root.write("opt/tools/mytool", "#!/bin/sh\n");
  std::filesystem::permissions(root / "opt/tools/mytool", std::filesystem::perms::owner_all);
  auto m = message({"mytool", "x"});
  m.environment = {{"PATH", root / "opt/tools"}, {"SSL_CERT_FILE", "/mine"}, {"A", "1"}};
  m.caCertificate = "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n";
  auto r = configured(c, m);
  ASSERT_EQ(errorOf(r->Start(startMessage(AgentStream::pipe, AgentStream::pipe, AgentStream::pipe))), "");
  ASSERT_EQ(spawner->specs.size(), 1u);
  const Spec& s = spawner->specs[0];
  EXPECT_EQ(s.Path, root / "opt/tools/mytool");
  EXPECT_FALSE(s.Setctty);
  auto has = [&](const std::string& kv) { return std::find(s.Env->begin(), s.Env->end(), kv) != s.Env->end(); };
  for (auto name : caVariables) EXPECT_TRUE(has(std::string(name) + "=" + std::string(caBundle))) << name;
  EXPECT_TRUE(has("A=1"));
  EXPECT_TRUE(has("HOME=/home/agent"));
  for (const auto& kv : *s.Env) EXPECT_FALSE(kv.starts_with("TERM=")) << "no terminal, no TERM";
  spawner->started(0)->end(ExitStatus{0, 9});
  auto e = events.waitExit();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->signal, 9);
}

TEST_F(AgentRun, FailuresAndRefusals) {
  auto r = New(config());
  EXPECT_EQ(r->Start(startMessage(AgentStream::tty, AgentStream::tty, AgentStream::tty)).error().text(),
            "refused: startAgent before a configureRun that worked");
  EXPECT_EQ(r->Signal(RunSignal::term).error().text(), "no agent is running");
  ASSERT_TRUE(r->Configure(message({"no-such-program"})));
  EXPECT_EQ(r->Configure(message({"x"})).error().text(), "refused: configureRun was already received");
  auto s = r->Start(startMessage(AgentStream::tty, AgentStream::tty, AgentStream::tty));
  EXPECT_EQ(s.error().text(), "no-such-program: not found in PATH");
  EXPECT_FALSE(s.is(result::ErrRefused()));
  Config noHost = config();
  noHost.Host = nullptr;
  EXPECT_EQ(New(noHost)->Configure(message({"x"})).error().text(), "this guest cannot set up a run");
  r->Stop();  // no agent: nothing about it is logged
  EXPECT_FALSE(events.logged("agent killed"));
}

TEST_F(AgentRun, BackgroundChildHoldingTheTerminalIsKilledAndLeaderIsAZombieThen) {
  Config c = config();
  std::mutex mu;
  std::vector<char> states;
  auto kill = c.Kill;
  c.Kill = [&](pid_t pg, int sig) {
    std::ifstream in("/proc/" + std::to_string(pg) + "/stat");
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    {
      std::lock_guard lock(mu);
      states.push_back(close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?');
    }
    return ::kill(-pg, sig) == 0 ? Status{} : result::errnoError(errno);
  };
  auto r = configured(c, message({"/bin/sh", "-c", "sleep 100 & echo started; exit 0"}));
  HostEnd t;
  Served term(r, t);
  auto begun = std::chrono::steady_clock::now();
  ASSERT_EQ(errorOf(r->Start(startMessage(AgentStream::tty, AgentStream::tty, AgentStream::tty))), "");
  auto out = t.readToExit();
  ASSERT_TRUE(out.exit);
  EXPECT_EQ(out.exit->code, 0);
  ASSERT_TRUE(events.waitExit());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s) << "the child was killed, not waited out";
  EXPECT_FALSE(events.logged("did not end"));
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states[0], 'Z') << "the group is killed while the leader is still uncollected";
  }
}

TEST_F(AgentRun, HostThatNeverReadsStillGetsAgentExited) {
  Config c = config();
  c.HeldOutput = 64 * 1024;
  c.DrainWait = 100ms;
  c.ExitWait = 150ms;
  // The agent leaves a writer behind that fills the terminal channel, then exits on its own.
  auto r = configured(c, message({"/bin/sh", "-c", "yes & sleep 0.3; exit 4"}));
  HostEnd t;  // connected, but never read
  Served term(r, t);
  auto begun = std::chrono::steady_clock::now();
  ASSERT_EQ(errorOf(r->Start(startMessage(AgentStream::pipe, AgentStream::pipe, AgentStream::pipe))), "");
  auto e = events.waitExit(5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 4);
  EXPECT_LT(events.exitedAt - begun, 300ms + 100ms + 150ms + 150ms + 1500ms);
  EXPECT_TRUE(events.logged("agent output did not end in 100ms; the rest is dropped"));
  EXPECT_TRUE(events.logged("the host did not take the held output in 150ms; it is dropped"));
  EXPECT_TRUE(events.logged("the exit frame did not reach the host in 150ms"));
}

TEST_F(AgentRun, KillReachesTheForegroundJobOfAnInteractiveShell) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
  Config c = config();
  std::mutex mu;
  std::vector<pid_t> targets;
  c.Kill = [&](pid_t pg, int sig) {
    {
      std::lock_guard lock(mu);
      targets.push_back(pg);
    }
    return ::kill(-pg, sig) == 0 ? Status{} : result::errnoError(errno);
  };
  auto terms = std::make_shared<ptys>();
  c.Terminals = terms;
  auto r = configured(c, message({"/bin/bash", "--norc", "--noprofile", "-i"}));
  HostEnd t;
  Served term(r, t);
  ASSERT_EQ(errorOf(r->Start(startMessage(AgentStream::tty, AgentStream::tty, AgentStream::tty))), "");
  t.send(TerminalFrame::data(bytes("sleep 100; echo af''ter\r")));
  pid_t agent = 0;
  {
    std::lock_guard lock(events.mu);
    for (auto& l : events.lines)
      if (l.starts_with("agent started as pid ")) agent = std::stoi(l.substr(21));
  }
  ASSERT_GT(agent, 1);
  std::string seen;
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    std::error_code ec;
    for (auto& p : std::filesystem::directory_iterator("/proc", ec)) {
      std::ifstream comm(p.path() / "comm");
      std::string n;
      std::getline(comm, n);
      std::ifstream st(p.path() / "stat");
      std::string line;
      std::getline(st, line);
      if (n == "sleep" && statSession(line) == agent) seen = p.path().filename();
    }
    if (!seen.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(seen.empty());
  // A signal frame of the terminal reaches the foreground job alone.
  t.send(TerminalFrame::signal(RunSignal::term));
  ASSERT_TRUE(t.readToExit("after").data.find("after") != std::string::npos) << "the job ended, the shell went on";
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_NE(targets[0], agent);
    targets.clear();
  }
  t.send(TerminalFrame::data(bytes("sleep 100\r")));
  seen.clear();
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    std::error_code ec;
    for (auto& p : std::filesystem::directory_iterator("/proc", ec)) {
      std::ifstream comm(p.path() / "comm");
      std::string n;
      std::getline(comm, n);
      std::ifstream st(p.path() / "stat");
      std::string line;
      std::getline(st, line);
      if (n == "sleep" && statSession(line) == agent && line.find(") Z") == std::string::npos) seen = p.path().filename();
    }
    if (!seen.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(seen.empty());
  ASSERT_TRUE(r->Signal(RunSignal::kill));
  auto e = events.waitExit();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->signal, 9);
  {
    std::lock_guard lock(mu);
    ASSERT_GE(targets.size(), 2u) << "the agent's group and the foreground job's";
    EXPECT_NE(targets[0], targets[1]);
  }
  EXPECT_FALSE(std::filesystem::exists("/proc/" + seen + "/comm") &&
               [&] {
                 std::ifstream s("/proc/" + seen + "/stat");
                 std::string l;
                 std::getline(s, l);
                 return l.find(") Z") == std::string::npos;
               }());
}

TEST_F(AgentRun, TerminalKeepsOutputForTheNextConnectionAndDropsOnlyABadOne) {
  auto r = configured(config(), message({"/bin/sh", "-c", "read a; echo one-$a; read b; echo two-$b"}));
  EXPECT_TRUE(r->configured());
  {
    HostEnd first;
    Served term(r, first);
    ASSERT_EQ(errorOf(r->Start(startMessage(AgentStream::pipe, AgentStream::pipe, AgentStream::pipe))), "");
    first.send(TerminalFrame::data(bytes("x\n")));
    auto out = first.readToExit("one-x");
    EXPECT_THAT(out.data, HasSubstr("one-x"));
    // a resize of 0 rows is refused: this connection ends, the run goes on
    auto wire = proto::MarshalTerminalFrame(TerminalFrame::resize(1, 1), TerminalDirection::toGuest);
    ASSERT_TRUE(wire);
    std::string bad = *wire;
    bad[bad.size() - 3] = 0;  // rows 0
    first.sendRaw(bad);
    term.join();
    EXPECT_TRUE(events.logged("terminal channel: refused a frame, connection closed"));
  }
  // No connection now: the next line's output is held.
  {
    HostEnd second;
    Served term(r, second);
    second.send(TerminalFrame::data(bytes("y\n")));
    auto out = second.readToExit();
    EXPECT_THAT(out.data, HasSubstr("two-y"));
    ASSERT_TRUE(out.exit);
  }
  ASSERT_TRUE(events.waitExit());
  // Before configuration a connection is closed at once.
  auto fresh = New(config());
  HostEnd early;
  fresh->Terminal(task::Context(), early.guest);
  EXPECT_TRUE(events.logged("terminal channel: connection before configureRun; closed"));
}

}  // namespace
}  // namespace nimbar::guest::run

namespace nimbar::guest::run {
namespace {

class ImageSession : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write("mnt/share/workspace/file", "x");
    host = std::make_shared<testing::FakeHost>(root.path());
  }
  std::shared_ptr<Runner> runner() {
    Config c;
    c.Host = host;
    c.Root = root.path();
    c.Log = [this](const std::string& l) { lines.push_back(l); };
    return New(c);
  }
  static nimbar::ConfigureSession message(std::string path) { return {std::move(path), "", 600}; }
  testing::TempRoot root;
  std::shared_ptr<testing::FakeHost> host;
  std::vector<std::string> lines;
};

TEST_F(ImageSession, MadeFoldersAreRemovedAndOnlyThose) {
  std::filesystem::create_directories(root / "srv");
  auto r = runner();
  ASSERT_EQ(errorOf(r->ConfigureSession(message("/srv/a/b"))), "");
  EXPECT_EQ(r->SessionMountPath(), "/srv/a/b");
  EXPECT_TRUE(std::filesystem::is_directory(root / "srv/a/b"));
  EXPECT_THAT(host->calls, ::testing::Contains("bind /mnt/share/workspace /srv/a/b"));
  EXPECT_EQ(r->configured(), true);
  ASSERT_EQ(errorOf(r->EndSession()), "");
  EXPECT_FALSE(std::filesystem::exists(root / "srv/a"));
  EXPECT_TRUE(std::filesystem::is_directory(root / "srv"));
  EXPECT_THAT(host->calls, ::testing::Contains("unmount /srv/a/b"));
  EXPECT_THAT(lines, ::testing::Contains("image session ended: /srv/a/b unmounted"));
  EXPECT_EQ(errorOf(r->EndSession()), "") << "a repeated clean-up does nothing";
  EXPECT_TRUE(r->shellsClosed());
}

TEST_F(ImageSession, ParentThatGainedAFileStays) {
  auto r = runner();
  ASSERT_EQ(errorOf(r->ConfigureSession(message("/srv/a/b"))), "");
  root.write("srv/a/other", "kept");
  ASSERT_EQ(errorOf(r->EndSession()), "");
  EXPECT_FALSE(std::filesystem::exists(root / "srv/a/b"));
  EXPECT_TRUE(std::filesystem::exists(root / "srv/a/other"));
}

TEST_F(ImageSession, ExistingMountPathRemovesNothing) {
  std::filesystem::create_directories(root / "srv/p");
  auto r = runner();
  ASSERT_EQ(errorOf(r->ConfigureSession(message("/srv/p"))), "");
  ASSERT_EQ(errorOf(r->EndSession()), "");
  EXPECT_TRUE(std::filesystem::is_directory(root / "srv/p"));
}

TEST_F(ImageSession, LinkSwappedInForAMadeFolderRedirectsNothing) {
  auto r = runner();
  ASSERT_EQ(errorOf(r->ConfigureSession(message("/srv/a/b"))), "");
  // A session's shell moves the made folder away and puts a link to a folder outside in its place.
  std::filesystem::create_directories(root / "outside/b");
  std::filesystem::rename(root / "srv/a", root / "moved");
  std::filesystem::create_directory_symlink(root / "outside", root / "srv/a");
  auto s = r->EndSession();
  EXPECT_TRUE(std::filesystem::is_directory(root / "outside/b")) << "nothing outside the made folders is removed";
  EXPECT_FALSE(s) << "the made folder is not where it was";
}

TEST_F(ImageSession, RefusalsAndTheMissingFolderWalk) {
  auto r = runner();
  EXPECT_EQ(errorOf(r->EndSession()), "refused: this VM is not an image session");
  EXPECT_EQ(r->SessionMountPath(), "");
  EXPECT_THAT(errorOf(r->ConfigureSession(message("/root/x"))), HasSubstr("overlaps"));
  EXPECT_EQ(errorOf(r->ConfigureSession(message("/srv/x"))), "refused: a configure message was already received");
  std::filesystem::create_directories(root / "srv");
  root.write("srv/file", "");
  auto missing = missingFolders(*host, root / "srv/file/a");
  ASSERT_TRUE(missing);
  EXPECT_THAT(*missing, ::testing::ElementsAre(root / "srv/file/a", root / "srv/file"));
  // a share holding more than a run's share may is refused before anything is bound
  testing::TempRoot other;
  other.write("mnt/share/workspace/f", "");
  other.write("mnt/share/extra", "");
  Config c;
  c.Host = std::make_shared<testing::FakeHost>(other.path());
  c.Root = other.path();
  EXPECT_THAT(errorOf(New(c)->ConfigureSession(message("/srv/y"))), HasSubstr("which a run's share may not hold"));
}

}  // namespace
}  // namespace nimbar::guest::run
